// The eMMC boot files' backup: what the install overwrites, saved on the
// data volume into "zorvb@ckup" (built at "zorvb@ckup.new" beside one that
// another run's record keeps, and swapped into place), the mark that tells
// a complete backup, which a retry after a killed run keeps and restores
// from, and its release once the run is done with it. The backup is used
// through the descriptor of the directory the run made or found: the volume
// may be open to other users.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "updater.h"
#include "updater_own_dir.h"
#include "updater_boot_files.h"
#include "updater_file.h"
#include "updater_kept_backup.h"
#include "updater_move.h"
#include "vlibc_raii.h"

using updt_boot::BootPath;
using updt_boot::Buffer;
using updt_boot::FormatCommand;
using updt_boot::FormatPath;
using updt_boot::ImageHasOwnName;
using updt_boot::kChecksumFile;
using updt_boot::Run;

namespace {

constexpr const char *kBackupName = "zorvb@ckup";
// Beside it, a fresh backup is built while the one it replaces may still be
// kept by the record of another run, and the one it replaced waits there
// for its removal (or, without an exchange of the two, beside both).
constexpr const char *kBuildName = "zorvb@ckup.new";
constexpr const char *kOldName = "zorvb@ckup.old";
// Written, synced, after the last saved copy: a backup without it was cut
// short. Its first line holds the token of the run's record ('#' and the
// token), each further line a row whose files the backup holds.
constexpr const char *kCompleteMark = ".complete";

// This run made or kept the complete backup and may still restore from it.
bool gblBackupHeld = false;
// The rows that the complete backup of a killed run, which this run keeps,
// lists; empty when the run keeps none.
std::string gKeptRows;

// The backup the run keeps or makes, held from the moment it is made or
// found until the run ends: the volume may be open to other users, who
// could rename it away and put something else at its name. Its copies are
// saved, synced, marked and read back for the restore through it alone.
updt::OwnDir gBackup;

using Dir = updt::OwnDir;

bool EntryPath(Buffer &path, const Dir &dir, const char *szName) {
    return FormatPath(path, "%s/%s", dir.path().c_str(), szName);
}

bool RemoveSavedCopy(const Dir &dir, const char *szName) {
    if (unlinkat(dir.fd(), szName, 0) == 0 || errno == ENOENT) return true;
    Buffer saved;
    syslog(LOG_ERR, "%s:%d fail to remove the old backup %s: %m", __FILE_NAME__, __LINE__,
           EntryPath(saved, dir, szName) ? saved : szName);
    return false;
}

// Removes the saved copies of the rows and of the checksum file, so that a
// restore never puts back a file saved by an earlier run.
bool RemoveSavedCopies(const Dir &dir, const UPDT_PART_PATCH *rgPatch, int count) {
    for (int i = 0; i < count; ++i)
        if (!RemoveSavedCopy(dir, rgPatch[i].szPart) || !RemoveSavedCopy(dir, rgPatch[i].szFile)) return false;
    return RemoveSavedCopy(dir, kChecksumFile);
}

enum class Save { kSaved, kAbsent, kFailed };

// Copies the boot partition's file szName into the backup directory, which
// cp reaches through the descriptor it inherits; the command is logged
// with the directory's path. A file that is not there needs no copy; a
// failed copy leaves no part of one.
Save SaveBootFile(const char *szName, const Dir &dir, Buffer &cmd) {
    Buffer source, run;
    if (!BootPath(source, szName)) return Save::kFailed;
    if (FormatCommand(cmd, "cp -f %s %s", source, dir.path().c_str()) &&
        FormatCommand(run, "cp -f %s %s", source, dir.ForChild().c_str()) && Run(run))
        return Save::kSaved;
    unlinkat(dir.fd(), szName, 0);
    struct stat st;
    return lstat(source, &st) != 0 && errno == ENOENT ? Save::kAbsent : Save::kFailed;
}

// Saves what the install of the row overwrites: the file of its partition
// name and, where the image has its own name, the file of that name. False
// when a file that is there could not be saved; a mandatory row needs its
// partition file, without which the board does not boot.
bool SaveRow(const UPDT_PART_PATCH &row, const Dir &dir, Buffer &cmd) {
    Save part = SaveBootFile(row.szPart, dir, cmd);
    if (part == Save::kFailed || (part == Save::kAbsent && row.fMandatory == 1)) return false;
    return !ImageHasOwnName(row) || SaveBootFile(row.szFile, dir, cmd) != Save::kFailed;
}

// The backup's own directory on the volume (in /tmp with -v /tmp), where
// another user may have left something at its name. A directory of the
// run's own there is kept, root-only from now on; anything but a directory
// is set aside, never followed or removed; a directory of another user, who
// could swap the copies before a restore reads them, or one that others may
// write into, is not used.
Dir OwnBackupDir(const std::string &volume) {
    Dir dir = Dir::Find(volume, kBackupName);
    if (dir.ok()) return dir.RootOnly() ? std::move(dir) : Dir();
    const std::string path = volume + "/" + kBackupName;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        syslog(LOG_ERR, "%s:%d [%s] is not a directory of the updater's own", __FILE_NAME__, __LINE__, path.c_str());
        return Dir();
    }
    return updt::SetAside(volume, kBackupName) ? Dir::Make(volume, kBackupName) : Dir();
}

