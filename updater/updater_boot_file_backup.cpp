// The eMMC boot files' backup: what the install overwrites, saved on the
// data volume into "zorvb@ckup" (built under a fresh name beside it and put
// in its place once whole and marked), the mark that tells a complete
// backup, which a later run after a killed one keeps and restores from, and
// its release once the run is done with it. The backup is used through the
// descriptor of the directory the run made or found.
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
#include "updater_scratch_dir.h"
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
// found until the run ends: its copies are saved, synced, marked and read
// back for the restore through it alone.
updt::OwnDir gBackup;

using Dir = updt::OwnDir;

bool EntryPath(Buffer &path, const Dir &dir, const char *szName) {
    return FormatPath(path, "%s/%s", dir.path().c_str(), szName);
}

std::string BackupPath(const std::string &volume) { return volume + "/" + kBackupName; }

bool RemoveSavedCopy(const Dir &dir, const char *szName) {
    if (unlinkat(dir.fd(), szName, 0) == 0 || errno == ENOENT) return true;
    Buffer saved;
    syslog(LOG_ERR, "%s:%d fail to remove the old backup %s: %m", __FILE_NAME__, __LINE__,
           EntryPath(saved, dir, szName) ? saved : szName);
    return false;
}

enum class Save { kSaved, kAbsent, kFailed };

// Copies the boot partition's file szName into the backup being built,
// which cp reaches through the descriptor it inherits; the command is
// logged with the backup's own name (`logged`). A file that is not there
// needs no copy; a failed copy leaves no part of one.
Save SaveBootFile(const char *szName, const Dir &dir, const std::string &logged, Buffer &cmd) {
    Buffer source, run;
    if (!BootPath(source, szName)) return Save::kFailed;
    if (FormatCommand(cmd, "cp -f %s %s", source, logged.c_str()) &&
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
bool SaveRow(const UPDT_PART_PATCH &row, const Dir &dir, const std::string &logged, Buffer &cmd) {
    Save part = SaveBootFile(row.szPart, dir, logged, cmd);
    if (part == Save::kFailed || (part == Save::kAbsent && row.fMandatory == 1)) return false;
    return !ImageHasOwnName(row) || SaveBootFile(row.szFile, dir, logged, cmd) != Save::kFailed;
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
// entry in the directory synced: only then may a later run take it for the
// files as they were before, and only once the record lists it.
bool WriteCompleteMark(const Dir &dir, const std::string &rows) {
    const std::string head = "#" + updt_kept::TokenText(updt_kept::Token()) + "\n";
    if (updt::WriteSyncedFile(dir.fd(), kCompleteMark, {head, rows}, 0644, updt::Put::kAtTheName) ==
        updt::OwnFile::kMade)
        return true;
    syslog(LOG_ERR, "%s:%d fail to mark %s complete: %m", __FILE_NAME__, __LINE__, dir.path().c_str());
    return false;
}

// The backup of the volume marked with `token`, as found at its name (root's
// own, no one else may write into it, never through a link), with its rows;
// not ok when there is none.
Dir MarkedBackup(const std::string &volume, uint64_t token, std::string &rows) {
    Dir dir = Dir::Find(volume, kBackupName);
    uint64_t marked = 0;
    if (dir.ok() && ReadCompleteMarkIn(dir.fd(), rows, marked) && marked == token) return dir;
    return Dir();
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
// on the volume the record names, root-only and held from here on.
int KeepRecordedBackup(UPDT_PART_PATCH *rgPatch, int count) {
    std::string rows;
    gBackup = MarkedBackup(updt_kept::BootVolume(), updt_kept::Token(), rows);
    if (!gBackup.ok() || !gBackup.RootOnly()) {
        syslog(LOG_ERR, "%s:%d the complete %s to keep has changed", __FILE_NAME__, __LINE__, kBackupName);
        gBackup.Close();
        return -1;
    }
    return KeepCompleteBackup(rgPatch, count, rows);
}

// Saves the boot partition's checksum file and the files of the marked rows
// into the directory being built; false when a file that must be saved
// cannot be.
bool SaveBootFiles(UPDT_PART_PATCH *rgPatch, int count, const Dir &dir, const std::string &logged,
                   std::string &rows) {
    Buffer cmd;
    // The install replaces the partition's checksum file whole.
    if (SaveBootFile(kChecksumFile, dir, logged, cmd) == Save::kFailed) {
        syslog(LOG_ERR, "%s:%d fail to backup images. %s", __FILE_NAME__, __LINE__, cmd);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        UPDT_PART_PATCH &row = rgPatch[i];
        if (row.fNeedUpdate != 1) continue;
        if (SaveRow(row, dir, logged, cmd)) {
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

updt_boot::Saved updt_boot::SavedCopyOf(const char *szName) {
    const Dir found = gBackup.ok() ? Dir() : Dir::Find(updt_kept::BootVolume(), kBackupName);
    const Dir &dir = gBackup.ok() ? gBackup : found;
    struct stat st;
    if (!dir.ok()) return Saved::kUnknown;
    if (fstatat(dir.fd(), szName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISREG(st.st_mode) ? Saved::kCopy : Saved::kUnknown;
    if (errno != ENOENT) return Saved::kUnknown;
    // Only a complete backup tells that a file was not there: one cut short
    // lacks the copies it never got to.
    const bool complete = fstatat(dir.fd(), kCompleteMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    return complete ? Saved::kNone : Saved::kUnknown;
}

extern "C" int ZORVBootBackupPatch(UPDT_PART_PATCH *rgPatch, int count) {
    if (rgPatch == nullptr) return -1;
    gBackup.Close();
    gKeptRows.clear();
    if (updt_kept::Keeps(updt_kept::kBootFiles)) return KeepRecordedBackup(rgPatch, count);

    // Built under a fresh name beside the backup's own and put in its place
    // once its saved files, their names and its mark are on disk: what stood
    // there (an earlier backup that no record keeps) goes only then. Only
    // what the backup wrote is synced: a sync of the whole volume would wait
    // for the data of every other writer to it.
    const std::string volume = updt_kept::BootVolume(), name = BackupPath(volume);
    updt::ScratchDir build = updt::ScratchDir::Make(name.c_str(), ".zorvpart");
    if (!build.ok()) {
        syslog(LOG_ERR, "%s:%d fail to create %s.", __FILE_NAME__, __LINE__, kBackupName);
        return -1;
    }
    std::string rows;
    if (!SaveBootFiles(rgPatch, count, build.dir(), name, rows) || !build.dir().Sync() ||
        !WriteCompleteMark(build.dir(), rows) || !build.PutAt(name.c_str()) || !updt::SyncDirectory(volume)) {
        build.Remove();
        return -1;
    }
    gBackup = std::move(build.dir());
    if (!updt_kept::Record(updt_kept::kBootFiles)) return -1;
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
    // The record stops offering it first; where it may still, the backup
    // stays whole for the run that keeps it.
    if (!updt_kept::Drop(updt_kept::kBootFiles)) {
        syslog(LOG_ERR, "%s:%d the record still lists the %s: it is kept", __FILE_NAME__, __LINE__, kBackupName);
        return;
    }
    if (gBackup.ok() && RemoveSavedCopy(gBackup, kCompleteMark) && !updt::SyncOpen(gBackup.fd()))
        syslog(LOG_ERR, "%s:%d fail to sync %s: %m", __FILE_NAME__, __LINE__, gBackup.path().c_str());
}

bool updt_boot::BackupHeld() { return gblBackupHeld; }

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
