// The eMMC boot files: which of the kernel, ramdisk and vendor files the
// patch brings, their backup on the data volume, their installation into the
// boot partition mounted on "/tmp/bootmnt" with the partition's checksum
// file, its verification, the restore after a failure, and the mark that
// tells a complete backup, which a retry after a killed run restores from.
//
// Every operation runs with the patch directory as the working directory:
// the images and the patch's "checksum.zorv" are named relative to it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "updater.h"
#include "updater_command.h"
#include "updater_file.h"
#include "updater_kept_backup.h"
#include "updater_move.h"
#include "vlibc_raii.h"

const UPDT_PART_PATCH rgBootPartPatch[3] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

UPDT_PART_PATCH grgEmmcPartPatch[32];
int gEmmcPartPatchCount;

namespace {

constexpr const char *kChecksumFile = "checksum.zorv";
constexpr const char *kBackupName = "zorvb@ckup";
// Beside it, a fresh backup is built while the one it replaces may still be
// kept by the record of another run, and the one it replaced waits there
// for its removal (or, without an exchange of the two, beside both).
constexpr const char *kBuildName = "zorvb@ckup.new";
constexpr const char *kOldName = "zorvb@ckup.old";
constexpr const char *kStagingFile = "/tmp/checksum.zorv.tmp";
// Written, synced, after the last saved copy: a backup without it was cut
// short. Its first line holds the token of the run's record ('#' and the
// token), each further line a row whose files the backup holds.
constexpr const char *kCompleteMark = ".complete";
// A restored file is written under this name beside its own, then renamed.
constexpr const char *kRestoreSuffix = ".zorvrestore";
constexpr size_t kBufBytes = 4096;

using Buffer = char[kBufBytes];

// This run made or kept the complete backup and may still restore from it.
bool gblBackupHeld = false;

// 512 times the blocks allocated to the file, as the boot partition counts.
uint32_t AllocatedBytes(const struct stat &st) { return static_cast<uint32_t>(st.st_blocks * 512); }

// "format" with its paths quoted; a command line that does not fit is not run.
template <typename... Paths>
bool FormatCommand(Buffer &cmd, const char *format, Paths... paths) {
    if (updt::FormatCommand(cmd, format, paths...)) return true;
    syslog(LOG_ERR, "%s:%d the command [%s] does not fit its buffer", __FILE_NAME__, __LINE__, format);
    return false;
}

// A command succeeds only when its shell exits normally with 0.
bool Run(const char *szCmd) { return system(szCmd) == 0; }

bool FormatPath(Buffer &path, const char *format, const char *a, const char *b, const char *c = "") {
    int len = snprintf(path, kBufBytes, format, a, b, c);
    return len >= 0 && static_cast<size_t>(len) < kBufBytes;
}

// The path field (the third) of a checksum line equals szPart, ignoring
// letter case. The trailer and lines with fewer fields never match.
bool LineNamesFile(const char *line, const char *szPart) {
    if (line[0] == '#') return false;
    const char *p = line;
    for (int field = 0; field < 3; ++field) {
        p += strspn(p, " \t");
        size_t len = strcspn(p, " \t\n");
        if (len == 0) return false;
        if (field == 2) return len == strlen(szPart) && strncasecmp(p, szPart, len) == 0;
        p += len;
    }
    return false;
}

using File = vlibc::File;

// Appends to the staging file every line of the patch's checksum file that
// names szPart; the number of lines appended, or -1.
int AppendChecksumLines(const char *szPart) {
    File in(updt::OpenRegularStream(kChecksumFile, true));
    if (!in) {
        syslog(LOG_ERR, "%s:%d fail to open %s: %m", __FILE_NAME__, __LINE__, kChecksumFile);
        return -1;
    }
    // The install made it afresh; nothing else can stand at its name now
    // (sticky /tmp), and a FIFO could not hold the open.
    int fd = open(kStagingFile, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    File out(fd >= 0 ? fdopen(fd, "a") : nullptr);
    if (!out) {
        if (fd >= 0) close(fd);
        syslog(LOG_ERR, "%s:%d fail to open %s: %m", __FILE_NAME__, __LINE__, kStagingFile);
        return -1;
    }
    int count = 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, in.get())) > 0) {
        if (!LineNamesFile(line, szPart)) continue;
        fputs(line, out.get());
        // A last line without its newline must not run into the next one.
        if (line[len - 1] != '\n') fputc('\n', out.get());
        ++count;
    }
    free(line);
    bool readFailed = ferror(in.get()) != 0;
    if (fclose(out.release()) != 0 || readFailed) {
        syslog(LOG_ERR, "%s:%d fail to copy the checksum lines of %s: %m", __FILE_NAME__, __LINE__, szPart);
        return -1;
    }
    return count;
}