// The rows the complete backup in `dir` lists, one name a line, and the
// token of the run that made it; false when there is no complete mark of
// the updater's own. Read without following a link or waiting on a FIFO.
bool ReadCompleteMarkIn(int dir, std::string &rows, uint64_t &token) {
    struct stat st;
    vlibc::Descriptor fd(updt::OpenOwnFile(kCompleteMark, st, dir));
    if (!fd.ok()) return false;
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    size_t eol = text.find('\n');
    const std::string head = "#" + updt_kept::TokenText(0);
    if (n != 0 || eol != head.size() || text[0] != '#') return false;
    char *end = nullptr;
    token = strtoull(text.c_str() + 1, &end, 16);
    if (end != text.c_str() + eol) return false;
    rows = text.substr(eol + 1);
    return true;
}

bool MarkLists(const std::string &rows, const char *szPart) {
    return ("\n" + rows).find("\n" + std::string(szPart) + "\n") != std::string::npos;
}

// Marks the synced backup complete with this run's token, itself and its
// entry in the directory synced: only then may a retry after a kill take it
// for the files as they were before, and only once the record lists it.
bool WriteCompleteMark(const Dir &dir, const std::string &rows) {
    const std::string head = "#" + updt_kept::TokenText(updt_kept::Token()) + "\n";
    if (updt::WriteSyncedFile(dir.fd(), kCompleteMark, {head, rows}, 0644, updt::Put::kAtTheName) ==
        updt::OwnFile::kMade)
        return true;
    syslog(LOG_ERR, "%s:%d fail to mark %s complete: %m", __FILE_NAME__, __LINE__, dir.path().c_str());
    return false;
}

// Frees the name beside the backup's of what a cut swap, a killed build or
// a replaced backup left there: a directory of the run's own is removed,
// anything else set aside, and so is the directory `spare` (which the run
// still holds) should another user have renamed it there.
bool ClearBeside(const std::string &volume, const char *szName, const Dir &spare) {
    Dir there = Dir::Find(volume, szName);
    if (there.ok() && !there.SameAs(spare) && there.Remove()) return true;
    return updt::SetAside(volume, szName);
}

// The directory of one of the three names that holds the complete backup
// marked with `token`, as found there, with its rows; not ok when none does.
Dir MarkedBackup(const std::string &volume, uint64_t token, std::string &rows) {
    for (const char *name : {kBackupName, kBuildName, kOldName}) {
        Dir dir = Dir::Find(volume, name);
        uint64_t marked = 0;
        if (dir.ok() && ReadCompleteMarkIn(dir.fd(), rows, marked) && marked == token) return dir;
    }
    return Dir();
}

// The backup `dir`, found or built at a name beside the backup's own, takes
// the backup's own name, what stood there going to the other name beside
// it; in one exchange where the file system can. The backup's name must
// then be that directory; the volume's directory, whose entries changed, is
// synced after.
bool IntoPlace(const std::string &volume, Dir &dir) {
    const char *asideName = dir.name() == kBuildName ? kOldName : kBuildName;
    Buffer from, to, aside;
    if (!FormatPath(from, "%s/%s", volume.c_str(), dir.name().c_str()) ||
        !FormatPath(to, "%s/%s", volume.c_str(), kBackupName) ||
        !FormatPath(aside, "%s/%s", volume.c_str(), asideName))
        return false;
    struct stat st;
    bool ok;
    if (lstat(to, &st) == 0) {
        ok = updt::PutDirInPlace(from, to, aside, [&] { return ClearBeside(volume, asideName, dir); }) !=
             updt::Placed::kFailed;
    } else {
        ok = errno == ENOENT && renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
        // Where renameat2 is missing: nothing stood at the name a moment ago.
        if (!ok && (errno == EINVAL || errno == ENOSYS)) ok = rename(from, to) == 0;
    }
    if (ok) dir.Renamed(kBackupName);
    // Another user may have swapped the entries in between.
    ok = ok && dir.AtItsName();
    if (!ok) syslog(LOG_ERR, "%s:%d fail to put %s in place of %s: %m", __FILE_NAME__, __LINE__, from, to);
    return ok && updt::SyncDirectory(volume);
}

