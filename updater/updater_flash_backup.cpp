// The flash backup and rollback: every partition of the FIS directory saved
// whole into "b@ckup" on the run's volume before anything is written, and
// after a failure what the write step changed put back (place and size,
// contents, FIS entry); from the complete backup that a killed run left,
// whatever of a partition certainly differs from it (one that cannot be read
// is left as it is), and before the write step that of each partition the
// run does not write. The backup lies where only the updater writes, so that
// it outlives the patch directory a new download replaces; it is built under
// a fresh name and takes its own once whole, and is used through the
// descriptor of the directory the run made or keeps.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater_move.h"
#include "updater_own_dir.h"
#include "updater_scratch_dir.h"
#include "updater_file.h"
#include "updater_kept_backup.h"
#include "updater_mtd.h"
#include "updater_retry.h"

using updt_mtd::Fd;

namespace {

constexpr const char *kBackupDir = "b@ckup";
constexpr size_t kCompareChunk = 0x4000;

// The backup in use; see updt_mtd::Backup.
updt::OwnDir gBackup;
// The backup being built, until it is whole and takes its name.
updt::ScratchDir gBuild;

std::string ImageName(const FIS_ENTRY &entry) { return "mtd_" + updt_mtd::FisName(entry); }

// The saved image of `entry`, opened for reading through the backup in use;
// only a regular file, never through a link.
Fd OpenImage(const FIS_ENTRY &entry) {
    updt::OwnDir &backup = updt_mtd::Backup();
    const std::string name = ImageName(entry);
    if (!backup.ok() || name.find('/') != std::string::npos) return Fd();
    return Fd(updt::OpenRegular(name.c_str(), false, backup.fd()));
}

// Does the device hold the saved image of `entry`, its bytes and nothing
// more? Compared as the write step compares a written image, with what
// differs logged under szFn.
bool HoldsImage(const char *szFn, const FIS_ENTRY &entry, const char *szDevice) {
    const std::string logged = updt_mtd::SavedImage(entry);
    Fd image(OpenImage(entry));
    if (!image.ok()) {
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, szFn, logged.c_str(), errno,
               strerror(errno));
        return false;
    }
    return updt_mtd::CompareOpenWithDevice(szFn, image.get(), logged.c_str(), szDevice, entry.size, kCompareChunk,
                                           nullptr) == 0;
}

// The saved image must be the whole partition, byte for byte, and on disk
// before the write step starts: a power cut must find a complete backup.
bool SavedWhole(const char *szFn, const FIS_ENTRY &entry, const char *szDevice) {
    const std::string logged = updt_mtd::SavedImage(entry);
    Fd image(OpenImage(entry));
    struct stat st;
    if (!image.ok() || fstat(image.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != entry.size) {
        syslog(LOG_ERR, "%s(%d): the backup [%s] does not hold the %u bytes of [%s]", szFn, __LINE__, logged.c_str(),
               entry.size, szDevice);
        return false;
    }
    if (entry.size != 0 && !HoldsImage(szFn, entry, szDevice)) return false;
    if (!updt::SyncOpen(image.get())) {
        syslog(LOG_ERR, "%s(%d): fail to sync [%s]: %m", szFn, __LINE__, logged.c_str());
        return false;
    }
    return true;
}

// A fresh backup is built in a scratch directory beside the backup's name;
// what stands at that name stays until the fresh one is whole.
bool MakeFreshBackup() {
    gBackup.Close();
    gBuild.Remove();
    gBuild = updt::ScratchDir::Make(updt_mtd::BackupDir().c_str(), ".zorvpart");
    return gBuild.ok();
}

// The whole backup, on disk, takes its name; the directory that names it is
// synced after.
bool PutBuildInPlace(const char *szFn) {
    const std::string name = updt_mtd::BackupDir();
    if (!gBuild.dir().Sync() || !gBuild.PutAt(name.c_str()) || !updt::SyncDirectory(updt_kept::FlashDir())) {
        syslog(LOG_ERR, "%s(%d): fail to put the backup in place as [%s]", szFn, __LINE__, name.c_str());
        return false;
    }
    gBackup = std::move(gBuild.dir());
    gBuild = updt::ScratchDir();
    return true;
}

}  // namespace