// The backup the run keeps or makes: its volume (empty: the run's own) and
// the name of its directory there.
std::string gBackupVolume;
const char *gszBackupDir = kBackupName;

const char *BackupVolume() { return gBackupVolume.empty() ? gszVolume : gBackupVolume.c_str(); }

bool BackupDirPath(Buffer &path, const char *szVolume, const char *szName) {
    return FormatPath(path, "%s/%s", szVolume, szName);
}

bool SavedPath(Buffer &path, const char *szName) {
    return FormatPath(path, "%s/%s/%s", BackupVolume(), gszBackupDir, szName);
}
bool BootPath(Buffer &path, const char *szName) { return FormatPath(path, "%s/%s", UPDT_BOOT_MOUNT, szName); }

// The install writes a row's image under its own name: apart from the
// ramdisk ("rd.bin" beside "rd.gz") that is the partition name.
bool ImageHasOwnName(const UPDT_PART_PATCH &row) { return strcmp(row.szFile, row.szPart) != 0; }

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

// Do the two regular files hold the same bytes? False when either cannot be
// read as one.
bool SameBytes(const char *a, const char *b) {
    vlibc::Descriptor fa(updt::OpenRegular(a, false)), fb(updt::OpenRegular(b, false));
    struct stat sa, sb;
    if (!fa.ok() || !fb.ok() || fstat(fa.get(), &sa) != 0 || fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    char ca[16384], cb[sizeof(ca)];
    for (;;) {
        ssize_t na = read(fa.get(), ca, sizeof(ca));
        if (na < 0 || read(fb.get(), cb, static_cast<size_t>(na)) != na) return false;
        if (na == 0) return true;
        if (memcmp(ca, cb, static_cast<size_t>(na)) != 0) return false;
    }
}

// Has the saved copy of szName (one was there before the run)?
bool HasSavedCopy(const char *szName) {
    Buffer saved;
    struct stat st;
    return SavedPath(saved, szName) && lstat(saved, &st) == 0 && S_ISREG(st.st_mode);
}

bool CopyBytes(int from, int to) {
    char buf[16384];
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n == 0) return true;
        if (n < 0 || !updt::WriteFull(to, buf, static_cast<size_t>(n))) return false;
    }
}

// Puts the saved copy of szName back under a name of its own in the
// partition, synced, then renames it over the target: a copy that runs out
// of room or fails leaves the target as it was, never cut.
bool CopyBack(const char *szName) {
    Buffer saved, target, temp;
    if (!SavedPath(saved, szName) || !BootPath(target, szName) ||
        !FormatPath(temp, "%s%s", target, kRestoreSuffix))
        return false;
    vlibc::Descriptor from(updt::OpenRegular(saved, false));
    struct stat st;
    if (!from.ok() || fstat(from.get(), &st) != 0) return false;
    vlibc::Descriptor to(updt::CreateFresh(temp));
    bool ok = to.ok() && fchmod(to.get(), st.st_mode & 0777) == 0 && CopyBytes(from.get(), to.get()) &&
              fsync(to.get()) == 0;
    if (to.ok()) to.reset();
    if (ok && rename(temp, target) == 0) return true;
    syslog(LOG_ERR, "%s:%d fail to copy [%s] back as [%s]: %m", __FILE_NAME__, __LINE__, saved, target);
    unlink(temp);
    return false;
}

// One boot file the restore answers for: written by the install (or
// possibly so), and whether a saved copy holds what was there.
struct RestoreItem {
    const char *szName;
    bool blWritten;
    bool blSaved;
    bool blDone;
};

// The files the install of the marked rows may have changed, in the order
// it writes them, then the checksum file it writes last.
int RestoreItems(const UPDT_PART_PATCH *rgPatch, int count, RestoreItem *items) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const UPDT_PART_PATCH &row = rgPatch[i];
        if (row.fNeedUpdate != 1) {
            syslog(LOG_ERR, "%s:%d Skip restoring [%s]", __FILE_NAME__, __LINE__, row.szPart);
            continue;
        }
        items[n++] = {row.szPart, !ImageHasOwnName(row), false, false};
        if (ImageHasOwnName(row)) items[n++] = {row.szFile, true, false, false};
    }
    items[n++] = {kChecksumFile, true, false, false};
    return n;
}