// A run killed after its backup was complete left the boot partition part
// written: the backup holds the files as they were before, and serves this
// run. A row it does not list keeps its file, as one that could not be
// saved.
int KeepCompleteBackup(UPDT_PART_PATCH *rgPatch, int count, const std::string &rows) {
    syslog(LOG_ERR, "%s:%d the complete %s of an earlier run is kept", __FILE_NAME__, __LINE__, kBackupName);
    for (int i = 0; i < count; ++i) {
        UPDT_PART_PATCH &row = rgPatch[i];
        if (row.fNeedUpdate != 1 || MarkLists(rows, row.szPart)) continue;
        if (row.fMandatory == 1) {
            syslog(LOG_ERR, "%s:%d %s holds no [%s]", __FILE_NAME__, __LINE__, kBackupName, row.szPart);
            return -1;
        }
        syslog(LOG_ERR, "%s:%d %s holds no [%s], it keeps its old file", __FILE_NAME__, __LINE__, kBackupName,
               row.szPart);
        row.fNeedUpdate = 0;
    }
    gKeptRows = rows;
    gblBackupHeld = true;
    return 0;
}

// Keeps the backup that the flash stage decided to keep, as it decided it:
// on the volume the record names, put back in place first where a swap of
// a fresh backup was cut, and held from here on.
int KeepRecordedBackup(UPDT_PART_PATCH *rgPatch, int count) {
    const std::string volume = updt_kept::BootVolume();
    std::string rows;
    gBackup = MarkedBackup(volume, updt_kept::Token(), rows);
    if (!gBackup.ok() || (gBackup.name() != kBackupName && !IntoPlace(volume, gBackup)) || !gBackup.RootOnly()) {
        syslog(LOG_ERR, "%s:%d the complete %s to keep has changed", __FILE_NAME__, __LINE__, kBackupName);
        gBackup.Close();
        return -1;
    }
    // Beside it, only what another run's cut backup left.
    if (!ClearBeside(volume, kBuildName, gBackup) || !ClearBeside(volume, kOldName, gBackup))
        syslog(LOG_ERR, "%s:%d what a cut backup left beside %s stays", __FILE_NAME__, __LINE__, kBackupName);
    return KeepCompleteBackup(rgPatch, count, rows);
}

// Saves the boot partition's checksum file and the files of the marked rows
// into the directory being built; false when a file that must be saved
// cannot be.
bool SaveBootFiles(UPDT_PART_PATCH *rgPatch, int count, const Dir &dir, std::string &rows) {
    Buffer cmd;
    // The install replaces the partition's checksum file whole.
    if (SaveBootFile(kChecksumFile, dir, cmd) == Save::kFailed) {
        syslog(LOG_ERR, "%s:%d fail to backup images. %s", __FILE_NAME__, __LINE__, cmd);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        UPDT_PART_PATCH &row = rgPatch[i];
        if (row.fNeedUpdate != 1) continue;
        if (SaveRow(row, dir, cmd)) {
            rows = rows + row.szPart + "\n";
            continue;
        }
        // No restore could put the old file back: nothing may be installed
        // over it, and without a mandatory file there is no update at all.
        if (row.fMandatory == 1) {
            syslog(LOG_ERR, "%s:%d fail to backup images. %s", __FILE_NAME__, __LINE__, cmd);
            return false;
        }
        syslog(LOG_ERR, "%s:%d fail to backup [%s], it keeps its old file. %s", __FILE_NAME__, __LINE__, row.szPart,
               cmd);
        row.fNeedUpdate = 0;
    }
    return true;
}

// The backup on the volume that the record keeps for a retry of another
// run, in `recorded` (not ok when there is none), put back at the backup's
// name first where a swap of a fresh backup was cut; false when it cannot
// be.
bool RecordedBackupThere(const std::string &volume, Dir &recorded) {
    uint64_t token = 0;
    std::string rows;
    if (!updt_kept::RecordedToken(updt_kept::kBootFiles, token)) return true;
    recorded = MarkedBackup(volume, token, rows);
    return !recorded.ok() || recorded.name() == kBackupName || IntoPlace(volume, recorded);
}

}  // namespace

bool updt_boot::SavedPath(Buffer &path, const char *szName) {
    return gBackup.ok() ? EntryPath(path, gBackup, szName)
                        : FormatPath(path, "%s/%s/%s", updt_kept::BootVolume().c_str(), kBackupName, szName);
}

