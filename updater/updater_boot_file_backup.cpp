// The eMMC boot files' backup: what the install overwrites, saved on the
// data volume into "zorvb@ckup" (built at "zorvb@ckup.new" beside one that
// another run's record keeps, and swapped into place), the mark that tells
// a complete backup, which a retry after a killed run keeps and restores
// from, and its release once the run is done with it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "updater.h"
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
using updt_boot::SavedPath;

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

// The backup the run keeps or makes: its volume (empty: the run's own) and
// the name of its directory there.
std::string gBackupVolume;
const char *gszBackupDir = kBackupName;

const char *BackupVolume() { return gBackupVolume.empty() ? gszVolume : gBackupVolume.c_str(); }

bool BackupDirPath(Buffer &path, const char *szVolume, const char *szName) {
    return FormatPath(path, "%s/%s", szVolume, szName);
}

}  // namespace

bool updt_boot::SavedPath(Buffer &path, const char *szName) {
    return FormatPath(path, "%s/%s/%s", BackupVolume(), gszBackupDir, szName);
}

namespace {

bool RemoveSavedCopy(const char *szName) {
    Buffer saved;
    if (!SavedPath(saved, szName)) return false;
    if (unlink(saved) == 0 || errno == ENOENT) return true;
    syslog(LOG_ERR, "%s:%d fail to remove the old backup %s: %m", __FILE_NAME__, __LINE__, saved);
    return false;
}

// Removes the saved copies of the rows and of the checksum file, so that a
// restore never puts back a file saved by an earlier run.
bool RemoveSavedCopies(const UPDT_PART_PATCH *rgPatch, int count) {
    for (int i = 0; i < count; ++i)
        if (!RemoveSavedCopy(rgPatch[i].szPart) || !RemoveSavedCopy(rgPatch[i].szFile)) return false;
    return RemoveSavedCopy(kChecksumFile);
}

enum class Save { kSaved, kAbsent, kFailed };

// Copies the boot partition's file szName into the backup directory. A file
// that is not there needs no copy; a failed copy leaves no part of one.
Save SaveBootFile(const char *szName, const char *szDir, Buffer &cmd) {
    Buffer source, saved;
    if (!BootPath(source, szName) || !SavedPath(saved, szName)) return Save::kFailed;
    if (FormatCommand(cmd, "cp -f %s %s", source, szDir) && Run(cmd)) return Save::kSaved;
    unlink(saved);
    struct stat st;
    return lstat(source, &st) != 0 && errno == ENOENT ? Save::kAbsent : Save::kFailed;
}

// Saves what the install of the row overwrites: the file of its partition
// name and, where the image has its own name, the file of that name. False
// when a file that is there could not be saved; a mandatory row needs its
// partition file, without which the board does not boot.
bool SaveRow(const UPDT_PART_PATCH &row, const char *szDir, Buffer &cmd) {
    Save part = SaveBootFile(row.szPart, szDir, cmd);
    if (part == Save::kFailed || (part == Save::kAbsent && row.fMandatory == 1)) return false;
    return !ImageHasOwnName(row) || SaveBootFile(row.szFile, szDir, cmd) != Save::kFailed;
}

// The backup directory lies on the volume (in /tmp with -v /tmp), where
// another user may have left something at its name: through a link the old
// copies would be removed, and the boot files written, where it points.
// Anything but a directory there is removed, never followed; a directory of
// another user, who could swap the copies before a restore reads them, is
// not used.
bool MakeOwnBackupDir(const char *szDir, Buffer &cmd) {
    struct stat st;
    if (lstat(szDir, &st) == 0 && !S_ISDIR(st.st_mode) && unlink(szDir) != 0) return false;
    if (!FormatCommand(cmd, "/bin/mkdir -p %s", szDir) || !Run(cmd)) return false;
    // mkdir -p accepts a link to a directory made at the name since.
    if (lstat(szDir, &st) == 0 && updt::IsOwnDirectory(st)) return true;
    syslog(LOG_ERR, "%s:%d [%s] is not a directory of the updater's own", __FILE_NAME__, __LINE__, szDir);
    return false;
}

// The rows the complete backup in szDir lists, one name a line, and the
// token of the run that made it; false when there is no complete backup of
// the updater's own.
bool ReadCompleteMarkIn(const char *szDir, std::string &rows, uint64_t &token) {
    Buffer path;
    if (!FormatPath(path, "%s/%s", szDir, kCompleteMark)) return false;
    vlibc::Descriptor fd(updt::OpenRegular(path, false));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !updt::IsOwnFile(st)) return false;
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
// entry in szDir synced: only then may a retry after a kill take it for the
// files as they were before, and only once the record lists it.
bool WriteCompleteMark(const char *szDir, const std::string &rows) {
    const std::string head = "#" + updt_kept::TokenText(updt_kept::Token()) + "\n";
    vlibc::Descriptor dir(updt::OpenOwnDirectory(szDir));
    if (dir.ok() && updt::WriteSyncedFile(dir.get(), kCompleteMark, {head, rows}, 0644, updt::Put::kAtTheName) ==
                        updt::OwnFile::kMade)
        return true;
    syslog(LOG_ERR, "%s:%d fail to mark %s complete: %m", __FILE_NAME__, __LINE__, szDir);
    return false;
}

// rm never follows a link it meets.
bool RemoveBackupDir(const char *szVolume, const char *szName) {
    Buffer path, cmd;
    struct stat st;
    if (!BackupDirPath(path, szVolume, szName) || (lstat(path, &st) != 0 && errno == ENOENT)) return true;
    if (FormatCommand(cmd, "/bin/rm -rf %s", path) && Run(cmd)) return true;
    syslog(LOG_ERR, "%s:%d fail to remove %s", __FILE_NAME__, __LINE__, path);
    return false;
}

// The directory of one of the three names that holds the complete backup
// marked with `token`, with its rows; nullptr when none does.
const char *MarkedBackup(const char *szVolume, uint64_t token, std::string &rows) {
    for (const char *name : {kBackupName, kBuildName, kOldName}) {
        Buffer dir;
        uint64_t marked = 0;
        if (BackupDirPath(dir, szVolume, name) && ReadCompleteMarkIn(dir, rows, marked) && marked == token) return name;
    }
    return nullptr;
}

// The backup directory `name` of szVolume takes the backup's own name, what
// stood there going to the other name beside it; in one exchange where the
// file system can. The volume's directory, whose entries changed, synced
// after.
bool IntoPlace(const char *szVolume, const char *name) {
    const char *asideName = name == kBuildName ? kOldName : kBuildName;
    Buffer from, to, aside;
    if (!BackupDirPath(from, szVolume, name) || !BackupDirPath(to, szVolume, kBackupName) ||
        !BackupDirPath(aside, szVolume, asideName))
        return false;
    struct stat st;
    bool ok;
    if (lstat(to, &st) != 0)
        ok = errno == ENOENT && rename(from, to) == 0;
    else
        ok = updt::PutDirInPlace(from, to, aside, [&] { return RemoveBackupDir(szVolume, asideName); }) !=
             updt::Placed::kFailed;
    if (!ok) syslog(LOG_ERR, "%s:%d fail to put %s in place of %s: %m", __FILE_NAME__, __LINE__, from, to);
    return ok && updt::SyncDirectory(szVolume);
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
    gblBackupHeld = true;
    return 0;
}

// Keeps the backup that the flash stage decided to keep, as it decided it:
// on the volume the record names, put back in place first where a swap of
// a fresh backup was cut.
int KeepRecordedBackup(UPDT_PART_PATCH *rgPatch, int count) {
    gBackupVolume = updt_kept::BootVolume();
    std::string rows;
    const char *name = MarkedBackup(BackupVolume(), updt_kept::Token(), rows);
    if (name == nullptr || (name != kBackupName && !IntoPlace(BackupVolume(), name))) {
        syslog(LOG_ERR, "%s:%d the complete %s to keep has changed", __FILE_NAME__, __LINE__, kBackupName);
        return -1;
    }
    // Beside it, only what another run's cut backup left.
    if (!RemoveBackupDir(BackupVolume(), kBuildName) || !RemoveBackupDir(BackupVolume(), kOldName))
        syslog(LOG_ERR, "%s:%d what a cut backup left beside %s stays", __FILE_NAME__, __LINE__, kBackupName);
    return KeepCompleteBackup(rgPatch, count, rows);
}

// Saves the boot partition's checksum file and the files of the marked rows
// into the directory being built; false when a file that must be saved
// cannot be.
bool SaveBootFiles(UPDT_PART_PATCH *rgPatch, int count, const char *szDir, std::string &rows) {
    Buffer cmd;
    // The install replaces the partition's checksum file whole.
    if (SaveBootFile(kChecksumFile, szDir, cmd) == Save::kFailed) {
        syslog(LOG_ERR, "%s:%d fail to backup images. %s", __FILE_NAME__, __LINE__, cmd);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        UPDT_PART_PATCH &row = rgPatch[i];
        if (row.fNeedUpdate != 1) continue;
        if (SaveRow(row, szDir, cmd)) {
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

// Is there a backup on the volume that the record keeps for a retry of
// another run? It is put back at the backup's name first where a swap of a
// fresh backup was cut (-1 when it cannot be).
int RecordedBackupThere() {
    uint64_t token = 0;
    std::string rows;
    if (!updt_kept::RecordedToken(updt_kept::kBootFiles, token)) return 0;
    const char *name = MarkedBackup(BackupVolume(), token, rows);
    if (name == nullptr) return 0;
    return name == kBackupName || IntoPlace(BackupVolume(), name) ? 1 : -1;
}

}  // namespace

extern "C" int ZORVBootBackupPatch(UPDT_PART_PATCH *rgPatch, int count) {
    if (rgPatch == nullptr) return -1;
    gBackupVolume.clear();
    gszBackupDir = kBackupName;
    if (updt_kept::Keeps(updt_kept::kBootFiles)) gBackupVolume = updt_kept::BootVolume();
    Buffer dir, cmd;
    if (!BackupDirPath(dir, BackupVolume(), kBackupName) || !MakeOwnBackupDir(dir, cmd)) {
        syslog(LOG_ERR, "%s:%d fail to create %s.", __FILE_NAME__, __LINE__, kBackupName);
        return -1;
    }
    if (updt_kept::Keeps(updt_kept::kBootFiles)) return KeepRecordedBackup(rgPatch, count);

    // A backup there that another run's record keeps stays whole until this
    // one is complete and recorded in its place: built beside it, it takes
    // its name in one exchange. Any other is cleared first, so that the
    // volume needs the room of one backup only.
    const int recorded = RecordedBackupThere();
    // What a cut swap or a killed build left beside it is no one's backup.
    if (recorded < 0 || !RemoveBackupDir(BackupVolume(), kBuildName) || !RemoveBackupDir(BackupVolume(), kOldName))
        return -1;
    const bool beside = recorded == 1;
    Buffer build;
    if (beside) {
        if (!BackupDirPath(build, BackupVolume(), kBuildName) || !MakeOwnBackupDir(build, cmd)) {
            syslog(LOG_ERR, "%s:%d fail to create %s.", __FILE_NAME__, __LINE__, kBuildName);
            return -1;
        }
    } else if (!RemoveSavedCopy(kCompleteMark) || !RemoveSavedCopies(rgPatch, count)) {
        return -1;
    }
    const char *target = beside ? build : dir;
    std::string rows;
    gszBackupDir = beside ? kBuildName : kBackupName;
    // The saved files and their names on disk before the mark that vouches
    // for them; then the backup's own name on the volume, which this run or
    // a killed one may have made: an exchange into place syncs it with its
    // rename. Only what the backup wrote is synced: a sync of the whole
    // volume would wait for the data of every other writer to it.
    bool ok = SaveBootFiles(rgPatch, count, target, rows) && updt::SyncTree(target) && WriteCompleteMark(target, rows);
    gszBackupDir = kBackupName;
    if (ok) ok = beside ? IntoPlace(BackupVolume(), kBuildName) : updt::SyncDirectory(BackupVolume());
    if (!ok || !updt_kept::Record(updt_kept::kBootFiles)) return -1;
    // The backup it replaced (set aside by the exchange) is no longer kept.
    if (beside && (!RemoveBackupDir(BackupVolume(), kBuildName) || !RemoveBackupDir(BackupVolume(), kOldName)))
        syslog(LOG_ERR, "%s:%d the replaced %s stays beside it", __FILE_NAME__, __LINE__, kBackupName);
    gblBackupHeld = true;
    return 0;
}

extern "C" void ZORVBootReleaseBackup(int blKeep) {
    if (!gblBackupHeld) return;
    gblBackupHeld = false;
    if (blKeep) {
        syslog(LOG_ERR, "%s:%d the complete %s is kept for the next run", __FILE_NAME__, __LINE__, kBackupName);
        return;
    }
    updt_kept::Drop(updt_kept::kBootFiles);
    Buffer dir;
    if (RemoveSavedCopy(kCompleteMark) && BackupDirPath(dir, BackupVolume(), kBackupName)) updt::SyncDirectory(dir);
}

bool updt_boot::BootMarkHolds(uint64_t token, const char *szVolume) {
    std::string rows;
    const char *name = MarkedBackup(szVolume, token, rows);
    bool holds = name != nullptr;
    // Every mandatory boot file, saved: without its old file no restore
    // could give the board back a kernel and ramdisk that go together.
    for (const UPDT_PART_PATCH &row : rgBootPartPatch) {
        Buffer saved;
        struct stat st;
        if (holds && row.fMandatory == 1)
            holds = MarkLists(rows, row.szPart) && FormatPath(saved, "%s/%s/%s", szVolume, name, row.szPart) &&
                    lstat(saved, &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!holds)
        syslog(LOG_ERR, "%s:%d %s/%s holds no complete backup that the record keeps", __FILE_NAME__, __LINE__,
               szVolume, kBackupName);
    return holds;
}
