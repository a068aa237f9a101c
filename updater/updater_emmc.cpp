// The eMMC boot files: which of the kernel, ramdisk and vendor files the
// patch brings, their installation into the boot partition mounted on
// "/tmp/bootmnt" with the partition's checksum file, its verification, and
// the restore after a failure from their backup on the data volume
// (updater_boot_file_backup.cpp), which also puts back, before the install,
// what a killed run's kept backup holds and this run does not install.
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
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "updater.h"
#include "updater_boot_files.h"
#include "updater_file.h"
#include "updater_move.h"
#include "updater_place.h"
#include "updater_retry.h"
#include "vlibc_raii.h"

const UPDT_PART_PATCH rgBootPartPatch[3] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

UPDT_PART_PATCH grgEmmcPartPatch[32];
int gEmmcPartPatchCount;

using updt_boot::BootPath;
using updt_boot::Buffer;
using updt_boot::FormatCommand;
using updt_boot::FormatPath;
using updt_boot::ImageHasOwnName;
using updt_boot::kBufBytes;
using updt_boot::kChecksumFile;
using updt_boot::Run;
using updt_boot::Saved;
using updt_boot::SavedPath;

// The helpers that the backup shares (updater_boot_files.h).

bool updt_boot::Run(const char *szCmd) { return system(szCmd) == 0; }

bool updt_boot::FormatPath(Buffer &path, const char *format, const char *a, const char *b, const char *c) {
    int len = snprintf(path, kBufBytes, format, a, b, c);
    return len >= 0 && static_cast<size_t>(len) < kBufBytes;
}

bool updt_boot::BootPath(Buffer &path, const char *szName) {
    return FormatPath(path, "%s/%s", UPDT_BOOT_MOUNT, szName);
}

bool updt_boot::ImageHasOwnName(const UPDT_PART_PATCH &row) { return strcmp(row.szFile, row.szPart) != 0; }