std::string updt_mtd::CommandLine(const char *szFormat, ...) {
    char szCmd[512];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szCmd, sizeof(szCmd), szFormat, args);
    va_end(args);
    return szCmd;
}

// A kept backup lies where the run that made it put it.
std::string updt_mtd::BackupDir() { return updt_kept::FlashDir() + "/" + kBackupDir; }

std::string updt_mtd::SavedImage(const FIS_ENTRY &entry) { return BackupDir() + "/" + ImageName(entry); }

updt::OwnDir &updt_mtd::Backup() {
    if (gBuild.ok()) return gBuild.dir();
    // One held for another place (before the flash stage decided which
    // backup it keeps) is not this one.
    if (!gBackup.ok() || gBackup.path() != BackupDir()) gBackup = updt::OwnDir::Find(updt_kept::FlashDir(), kBackupDir);
    return gBackup;
}

bool updt_mtd::RemoveBackup() { return !Backup().ok() || gBackup.Remove(); }

bool updt_mtd::Run(const std::string &cmd, const char *szPath, const std::string &a1, const std::string &a2,
                   const std::string &a3, const std::string &a4) {
    int rc = VLIBCProcExec(szPath, a1.c_str(), a2.c_str(), a3.empty() ? nullptr : a3.c_str(),
                           a3.empty() || a4.empty() ? nullptr : a4.c_str());
    if (rc == 0) return true;
    syslog(LOG_ERR, "%s:%d failed to execute cmd=[%s], ret = %d", __FILE_NAME__, __LINE__, cmd.c_str(), rc);
    return false;
}

bool updt_mtd::ErasePartition(const char *szFn, const char *szDevice) {
    if (ZORVMTDUnlock(szDevice) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", szFn, szDevice);
        return false;
    }
    syslog(LOG_ERR, "%s:%d(%s) ZORVMTDErasePartition(%s)...", __FILE_NAME__, __LINE__, szFn, szDevice);
    if (ZORVMTDErasePartition(szDevice) != 0) {
        syslog(LOG_ERR, "%s: ZORVMTDErasePartition() fail", szFn);
        return false;
    }
    return true;
}

int updt_mtd::BackupPartitions(const char *szFn, const FIS_ENTRY *rgFis, int count,
                               const std::function<const char *(int)> &deviceOf) {
    const std::string dir = updt_kept::FlashDir();
    std::string cmd =
        CommandLine("/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", dir.c_str(), kBackupDir, dir.c_str(), kBackupDir);
    syslog(LOG_ERR, "szCmd=[%s]", cmd.c_str());
    if (!MakeFreshBackup()) return -1;
    // A backup cut short is of the flash as it still is: it goes.
    auto fail = [] {
        gBuild.Remove();
        gBuild = updt::ScratchDir();
        return -1;
    };

    for (int i = 0; i < count; ++i) {
        const char *szDevice = deviceOf(i);
        if (szDevice == nullptr) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", szFn, __LINE__);
            return fail();
        }
        cmd = CommandLine("/bin/dd if=\"%s\" of=\"%s/%s/mtd_%s\" bs=16384", szDevice, dir.c_str(), kBackupDir,
                          FisName(rgFis[i]).c_str());
        syslog(LOG_ERR, "%s(%d): command=[%s]", szFn, __LINE__, cmd.c_str());
        // dd writes into the directory the run holds, through its descriptor.
        if (!Run(cmd, "/bin/dd", std::string("if=") + szDevice, "of=" + gBuild.ForChild(ImageName(rgFis[i])),
                 "bs=16384") ||
            !SavedWhole(szFn, rgFis[i], szDevice))
            return fail();
        UPDTSetProgress('P', 30 + 5 * i);
    }
    return PutBuildInPlace(szFn) ? 0 : fail();
}

