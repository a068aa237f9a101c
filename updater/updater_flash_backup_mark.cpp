// The mark that tells a complete flash backup. It is written, synced with
// "b@ckup", after the last saved image is synced, and holds the FIS
// directory as the run read it before its write step. A run killed while it
// wrote the flash leaves it beside its images: the next run keeps that
// backup, restores from it and plans from its directory, never saving the
// half-written partitions over it. A backup without the mark was cut short
// before anything was written and is made afresh.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater_file.h"
#include "updater_mtd.h"

using updt_mtd::Fd;

namespace {

constexpr const char *kCompleteMark = ".complete";
// The entries of a directory in one 64 KiB erase block.
constexpr size_t kMaxEntries = 256;

bool gblKept = false;

// "b@ckup" as a directory of the updater's own, opened without following a
// link: another user's directory could have its images swapped.
Fd OpenOwnBackupDir() {
    Fd dir(open(updt_mtd::BackupDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir.ok() && (fstat(dir.get(), &st) != 0 || st.st_uid != geteuid())) return Fd();
    return dir;
}

// The updater's own regular file of one name in the directory.
bool OwnRegular(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1; }

// The saved image of the entry is there, whole: the partition's size.
bool ImageWhole(int dir, const FIS_ENTRY &entry) {
    std::string name = updt_mtd::FisName(entry);
    struct stat st;
    bool whole = !name.empty() && name.find('/') == std::string::npos &&
                 fstatat(dir, ("mtd_" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && OwnRegular(st) &&
                 static_cast<uint64_t>(st.st_size) == entry.size;
    if (!whole)
        syslog(LOG_ERR, "%s:%d the saved image of [%s] is not whole: the backup is not complete", __FILE_NAME__,
               __LINE__, name.c_str());
    return whole;
}

// The directory the mark holds, read without following a link or waiting
// on a FIFO; false when there is no mark of the updater's own.
bool ReadMark(int dir, std::vector<FIS_ENTRY> &entries) {
    struct stat st;
    if (fstatat(dir, kCompleteMark, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Opening a device can act on it.
    const bool regular = S_ISREG(st.st_mode);
    Fd fd(regular ? openat(dir, kCompleteMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1);
    if (regular && (!fd.ok() || fstat(fd.get(), &st) != 0)) return false;
    size_t bytes = static_cast<size_t>(st.st_size);
    if (!OwnRegular(st) || bytes == 0 || bytes % sizeof(FIS_ENTRY) != 0 || bytes > kMaxEntries * sizeof(FIS_ENTRY)) {
        syslog(LOG_ERR, "%s:%d [%s/%s] is no complete mark of the updater's own", __FILE_NAME__, __LINE__,
               updt_mtd::BackupDir().c_str(), kCompleteMark);
        return false;
    }
    entries.resize(bytes / sizeof(FIS_ENTRY));
    return updt_mtd::ReadFull(fd.get(), entries.data(), bytes) == static_cast<ssize_t>(bytes);
}

// Both directories list the same partitions, in the same order.
bool SamePartitions(const std::vector<FIS_ENTRY> &saved, const FIS_ENTRY *rgFis, int count) {
    if (saved.size() != static_cast<size_t>(count)) return false;
    for (int i = 0; i < count; ++i)
        if (updt_mtd::FisName(saved[static_cast<size_t>(i)]) != updt_mtd::FisName(rgFis[i])) return false;
    return true;
}

}  // namespace

bool updt_mtd::ReadCompleteBackup(std::vector<FIS_ENTRY> &entries) {
    entries.clear();
    Fd dir(OpenOwnBackupDir());
    if (!dir.ok() || !ReadMark(dir.get(), entries)) {
        entries.clear();
        return false;
    }
    for (const FIS_ENTRY &entry : entries) {
        if (!ImageWhole(dir.get(), entry)) {
            entries.clear();
            return false;
        }
    }
    return true;
}

bool updt_mtd::WriteCompleteMark(const char *szFn, const FIS_ENTRY *rgFis, int count) {
    // Made afresh in the updater's own directory, never through a link.
    Fd dir(OpenOwnBackupDir());
    bool cleared = dir.ok() && (unlinkat(dir.get(), kCompleteMark, 0) == 0 || errno == ENOENT);
    Fd fd(cleared ? openat(dir.get(), kCompleteMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1);
    bool ok = fd.ok() && updt::WriteFull(fd.get(), rgFis, static_cast<size_t>(count) * sizeof(FIS_ENTRY)) &&
              fsync(fd.get()) == 0;
    fd.reset();
    if (ok && fsync(dir.get()) == 0) return true;
    syslog(LOG_ERR, "%s(%d): fail to mark [%s] complete: %m", szFn, __LINE__, BackupDir().c_str());
    return false;
}

bool updt_mtd::KeptBackup() { return gblKept; }

extern "C" FIS_ENTRY *UPDTKeepCompleteBackup(const FIS_ENTRY *rgFis, int count, int *pCount) {
    std::vector<FIS_ENTRY> saved;
    gblKept = false;
    if (rgFis == nullptr || pCount == nullptr || !updt_mtd::ReadCompleteBackup(saved)) return nullptr;
    if (!SamePartitions(saved, rgFis, count)) {
        syslog(LOG_ERR, "%s:%d the complete %s lists other partitions than the flash: it is made afresh",
               __FILE_NAME__, __LINE__, updt_mtd::BackupDir().c_str());
        return nullptr;
    }
    auto *copy = static_cast<FIS_ENTRY *>(malloc(saved.size() * sizeof(FIS_ENTRY)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, saved.data(), saved.size() * sizeof(FIS_ENTRY));
    *pCount = static_cast<int>(saved.size());
    gblKept = true;
    syslog(LOG_ERR, "%s:%d the complete %s of an earlier run is kept: it holds the flash as it was before that run",
           __FILE_NAME__, __LINE__, updt_mtd::BackupDir().c_str());
    return copy;
}

extern "C" int UPDTFlashBackupComplete(void) {
    std::vector<FIS_ENTRY> saved;
    return updt_mtd::ReadCompleteBackup(saved) ? 1 : 0;
}

extern "C" void UPDTReleaseFlashBackup(void) {
    gblKept = false;
    Fd dir(OpenOwnBackupDir());
    if (!dir.ok()) return;
    if (unlinkat(dir.get(), kCompleteMark, 0) != 0) {
        if (errno != ENOENT)
            syslog(LOG_ERR, "%s:%d fail to remove [%s/%s]: %m", __FILE_NAME__, __LINE__, updt_mtd::BackupDir().c_str(),
                   kCompleteMark);
        return;
    }
    if (fsync(dir.get()) != 0)
        syslog(LOG_ERR, "%s:%d fail to sync [%s]: %m", __FILE_NAME__, __LINE__, updt_mtd::BackupDir().c_str());
}