namespace {

constexpr const char *kStagingFile = "/tmp/checksum.zorv.tmp";
// A restored file is written under this name beside its own, then renamed.
constexpr const char *kRestoreSuffix = ".zorvrestore";

// 512 times the blocks allocated to the file, as the boot partition counts.
uint32_t AllocatedBytes(const struct stat &st) { return static_cast<uint32_t>(st.st_blocks * 512); }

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

// Does the saved copy of szName hold the same bytes as the regular file
// szTarget? False when either cannot be read as one.
bool SameBytes(const char *szName, const char *szTarget) {
    vlibc::Descriptor fa(updt_boot::OpenSavedCopy(szName));
    if (!fa.ok()) {
        syslog(LOG_ERR, "%s:%d fail to open the saved copy of [%s]: %m", __FILE_NAME__, __LINE__, szName);
        return false;
    }
    vlibc::Descriptor fb(updt::OpenRegular(szTarget, false));
    struct stat sa, sb;
    if (!fb.ok() || fstat(fa.get(), &sa) != 0 || fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    char ca[16384], cb[sizeof(ca)];
    for (;;) {
        ssize_t na = read(fa.get(), ca, sizeof(ca));
        if (na < 0 || read(fb.get(), cb, static_cast<size_t>(na)) != na) return false;
        if (na == 0) return true;
        if (memcmp(ca, cb, static_cast<size_t>(na)) != 0) return false;
    }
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
// of room or fails leaves the target as it was, never cut. 0, or the errno
// of the step that failed, which tells a lack of room from other failures.
int CopyBack(const char *szName) {
    Buffer saved, target, temp;
    if (!SavedPath(saved, szName) || !BootPath(target, szName) ||
        !FormatPath(temp, "%s%s", target, kRestoreSuffix))
        return ENAMETOOLONG;
    vlibc::Descriptor from(updt_boot::OpenSavedCopy(szName));
    struct stat st;
    int error = 0;
    if (!from.ok() || fstat(from.get(), &st) != 0) {
        error = errno;
    } else {
        vlibc::Descriptor to(updt::CreateFresh(temp));
        if (!to.ok() || fchmod(to.get(), st.st_mode & 0777) != 0 || !CopyBytes(from.get(), to.get()) ||
            !updt::SyncOpen(to.get()))
            error = errno;
        if (to.ok()) to.reset();
        if (error == 0 && rename(temp, target) != 0) error = errno;
        if (error == 0) return 0;
    }
    if (error == 0) error = EIO;  // a failure that set no errno
    errno = error;
    syslog(LOG_ERR, "%s:%d fail to copy [%s] back as [%s]: %m", __FILE_NAME__, __LINE__, saved, target);
    unlink(temp);
    return error;
}

// One boot file the restore answers for: written by the install (or
// possibly so), what the backup tells of it (not asked yet: nothing known),
// and whether its last put-back failed for lack of room.
struct RestoreItem {
    const char *szName;
    bool blWritten;
    Saved saved = Saved::kUnknown;
    bool blDone = false;
    bool blNoRoom = false;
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
        items[n++] = {row.szPart, !ImageHasOwnName(row)};
        if (ImageHasOwnName(row)) items[n++] = {row.szFile, true};
    }
    items[n++] = {kChecksumFile, true};
    return n;
}

// The files of the rows that the kept backup of a killed run lists and
// this run does not install: the killed run may have written them. Without
// a saved copy nothing was there before it, so one there now is its own.
int UnwrittenItems(const UPDT_PART_PATCH *rgPatch, int count, RestoreItem *items) {
    auto item = [](const char *szName) {
        Buffer target;
        struct stat st;
        return RestoreItem{szName, BootPath(target, szName) && lstat(target, &st) == 0};
    };
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const UPDT_PART_PATCH &row = rgPatch[i];
        if (row.fNeedUpdate == 1 || !updt_boot::KeptBackupLists(row.szPart)) continue;
        items[n++] = item(row.szPart);
        if (ImageHasOwnName(row)) items[n++] = item(row.szFile);
    }
    return n;
}

// Where the complete backup holds no copy, nothing was there before the
// run: the file goes when the install wrote it, and one that is not there
// is as it was. Where it cannot be told (the backup cannot be read now),
// nothing is removed and the file is not restored yet. A file that still
// holds what was saved (one the install never reached, or never writes, as
// "rd.gz") is left alone, so a power cut never spoils a file the run never
// changed.
void RemoveWhatTheInstallAdded(RestoreItem &item) {
    syslog(LOG_ERR, "%s:%d Restoring [%s]", __FILE_NAME__, __LINE__, item.szName);
    Buffer target, temp;
    if (!BootPath(target, item.szName)) return;
    // What a restore killed in its copy left takes room.
    if (FormatPath(temp, "%s%s", target, kRestoreSuffix)) unlink(temp);
    item.saved = updt_boot::SavedCopyOf(item.szName);
    if (item.saved == Saved::kUnknown) {
        syslog(LOG_ERR, "%s:%d the backup cannot tell whether [%s] was there before the run", __FILE_NAME__,
               __LINE__, item.szName);
        return;
    }
    if (item.saved == Saved::kCopy) {
        item.blDone = SameBytes(item.szName, target);
        if (item.blDone)
            syslog(LOG_ERR, "%s:%d File [%s] holds what was saved, it is kept", __FILE_NAME__, __LINE__, target);
        return;
    }
    if (!item.blWritten) {
        item.blDone = true;
        return;
    }
    const int rc = unlink(target);
    if (rc != 0 && errno == ENOENT) {
        syslog(LOG_ERR, "%s:%d File [%s] is not there, as before the run", __FILE_NAME__, __LINE__, target);
        item.blDone = true;
        return;
    }
    syslog(LOG_ERR, "%s:%d Removing file [%s], result[%d]", __FILE_NAME__, __LINE__, target, rc);
    item.blDone = rc == 0;
}

void PutBack(RestoreItem &item) {
    Buffer saved, target;
    if (item.blDone || item.saved != Saved::kCopy || !SavedPath(saved, item.szName) ||
        !BootPath(target, item.szName))
        return;
    const int error = CopyBack(item.szName);
    item.blDone = error == 0;
    item.blNoRoom = error == ENOSPC || error == EDQUOT;
    syslog(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", __FILE_NAME__, __LINE__, saved, target,
           item.blDone ? 0 : -1);
}

// Is the newer version at szTarget what keeps the saved copy of szName
// out: does the copy lack the room beside it (its blocks, or an inode), and
// fit once it is gone? Counted in the partition's blocks; the updater runs
// as root, whom the reserved blocks serve. A failure that room does not
// explain is no reason to remove anything.
bool RemovalMakesRoom(const char *szName, const char *szTarget) {
    vlibc::Descriptor saved(updt_boot::OpenSavedCopy(szName));
    struct stat copy, newer;
    struct statvfs fs;
    if (!saved.ok() || fstat(saved.get(), &copy) != 0 || statvfs(UPDT_BOOT_MOUNT, &fs) != 0 || fs.f_frsize == 0)
        return false;
    const uint64_t block = fs.f_frsize;
    const uint64_t needed = (static_cast<uint64_t>(copy.st_size) + block - 1) / block * block;
    const uint64_t freed = lstat(szTarget, &newer) == 0 && S_ISREG(newer.st_mode) && newer.st_nlink == 1
                               ? static_cast<uint64_t>(newer.st_blocks) * 512
                               : 0;
    const uint64_t room = static_cast<uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * block;
    // A file system that counts no inodes (f_files 0) never runs out of them.
    const bool noInode = fs.f_files != 0 && fs.f_ffree == 0;
    return (room < needed || noInode) && room + freed >= needed;
}

// With the install's files in the way, the partition may lack the room for
// a saved file beside its newer version. The saved set fitted before the
// run: the newer version of a file whose put-back ran out of room goes,
// but only where its saved one then fits in the room, and that one is put
// back at once; what the removals freed may then hold the others. A
// put-back that fails for any other reason removes nothing, and one that
// fails after its removal ends the clearing: the partition never ends with
// less than it must.
void ClearTheWay(RestoreItem *items, int n) {
    bool blFreed = false;
    for (int i = 0; i < n; ++i) {
        RestoreItem &item = items[i];
        Buffer target;
        if (item.blDone || !item.blNoRoom || !BootPath(target, item.szName) || !RemovalMakesRoom(item.szName, target))
            continue;
        int rc = unlink(target) == 0 || errno == ENOENT ? 0 : -1;
        syslog(LOG_ERR, "%s:%d Removing file [%s] for room, result[%d]", __FILE_NAME__, __LINE__, target, rc);
        PutBack(item);
        if (!item.blDone) return;
        blFreed = true;
    }
    for (int i = 0; blFreed && i < n; ++i)
        if (items[i].blNoRoom) PutBack(items[i]);
}

// Flushes the whole boot partition to its disk. Only the updater writes
// there, so this waits for no one else's data; and it takes along, besides
// the restore's removals and renames, what the install wrote into a file
// that the restore keeps because it holds the saved bytes again, which no
// sync of the restore's own files would.
bool SyncBootPartition() { return updt::SyncFileSystem(UPDT_BOOT_MOUNT); }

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

extern "C" int ZORVBootDoPatch(const UPDT_PART_PATCH *rgPatch, int count, int blSmallUpdate) {
    if (rgPatch == nullptr) return -1;
    UPDT_SYS_INFO sys = {};
    UPDT_PATCH_INFO patch = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get sys (/) info", __FILE_NAME__, __LINE__);
        return err != 0 ? err : -1;
    }
    if (UPDTGetPatchInfo(".", &patch, &err) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get patch (%s) info", __FILE_NAME__, __LINE__, gszPatchDir);
        return err != 0 ? err : -1;
    }
    if (blSmallUpdate) {
        updt::ClearName(kStagingFile);  // a file that is not there is no failure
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

namespace {

// One pass over the items not yet restored. What the install added goes
// first, the partial file with it: a file added where nothing was saved
// that is still there goes (again), and one whose backup could not be read
// is asked again. Then every saved one is put back, the newer versions
// going first only for lack of room.
void RestorePass(RestoreItem *items, int n) {
    for (int i = 0; i < n; ++i)
        if (!items[i].blDone && items[i].saved != Saved::kCopy) RemoveWhatTheInstallAdded(items[i]);
    bool blShortOfRoom = false;
    for (int i = 0; i < n; ++i) {
        PutBack(items[i]);
        blShortOfRoom |= !items[i].blDone && items[i].blNoRoom;
    }
    if (blShortOfRoom) ClearTheWay(items, n);
}

// Puts the items back as they were saved, removing what was added where
// nothing was saved; true when every one holds what it held before, on
// disk.
bool RestoreFiles(RestoreItem *items, int n) {
    const bool restored = updt::Retried("restoring the boot files", [&] {
        RestorePass(items, n);
        bool all = SyncBootPartition();
        for (int i = 0; i < n; ++i) all = all && items[i].blDone;
        return all;
    });
    for (int i = 0; i < n; ++i) {
        if (items[i].blDone) continue;
        syslog(LOG_ERR, "%s:%d Restore [%s] fail, remove it from zorvboot", __FILE_NAME__, __LINE__, items[i].szName);
    }
    return restored;
}

}  // namespace

extern "C" int ZORVBootRestorePatch(const UPDT_PART_PATCH *rgPatch, int count) {
    if (rgPatch == nullptr || count < 0 || count > 32) return -1;
    RestoreItem items[4 * 32 + 1];
    int n = RestoreItems(rgPatch, count, items);
    // What the put-back before the install left undone, should it have
    // failed, goes back too: the backup is released only with the box whole.
    n += UnwrittenItems(rgPatch, count, items + n);
    const bool restored = RestoreFiles(items, n);
    // A restore that could not be made keeps the complete backup for a retry.
    ZORVBootReleaseBackup(!restored);
    if (!restored) UPDTNoteBoxNotWhole("the boot files");
    return restored ? 0 : -1;
}

extern "C" int ZORVBootPutBackUnwritten(const UPDT_PART_PATCH *rgPatch, int count) {
    if (rgPatch == nullptr || count < 0 || count > 32) return -1;
    RestoreItem items[2 * 32];
    const int n = UnwrittenItems(rgPatch, count, items);
    if (n == 0) return 0;
    for (int i = 0; i < n; ++i)
        syslog(LOG_ERR, "%s:%d [%s], which this run does not install, is put back from the kept backup",
               __FILE_NAME__, __LINE__, items[i].szName);
    return RestoreFiles(items, n) ? 0 : -1;
}