extern "C" int UPDTBackupOldPartition(const FIS_ENTRY *rgFis, int count) {
    static const char *const kFn = "UPDTBackupOldPartition";
    if (rgFis == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    if (updt_mtd::KeptBackup()) {
        syslog(LOG_ERR, "%s(%d): the complete backup of an earlier run is kept", kFn, __LINE__);
        return 0;
    }
    // Whatever mark stands beside a backup that is not whole goes first.
    UPDTReleaseFlashBackup();
    int rc = updt_mtd::BackupPartitions(kFn, rgFis, count, [rgFis](int i) {
        return SzUPDTGetDeviceByName(updt_mtd::FisName(rgFis[i]).c_str());
    });
    if (rc != 0) return rc;
    // Only a backup that the record lists can serve the retry of a run
    // killed in its write step: without it, nothing is written.
    if (!updt_mtd::WriteCompleteMark(kFn, rgFis, count) || !updt_kept::Record(updt_kept::kFlash)) return -1;
    return 0;
}

namespace {

constexpr const char *kRollBack = "UPDTRollBack";
// A row's restore (`attempt`: 1 nothing to put back, 0 put back, -1 failed),
// tried again after a failure.
int Retried(const UPDT_PART_PATCH &row, const std::function<int()> &attempt) {
    return updt::Retried(std::string(kRollBack) + ": recovering [" + row.szPart + "]", attempt,
                         [](int rc) { return rc >= 0; });
}

// Erases the partition, writes its saved image back and reads it back.
bool RestoreContents(const char *szDevice, const FIS_ENTRY &old) {
    if (!updt_mtd::Backup().ok()) {
        syslog(LOG_ERR, "%s(%d): there is no backup [%s] of the updater's own", kRollBack, __LINE__,
               updt_mtd::BackupDir().c_str());
        return false;
    }
    if (!updt_mtd::ErasePartition(kRollBack, szDevice)) return false;
    std::string image = updt_mtd::SavedImage(old);
    std::string cmd = updt_mtd::CommandLine("/bin/dd if=\"%s\" of=\"%s\" bs=131072", image.c_str(), szDevice);
    syslog(LOG_ERR, "%s(%d): command=[%s]", kRollBack, __LINE__, cmd.c_str());
    // Read through the directory the run holds, not through its name.
    if (!updt_mtd::Run(cmd, "/bin/dd", "if=" + updt_mtd::Backup().ForChild(ImageName(old)),
                       std::string("of=") + szDevice, "bs=131072"))
        return false;
    return old.size == 0 || HoldsImage(kRollBack, old, szDevice);
}

// The row's device, its window moved back to the old place first, whatever
// changed: the contents are put back through it, and a request that
// changes nothing costs nothing. nullptr on a failure, logged.
const char *DeviceAtOldWindow(const UPDT_PART_PATCH &row, const FIS_ENTRY &old) {
    const char *szDevice = SzUPDTGetDeviceByName(row.szPart);
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", kRollBack, __LINE__);
        return nullptr;
    }
    if (ZORVMTDModifyPartitionSize(szDevice, old.flash_base, old.size) != 0) {
        syslog(LOG_ERR, "%s: ZORVMTDModifyPartitionSize() fail", kRollBack);
        return nullptr;
    }
    return szDevice;
}

// What a row's restore has put back and verified so far: a retry after a
// failure redoes only the rest, so that a failed entry rewrite does not cost
// the partition another erase and write, nor the time under a power cut
// that goes with them.
struct RowRestored {
    bool contents = false;  // hold the saved image, compared or written and read back
    bool entry = false;     // lists the old place, size and data length
    bool restored = false;  // something of the row was put back
};

// Puts the contents back unless they are back already, then the entry.
// Back at its old place, the partition gets its old entry even when its
// contents failed: the directory then describes the old layout.
bool RestoreParts(const char *szDevice, const FIS_ENTRY &old, bool contents, bool entry, RowRestored &done) {
    if (contents && !done.contents) {
        done.contents = RestoreContents(szDevice, old);
        done.restored = done.restored || done.contents;
    }
    if (entry && !done.entry) {
        done.entry = updt_mtd::RewriteFisEntry(kRollBack, old, old.flash_base, old.size, old.data_length);
        done.restored = done.restored || done.entry;
    }
    return (!contents || done.contents) && (!entry || done.entry);
}

// Puts back what the write step changed of row j: its old place and size,
// then its contents, then its entry. 1 when it had nothing to put back, 0
// when it was restored, -1 when any part of it failed.
int RestoreRow(int j, const UPDT_PART_PATCH &row, const FIS_ENTRY *rgFisOld, int count, RowRestored &done) {
    const updt_mtd::FlashChanges &changes = updt_mtd::WriteChanges();
    const bool window = changes.windows.test(static_cast<size_t>(j));
    const bool entry = changes.entries.test(static_cast<size_t>(j));
    if (!window && !entry && changes.ranges.empty()) return 1;
    int idx = GetIdxByName(row.szPart, rgFisOld, count);
    if (idx < 0) {
        syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kRollBack, __LINE__, j, row.szPart);
        return -1;
    }
    const FIS_ENTRY &old = rgFisOld[idx];
    // Flash erased under another partition's window counts as much as its own.
    const bool contents = changes.Touches(old.flash_base, old.size);
    if (!window && !entry && !contents) return 1;
    const char *szDevice = DeviceAtOldWindow(row, old);
    if (szDevice == nullptr) return -1;
    return RestoreParts(szDevice, old, contents, entry, done) ? 0 : -1;
}

