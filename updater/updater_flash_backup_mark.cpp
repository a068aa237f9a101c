// The mark that tells a complete flash backup. It is written, synced with
// "b@ckup", after the last saved image is synced, and holds the token of the
// run's record and the FIS directory as the run read it before its write
// step. A run killed while it wrote the flash leaves it beside its images:
// the retry of the same update on the same box keeps that backup, restores
// from it and plans from its directory, never saving the half-written
// partitions over it. A backup without the mark was cut short before
// anything was written, and one whose token the record does not hold for the
// retry describes another box: both are made afresh.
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
#include "updater_kept_backup.h"
#include "updater_mtd.h"

using updt_mtd::Fd;

namespace {

constexpr const char *kCompleteMark = ".complete";
// The entries of a directory in one 64 KiB erase block.
constexpr size_t kMaxEntries = 256;

// What the mark holds before the directory's entries.
struct UPDT_FLASH_MARK {
    char szMagic[8];
    uint64_t ullToken;
};
static_assert(sizeof(UPDT_FLASH_MARK) == 16, "the flash mark's head is 16 bytes");
constexpr char kMarkMagic[8] = {'Z', 'U', 'F', 'L', 'A', 'S', 'H', '1'};

bool gblKept = false;

// The backup in use, never another user's directory, which could have its
// images swapped, nor one reached through a link.
Fd OpenOwnBackupDir() {
    updt::OwnDir &backup = updt_mtd::Backup();
    return Fd(backup.ok() ? fcntl(backup.fd(), F_DUPFD_CLOEXEC, 0) : -1);
}

// The saved image of the entry is there, whole: the partition's size.
bool ImageWhole(int dir, const FIS_ENTRY &entry) {
    std::string name = updt_mtd::FisName(entry);
    struct stat st;
    bool whole = !name.empty() && name.find('/') == std::string::npos &&
                 fstatat(dir, ("mtd_" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && updt::IsOwnFile(st) &&
                 static_cast<uint64_t>(st.st_size) == entry.size;
    if (!whole)
        syslog(LOG_ERR, "%s:%d the saved image of [%s] is not whole: the backup is not complete", __FILE_NAME__,
               __LINE__, name.c_str());
    return whole;
}

// The token and the directory the mark holds, read without following a
// link or waiting on a FIFO; false when there is no mark of the updater's
// own.
bool ReadMark(int dir, uint64_t &token, std::vector<FIS_ENTRY> &entries) {
    struct stat st = {};
    Fd fd(updt::OpenOwnFile(kCompleteMark, st, dir));
    if (!fd.ok() && errno == ENOENT) return false;
    size_t bytes = static_cast<size_t>(st.st_size);
    constexpr size_t kHead = sizeof(UPDT_FLASH_MARK);
    if (!fd.ok() || bytes <= kHead || (bytes - kHead) % sizeof(FIS_ENTRY) != 0 ||
        bytes - kHead > kMaxEntries * sizeof(FIS_ENTRY)) {
        syslog(LOG_ERR, "%s:%d [%s/%s] is no complete mark of the updater's own", __FILE_NAME__, __LINE__,
               updt_mtd::BackupDir().c_str(), kCompleteMark);
        return false;
    }
    UPDT_FLASH_MARK head;
    entries.resize((bytes - kHead) / sizeof(FIS_ENTRY));
    if (updt_mtd::ReadFull(fd.get(), &head, kHead) != static_cast<ssize_t>(kHead) ||
        memcmp(head.szMagic, kMarkMagic, sizeof(kMarkMagic)) != 0 ||
        updt_mtd::ReadFull(fd.get(), entries.data(), bytes - kHead) != static_cast<ssize_t>(bytes - kHead))
        return false;
    token = head.ullToken;
    return true;
}

// Both directories list the same partitions, in the same order.
bool SamePartitions(const std::vector<FIS_ENTRY> &saved, const FIS_ENTRY *rgFis, int count) {
    if (saved.size() != static_cast<size_t>(count)) return false;
    for (int i = 0; i < count; ++i)
        if (updt_mtd::FisName(saved[static_cast<size_t>(i)]) != updt_mtd::FisName(rgFis[i])) return false;
    return true;
}

}  // namespace

bool updt_mtd::ReadCompleteBackup(std::vector<FIS_ENTRY> &entries, uint64_t &token) {
    entries.clear();
    Fd dir(OpenOwnBackupDir());
    if (!dir.ok() || !ReadMark(dir.get(), token, entries)) {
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
    UPDT_FLASH_MARK head = {};
    memcpy(head.szMagic, kMarkMagic, sizeof(kMarkMagic));
    head.ullToken = updt_kept::Token();
    // Made afresh in the updater's own directory, never through a link.
    Fd dir(OpenOwnBackupDir());
    const std::string_view headBytes(reinterpret_cast<const char *>(&head), sizeof(head)),
        entries(reinterpret_cast<const char *>(rgFis), static_cast<size_t>(count) * sizeof(FIS_ENTRY));
    if (dir.ok() && updt::WriteSyncedFile(dir.get(), kCompleteMark, {headBytes, entries}, 0644, updt::Put::kAtTheName) ==
                        updt::OwnFile::kMade)
        return true;
    syslog(LOG_ERR, "%s(%d): fail to mark [%s] complete: %m", szFn, __LINE__, BackupDir().c_str());
    return false;
}

bool updt_mtd::KeptBackup() { return gblKept; }

bool updt_mtd::FlashMarkHolds(uint64_t token, const FIS_ENTRY *rgFis, int count) {
    std::vector<FIS_ENTRY> saved;
    uint64_t marked = 0;
    if (!updt_mtd::ReadCompleteBackup(saved, marked)) return false;
    if (marked != token) {
        syslog(LOG_ERR, "%s:%d the complete %s is not the one the record keeps", __FILE_NAME__, __LINE__,
               updt_mtd::BackupDir().c_str());
        return false;
    }
    if (!SamePartitions(saved, rgFis, count)) {
        syslog(LOG_ERR, "%s:%d the complete %s lists other partitions than the flash", __FILE_NAME__, __LINE__,
               updt_mtd::BackupDir().c_str());
        return false;
    }
    return true;
}

extern "C" FIS_ENTRY *UPDTKeepCompleteBackup(const FIS_ENTRY *rgFis, int count, int *pCount) {
    std::vector<FIS_ENTRY> saved;
    uint64_t token = 0;
    gblKept = false;
    // Only what the flash stage decided to keep, and only while the mark
    // still matches the flash as the stage read it.
    if (rgFis == nullptr || pCount == nullptr || !updt_kept::Keeps(updt_kept::kFlash) ||
        !updt_mtd::FlashMarkHolds(updt_kept::Token(), rgFis, count) ||
        !updt_mtd::ReadCompleteBackup(saved, token))
        return nullptr;
    auto *copy = static_cast<FIS_ENTRY *>(malloc(saved.size() * sizeof(FIS_ENTRY)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, saved.data(), saved.size() * sizeof(FIS_ENTRY));
    // Taken into use: root-only from now on.
    if (!updt_mtd::Backup().RootOnly()) {
        free(copy);
        return nullptr;
    }
    *pCount = static_cast<int>(saved.size());
    gblKept = true;
    syslog(LOG_ERR, "%s:%d the complete %s of an earlier run is kept: it holds the flash as it was before that run",
           __FILE_NAME__, __LINE__, updt_mtd::BackupDir().c_str());
    return copy;
}

extern "C" int UPDTFlashBackupComplete(void) {
    std::vector<FIS_ENTRY> saved;
    uint64_t token = 0;
    return updt_mtd::ReadCompleteBackup(saved, token) ? 1 : 0;
}

extern "C" void UPDTReleaseFlashBackup(void) {
    gblKept = false;
    // The record stops offering it first; where it may still, the backup
    // stays whole for the run that keeps it.
    if (!updt_kept::Drop(updt_kept::kFlash)) {
        syslog(LOG_ERR, "%s:%d the record still lists %s: it is kept", __FILE_NAME__, __LINE__,
               updt_mtd::BackupDir().c_str());
        return;
    }
    Fd dir(OpenOwnBackupDir());
    if (!dir.ok()) return;
    if (unlinkat(dir.get(), kCompleteMark, 0) != 0) {
        if (errno != ENOENT)
            syslog(LOG_ERR, "%s:%d fail to remove [%s/%s]: %m", __FILE_NAME__, __LINE__, updt_mtd::BackupDir().c_str(),
                   kCompleteMark);
        return;
    }
    if (!updt::SyncOpen(dir.get()))
        syslog(LOG_ERR, "%s:%d fail to sync [%s]: %m", __FILE_NAME__, __LINE__, updt_mtd::BackupDir().c_str());
}