int updt_boot::OpenSavedCopy(const char *szName) {
    // A restore in a run that made no backup finds it at its name.
    const Dir found = gBackup.ok() ? Dir() : Dir::Find(updt_kept::BootVolume(), kBackupName);
    const Dir &dir = gBackup.ok() ? gBackup : found;
    return dir.ok() ? updt::OpenRegular(szName, false, dir.fd()) : -1;
}

extern "C" int ZORVBootBackupPatch(UPDT_PART_PATCH *rgPatch, int count) {
    if (rgPatch == nullptr) return -1;
    gBackup.Close();
    gKeptRows.clear();
    if (updt_kept::Keeps(updt_kept::kBootFiles)) return KeepRecordedBackup(rgPatch, count);

    // A backup there that another run's record keeps stays whole until this
    // one is complete and recorded in its place: built beside it, it takes
    // its name in one exchange. Any other is cleared first, so that the
    // volume needs the room of one backup only. What a cut swap or a killed
    // build left beside it is no one's backup.
    const std::string volume = updt_kept::BootVolume();
    Dir recorded;
    if (!RecordedBackupThere(volume, recorded) || !ClearBeside(volume, kBuildName, recorded) ||
        !ClearBeside(volume, kOldName, recorded))
        return -1;
    const bool beside = recorded.ok();
    Dir dir = beside ? Dir::Make(volume, kBuildName) : OwnBackupDir(volume);
    if (!dir.ok()) {
        syslog(LOG_ERR, "%s:%d fail to create %s.", __FILE_NAME__, __LINE__, beside ? kBuildName : kBackupName);
        return -1;
    }
    if (!beside && (!RemoveSavedCopy(dir, kCompleteMark) || !RemoveSavedCopies(dir, rgPatch, count))) return -1;
    std::string rows;
    // The saved files and their names on disk before the mark that vouches
    // for them; then the backup's own name on the volume, which this run or
    // a killed one may have made: an exchange into place syncs it with its
    // rename. Only what the backup wrote is synced: a sync of the whole
    // volume would wait for the data of every other writer to it.
    bool ok = SaveBootFiles(rgPatch, count, dir, rows) && dir.Sync() && WriteCompleteMark(dir, rows);
    if (ok) ok = beside ? IntoPlace(volume, dir) : updt::SyncDirectory(volume);
    gBackup = std::move(dir);
    if (!ok || !updt_kept::Record(updt_kept::kBootFiles)) return -1;
    // The backup it replaced (set aside by the exchange) is no longer kept.
    if (beside && (!ClearBeside(volume, kBuildName, gBackup) || !ClearBeside(volume, kOldName, gBackup)))
        syslog(LOG_ERR, "%s:%d the replaced %s stays beside it", __FILE_NAME__, __LINE__, kBackupName);
    gblBackupHeld = true;
    return 0;
}

extern "C" void ZORVBootReleaseBackup(int blKeep) {
    if (!gblBackupHeld) return;
    gblBackupHeld = false;
    gKeptRows.clear();
    if (blKeep) {
        syslog(LOG_ERR, "%s:%d the complete %s is kept for the next run", __FILE_NAME__, __LINE__, kBackupName);
        return;
    }
    updt_kept::Drop(updt_kept::kBootFiles);
    if (gBackup.ok() && RemoveSavedCopy(gBackup, kCompleteMark) && !updt::SyncOpen(gBackup.fd()))
        syslog(LOG_ERR, "%s:%d fail to sync %s: %m", __FILE_NAME__, __LINE__, gBackup.path().c_str());
}

bool updt_boot::KeptBackupLists(const char *szPart) { return !gKeptRows.empty() && MarkLists(gKeptRows, szPart); }

bool updt_boot::BootMarkHolds(uint64_t token, const char *szVolume) {
    std::string rows;
    const Dir dir = MarkedBackup(szVolume, token, rows);
    bool holds = dir.ok();
    // Every mandatory boot file, saved: without its old file no restore
    // could give the board back a kernel and ramdisk that go together.
    for (const UPDT_PART_PATCH &row : rgBootPartPatch) {
        struct stat st;
        if (holds && row.fMandatory == 1)
            holds = MarkLists(rows, row.szPart) && fstatat(dir.fd(), row.szPart, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode);
    }
    if (!holds)
        syslog(LOG_ERR, "%s:%d %s/%s holds no complete backup that the record keeps", __FILE_NAME__, __LINE__,
               szVolume, kBackupName);
    return holds;
}