// What the partition, seen through its old window, holds against its saved
// image: only bytes read from both and found unequal make a difference. A
// read that fails, or ends short, of either side tells nothing, and neither
// does an image that is not the partition's size.
enum class Held { kSaved, kOther, kUnknown };

Held CompareWithSaved(const char *szDevice, const FIS_ENTRY &old) {
    const std::string logged = updt_mtd::SavedImage(old);
    auto unknown = [&](const char *what, const std::string &path, const char *otherwise = "it ends short") {
        const std::string why = errno != 0 ? strerror(errno) : otherwise;
        syslog(LOG_ERR, "%s(%d): cannot compare [%s] with [%s]: %s [%s]: %s", kRollBack, __LINE__, szDevice,
               logged.c_str(), what, path.c_str(), why.c_str());
        return Held::kUnknown;
    };
    errno = 0;
    Fd image(OpenImage(old));
    if (!image.ok()) return unknown("open", logged, "no image of the updater's own");
    Fd device(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!device.ok()) return unknown("open", szDevice);
    std::vector<char> saved(kCompareChunk), found(kCompareChunk);
    for (uint64_t left = old.size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCompareChunk));
        const ssize_t want = static_cast<ssize_t>(n);
        errno = 0;
        if (updt_mtd::ReadFull(image.get(), saved.data(), n) != want) return unknown("read", logged);
        if (updt_mtd::ReadFull(device.get(), found.data(), n) != want) return unknown("read", szDevice);
        if (memcmp(saved.data(), found.data(), n) != 0) return Held::kOther;
        left -= n;
    }
    // An image longer than the partition is no image of it.
    char more;
    errno = 0;
    ssize_t extra = read(image.get(), &more, 1);
    if (extra > 0) return unknown("read", logged, "longer than the partition");
    return extra == 0 ? Held::kSaved : unknown("read", logged);
}

// The entry named like `old` in the directory as the flash holds it now
// lists the old place, size and data length.
bool EntryAsSaved(const std::vector<FIS_ENTRY> &now, const FIS_ENTRY &old) {
    for (const FIS_ENTRY &e : now)
        if (updt_mtd::FisName(e) == updt_mtd::FisName(old))
            return e.flash_base == old.flash_base && e.size == old.size && e.data_length == old.data_length;
    return false;
}

// The directory as the flash holds it now; empty when it cannot be read,
// and then every entry is rewritten.
std::vector<FIS_ENTRY> DirectoryNow() {
    std::vector<FIS_ENTRY> now;
    updt_mtd::ReadFisDirectory(now);
    return now;
}