// Without a saved copy nothing was there before the run: the file goes
// when the install wrote it. A file that still holds what was saved (one
// the install never reached, or never writes, as "rd.gz") is left alone,
// so a power cut never spoils a file the run never changed.
void RemoveWhatTheInstallAdded(RestoreItem &item) {
    syslog(LOG_ERR, "%s:%d Restoring [%s]", __FILE_NAME__, __LINE__, item.szName);
    Buffer saved, target, temp;
    if (!SavedPath(saved, item.szName) || !BootPath(target, item.szName)) return;
    // What a restore killed in its copy left takes room.
    if (FormatPath(temp, "%s%s", target, kRestoreSuffix)) unlink(temp);
    item.blSaved = HasSavedCopy(item.szName);
    if (item.blSaved) {
        item.blDone = SameBytes(saved, target);
        if (item.blDone)
            syslog(LOG_ERR, "%s:%d File [%s] holds what was saved, it is kept", __FILE_NAME__, __LINE__, target);
        return;
    }
    int rc = 0;
    if (item.blWritten) {
        rc = unlink(target);
        syslog(LOG_ERR, "%s:%d Removing file [%s], result[%d]", __FILE_NAME__, __LINE__, target, rc);
    }
    item.blDone = rc == 0;
}

void PutBack(RestoreItem &item) {
    Buffer saved, target;
    if (item.blDone || !item.blSaved || !SavedPath(saved, item.szName) || !BootPath(target, item.szName)) return;
    item.blDone = CopyBack(item.szName);
    syslog(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", __FILE_NAME__, __LINE__, saved, target,
           item.blDone ? 0 : -1);
}

// With the install's files in the way, the partition may lack the room for
// a saved file beside its newer version: the newer versions of all files
// still to put back go first. The saved set fitted before the run.
void ClearTheWay(RestoreItem *items, int n) {
    for (int i = 0; i < n; ++i) {
        Buffer target;
        if (items[i].blDone || !items[i].blSaved || !BootPath(target, items[i].szName)) continue;
        int rc = unlink(target) == 0 || errno == ENOENT ? 0 : -1;
        syslog(LOG_ERR, "%s:%d Removing file [%s] for room, result[%d]", __FILE_NAME__, __LINE__, target, rc);
    }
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
    if (lstat(szDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return true;
    syslog(LOG_ERR, "%s:%d [%s] is not a directory of the updater's own", __FILE_NAME__, __LINE__, szDir);
    return false;
}

// Flushes the whole boot partition to its disk. Only the updater writes
// there, so this waits for no one else's data; and it takes along, besides
// the restore's removals and renames, what the install wrote into a file
// that the restore keeps because it holds the saved bytes again, which no
// sync of the restore's own files would.
bool SyncBootPartition() {
    vlibc::Descriptor fd(open(UPDT_BOOT_MOUNT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok() && syncfs(fd.get()) == 0) return true;
    syslog(LOG_ERR, "%s:%d fail to sync %s: %m", __FILE_NAME__, __LINE__, UPDT_BOOT_MOUNT);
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
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || st.st_nlink != 1) return false;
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
    Buffer path;
    if (!SavedPath(path, kCompleteMark)) return false;
    const std::string text = "#" + updt_kept::TokenText(updt_kept::Token()) + "\n" + rows;
    vlibc::Descriptor fd(updt::CreateFresh(path));
    bool ok = fd.ok() && updt::WriteFull(fd.get(), text.data(), text.size()) && fsync(fd.get()) == 0;
    fd.reset();
    if (!ok) syslog(LOG_ERR, "%s:%d fail to mark %s complete: %m", __FILE_NAME__, __LINE__, szDir);
    return ok && updt::SyncDirectory(szDir);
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
    else if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0)
        ok = true;
    else
        ok = (errno == EINVAL || errno == ENOSYS) && RemoveBackupDir(szVolume, asideName) && rename(to, aside) == 0 &&
             rename(from, to) == 0;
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

}  // namespace

extern "C" int ZORVBootInitPatch(UPDT_PART_PATCH *rgPatch, int count) {
    if (rgPatch == nullptr) return -1;
    for (int i = 0; i < count; ++i) {
        UPDT_PART_PATCH &row = rgPatch[i];
        struct stat st;
        if (access(row.szFile, F_OK) == 0) {
            if (stat(row.szFile, &st) != 0) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s", "ZORVBootInitPatch", __LINE__, row.szFile);
                return -1;
            }
            // cp would block on a FIFO; a device or a directory is no image.
            if (!S_ISREG(st.st_mode)) {
                syslog(LOG_ERR, "%s(%d): file %s is not a regular file", "ZORVBootInitPatch", __LINE__, row.szFile);
                return -1;
            }
            row.fNeedUpdate = 1;
            row.ulDataLen = AllocatedBytes(st);
            continue;
        }
        row.fNeedUpdate = 0;
        if (row.fMandatory == 1) {
            syslog(LOG_ERR, "%s:%d Lake of %s for upgrade", __FILE_NAME__, __LINE__, row.szFile);
            return -1;
        }
        Buffer path;
        if (!BootPath(path, row.szFile)) return -1;
        if (stat(path, &st) == 0) {
            row.ulDataLen = AllocatedBytes(st);
        } else if (errno == ENOENT) {
            row.ulDataLen = 0;
        } else {
            syslog(LOG_ERR, "%s:%d Failed to stat file %s", __FILE_NAME__, __LINE__, path);
            return -1;
        }
    }
    return 0;
}