// From a kept backup: the run killed in its write step may have changed any
// partition of the list in ways this run knows nothing of. Each is put back
// at its old place, then whatever of it differs from the backup, its
// contents or its entry, is restored; what holds its saved bytes is left
// alone. Contents that cannot be compared (a read error) are left alone
// too, and the row fails: erased for a read error, a partition that nobody
// wrote, the bootloader above all, would be risked for nothing, and the
// backup kept serves the next run. 1 when nothing differed, 0 when
// restored, -1 on a failure.
int RestoreKeptRow(int j, const UPDT_PART_PATCH &row, const FIS_ENTRY *rgFisOld, int count,
                   const std::vector<FIS_ENTRY> &now, RowRestored &done) {
    int idx = GetIdxByName(row.szPart, rgFisOld, count);
    if (idx < 0 && row.fNeedUpdate != 1) return 1;  // not on the flash: nothing was written to it
    if (idx < 0) {
        syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kRollBack, __LINE__, j, row.szPart);
        return -1;
    }
    const FIS_ENTRY &old = rgFisOld[idx];
    const char *szDevice = DeviceAtOldWindow(row, old);
    if (szDevice == nullptr) return -1;
    const Held held = done.contents ? Held::kSaved : CompareWithSaved(szDevice, old);
    if (held == Held::kSaved) done.contents = true;
    if (!done.entry && EntryAsSaved(now, old)) done.entry = true;
    if (held == Held::kUnknown) {
        syslog(LOG_ERR, "%s(%d): cannot tell whether [%s] holds its saved image: it is left as it is", kRollBack,
               __LINE__, row.szPart);
        if (!done.entry) RestoreParts(szDevice, old, false, true, done);
        return -1;
    }
    if (held == Held::kSaved && done.entry) return done.restored ? 0 : 1;
    return RestoreParts(szDevice, old, true, true, done) ? 0 : -1;
}

}  // namespace

extern "C" int UPDTRollBack(const FIS_ENTRY *rgFisOld, int count) {
    if (rgFisOld == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", kRollBack, __LINE__);
        return -1;
    }
    if (gPartPatchCount <= 0) return 0;
    // Only what the write step began to change, or from a kept backup what
    // certainly differs from it, is put back: rewriting a partition it never
    // touched, the bootloader above all, would risk it for nothing. A row
    // that fails does not stop the others: each one restored is one
    // partition less to recover from the backup by hand.
    const bool kept = updt_mtd::KeptBackup();
    bool all = true;
    for (int j = 0; j < updt_mtd::PatchRows(); ++j) {
        const UPDT_PART_PATCH &row = grgPartPatch[j];
        RowRestored done;
        int rc = Retried(row, [&] {
            return kept ? RestoreKeptRow(j, row, rgFisOld, count, DirectoryNow(), done)
                        : RestoreRow(j, row, rgFisOld, count, done);
        });
        if (rc == 1) syslog(LOG_ERR, "%s: skip recoverying [%s]", kRollBack, row.szPart);
        if (rc < 0) all = false;
    }
    if (!all) UPDTNoteBoxNotWhole("the flash");
    return all ? 0 : -1;
}

bool updt_mtd::PutBackUnwritten(const FIS_ENTRY *rgFisOld, int count) {
    if (!KeptBackup() || rgFisOld == nullptr || count <= 0) return true;
    // The killed run may have left any partition of the list half-written;
    // what this run writes it rewrites whole, the rest only the backup can
    // make whole again before the record of it ends.
    bool all = true;
    for (int j = 0; j < PatchRows(); ++j) {
        const UPDT_PART_PATCH &row = grgPartPatch[j];
        // A patch image left unwritten already is what the partition holds
        // (the bootloader skipped by its checksum).
        struct stat st;
        if (row.fNeedUpdate == 1 || (row.szFile != nullptr && stat(row.szFile, &st) == 0)) continue;
        RowRestored done;
        int rc = Retried(row, [&] { return RestoreKeptRow(j, row, rgFisOld, count, DirectoryNow(), done); });
        if (rc == 0)
            syslog(LOG_ERR, "%s:%d [%s], which this run does not write, is put back from %s", __FILE_NAME__, __LINE__,
                   row.szPart, BackupDir().c_str());
        if (rc < 0) {
            syslog(LOG_ERR, "%s:%d fail to put back [%s] from %s", __FILE_NAME__, __LINE__, row.szPart,
                   BackupDir().c_str());
            all = false;
        }
    }
    return all;
}