namespace {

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

extern "C" int ZORVBootDoPatch(const UPDT_PART_PATCH *rgPatch, int count, int blSmallUpdate) {
    if (rgPatch == nullptr) return -1;
    UPDT_SYS_INFO sys = {};
    UPDT_PATCH_INFO patch = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get sys (/) info", __FILE_NAME__, __LINE__);
        return err != 0 ? err : -1;
    }
    if (UPDTGetPatchInfo(gszPatchDir, &patch, &err) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get patch (%s) info", __FILE_NAME__, __LINE__, gszPatchDir);
        return err != 0 ? err : -1;
    }
    if (blSmallUpdate) {
        unlink(kStagingFile);  // a file that is not there is no failure
    } else {
        // Made afresh, never through what stands at its name in the shared
        // /tmp: a link, a FIFO (which would hold the run), another's file.
        int fd = updt::CreateFresh(kStagingFile);
        if (fd < 0) return -1;
        close(fd);
    }
    Buffer cmd;

    for (int i = 0; i < count; ++i) {
        const UPDT_PART_PATCH &row = rgPatch[i];
        if (row.fNeedUpdate != 1) continue;
        if (!blSmallUpdate) {
            if (AppendChecksumLines(row.szPart) <= 0) {
                syslog(LOG_ERR, "%s:%d Fail to get checksum. [%s]", __FILE_NAME__, __LINE__, row.szPart);
                return -1;
            }
            syslog(LOG_ERR, "%s:%d checksum generated by [%s]", __FILE_NAME__, __LINE__, row.szPart);
        }
        syslog(LOG_ERR, "%s:%d file [%s] is being copied to [%s]", __FILE_NAME__, __LINE__, row.szFile,
               UPDT_BOOT_MOUNT);
        if (!FormatCommand(cmd, "/bin/cp -f %s %s", row.szFile, UPDT_BOOT_MOUNT) || !Run(cmd)) {
            syslog(LOG_ERR, "%s:%d fail to install patch.", __FILE_NAME__, __LINE__);
            return -1;
        }
        syslog(LOG_ERR, "%s:%d file [%s/%s] process done.", __FILE_NAME__, __LINE__, UPDT_BOOT_MOUNT, row.szFile);
    }

    if (!blSmallUpdate) {
        snprintf(cmd, kBufBytes, "/bin/cp -f /tmp/%s.tmp %s/%s", kChecksumFile, UPDT_BOOT_MOUNT, kChecksumFile);
        int rc = UPDTExecute(cmd);
        if (rc != 0) {
            syslog(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", __FILE_NAME__, __LINE__, cmd, rc);
            return -1;
        }
        syslog(LOG_ERR, "%s:%d checksum file updated by [%s]", __FILE_NAME__, __LINE__, cmd);
    }
    int status = system("/bin/sync");
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d", __FILE_NAME__, __LINE__, "/bin/sync", status);
        return -1;
    }
    return 0;
}

extern "C" int ZORVBootVerifyPatch(const char *szDir) {
    if (ChecksumDirVerify(szDir) == 0) return 0;
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "ZORVBootVerifyPatch", __LINE__);
    return -1;
}

extern "C" int ZORVBootRestorePatch(const UPDT_PART_PATCH *rgPatch, int count) {
    if (rgPatch == nullptr || count < 0 || count > 32) return -1;
    RestoreItem items[2 * 32 + 1];
    int n = RestoreItems(rgPatch, count, items);
    // What the install added goes first, the partial file with it.
    for (int i = 0; i < n; ++i) RemoveWhatTheInstallAdded(items[i]);
    bool blInTheWay = false;
    for (int i = 0; i < n; ++i) {
        PutBack(items[i]);
        blInTheWay |= !items[i].blDone && items[i].blSaved;
    }
    if (blInTheWay) {
        ClearTheWay(items, n);
        for (int i = 0; i < n; ++i) PutBack(items[i]);
    }
    bool restored = SyncBootPartition();
    for (int i = 0; i < n; ++i) {
        if (items[i].blDone) continue;
        syslog(LOG_ERR, "%s:%d Restore [%s] fail, remove it from zorvboot", __FILE_NAME__, __LINE__, items[i].szName);
        restored = false;
    }
    // A restore that could not be made keeps the complete backup for a retry.
    ZORVBootReleaseBackup(!restored);
    return restored ? 0 : -1;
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

bool updt_kept::BootMarkHolds(uint64_t token, const char *szVolume) {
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
