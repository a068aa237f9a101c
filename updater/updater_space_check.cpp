// The analysis of an update run: the patch belongs to this system, is newer,
// fits the system partition once unpacked and leaves room on a data volume;
// in a network install also against the system on the disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"

namespace {

constexpr int kErrMountRoot = 5;
constexpr int kErrUnique = 12;
constexpr int kErrNoSpace = 16;

constexpr int64_t kSysPartitionReserveKB = 10240;
constexpr const char *kRaidSystemDevice = "/dev/md0";
constexpr const char *kSystemDisk = "/dev/sda";
constexpr uint64_t kResizeablePart3Start = 1333331;
constexpr uint64_t kResizeableSda1Sectors[] = {273042, 530082};
constexpr uint64_t kResizedSysPartitionKB = 361431;
constexpr int kDataVolumeRuleBuild = 7277;

constexpr const char *kSysPartitionMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

// Size of the system partition in KB; false when it cannot be measured.
bool RaidSystemPartitionKB(uint64_t *kb) {
    int fd = open(kRaidSystemDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d Failed to open [%s]", __FILE_NAME__, __LINE__, kRaidSystemDevice);
        return false;
    }
    uint64_t bytes = 0;
    bool ok = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    close(fd);
    if (!ok) {
        syslog(LOG_ERR, "%s:%d Failed to ioctl get size [BLKGETSIZE64]", __FILE_NAME__, __LINE__);
        return false;
    }
    *kb = bytes / 1024;
    return true;
}

bool DiskSystemPartitionKB(uint64_t *kb) {
    uint64_t start = 0;
    int id = 0;
    int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
    if (sectors < 0) {
        syslog(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda1) failed", __FILE_NAME__, __LINE__);
        return false;
    }
    uint64_t count = static_cast<uint64_t>(sectors);
    *kb = UPDTIsSysPartitionResizeable(count) ? kResizedSysPartitionKB : count / 2;
    return true;
}

// The data-volume rule: with internal volumes mounted, one of them must have
// more than twice the unpacked packages available.
bool DataVolumeHasRoom(const UPDT_PATCH_INFO *patch) {
    // The loader bounds the size, so the double fits.
    uint64_t neededKB = 2 * static_cast<uint64_t>(patch->llPackageExtractSize);
    int rule = UPDTDataVolumeRule("CheckPackageSize", neededKB);
    if (rule == 0) {
        char szMsg[256];
        snprintf(szMsg, sizeof(szMsg),
                 "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                 static_cast<double>(neededKB / 1024 + 1));
        UPDTSetExtraMessage(szMsg);
    }
    return rule == 1;
}

// The checks against the system on the disk, mounted on "/tmpRoot".
int CheckDiskSystem(int blNetInstall, const UPDT_PATCH_INFO *patch) {
    char szDev[32] = {};
    ZORVDiskSysDevicePathGet(szDev, sizeof(szDev));
    if (UPDTMountRoot(szDev) != 0) {
        syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", __FILE_NAME__, __LINE__, UPDT_ROOT_MOUNT);
        return kErrMountRoot;
    }
    UPDT_SYS_INFO disk = {};
    int err = 0;
    // A disk without a readable system has nothing to compare with.
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT, &disk, &err) != 0) return 0;
    if (UPDTCheckVersion(&disk, patch, blNetInstall, 1, &err) != 0) return err;
    return 0;
}

int Analyse(int blNetInstall, UPDT_PATCH_INFO *patch) {
    int err = 0;
    memset(patch, 0, sizeof(*patch));
    // Read from the working directory: the patch directory is never looked
    // up by its path again once entered.
    if (UPDTGetPatchInfo(".", patch, &err) != 0) return err;
    if (!UPDTCheckSysPartitionSize(patch->llExtractSize)) {
        UPDTSetExtraMessage(kSysPartitionMessage);
        return kErrNoSpace;
    }
    UPDT_SYS_INFO sys = {};
    if (UPDTGetSysInfo("/", &sys, &err) != 0) return err;
    if (UPDTCheckVersion(&sys, patch, blNetInstall, 0, &err) != 0) return err;
    if (strncasecmp(sys.szUnique, patch->szUnique, 128) != 0) {
        syslog(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", __FILE_NAME__, __LINE__, sys.szUnique,
               patch->szUnique);
        return kErrUnique;
    }
    if (sys.iBuildNumber <= kDataVolumeRuleBuild && !DataVolumeHasRoom(patch)) return kErrNoSpace;
    if (blNetInstall) return CheckDiskSystem(blNetInstall, patch);
    return 0;
}

}  // namespace

extern "C" int UPDTDataVolumeRule(const char *szCaller, uint64_t ullNeededKB) {
    VLIBC_LIST *list = VLIBCListAlloc(1024);
    int rule = -1;
    FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
    if (list != nullptr && ZORVFSPathEnum(&filter, &list) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n", __FILE_NAME__, __LINE__,
               VLIBCErrorGet());
    } else if (list != nullptr) {
        int external = 0;
        bool internalSeen = false, met = false;
        for (int i = 0; i < list->nItem && !met; ++i) {
            const char *path = VLIBCListGet(list, i);
            VOLUME_PATH_INFO info = {};
            // Paths that do not parse, and other kinds of volume, are external.
            if (ZORVVolumePathParse(path, &info) != 1 || info.volType != VOLUME_PATH_TYPE_VOLUME) {
                ++external;
                continue;
            }
            internalSeen = true;
            met = ullNeededKB < ZORVFSGetFSAvailSize(path) / 1024;
        }
        if (internalSeen)
            syslog(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", __FILE_NAME__,
                   __LINE__, szCaller, list->nItem, external);
        rule = met || !internalSeen ? 1 : 0;
    }
    VLIBCListFree(list);
    syslog(LOG_ERR, "%s:%d %s, err=%d", __FILE_NAME__, __LINE__, szCaller, rule == 1 ? 0 : -1);
    return rule;
}

extern "C" int CheckPackageSize(int blNetInstall, UPDT_PATCH_INFO *pPatch) {
    if (pPatch == nullptr) return 7;
    int result = Analyse(blNetInstall, pPatch);
    // Whatever happened, the disk's system partition is not left mounted.
    if (blNetInstall) UPDTUmount(UPDT_ROOT_MOUNT);
    return result;
}

extern "C" int UPDTCheckSysPartitionSize(int64_t llExtractSizeKB) {
    uint64_t sizeKB = 0;
    bool measured = VLIBCConfSupportRaid() ? RaidSystemPartitionKB(&sizeKB) : DiskSystemPartitionKB(&sizeKB);
    if (!measured) return 0;
    int64_t neededKB = 0;
    bool overflow = __builtin_add_overflow(llExtractSizeKB, kSysPartitionReserveKB, &neededKB);
    // The unpacked system plus the reserve must fit: extract + 10239 < size.
    if (!overflow && (neededKB <= 0 || static_cast<uint64_t>(neededKB) <= sizeKB)) return 1;
    syslog(LOG_ERR, "%s:%d System Partition is not sufficient. (%llu < %lld)", __FILE_NAME__, __LINE__,
           static_cast<unsigned long long>(sizeKB), static_cast<long long>(overflow ? INT64_MAX : neededKB));
    return 0;
}

extern "C" int UPDTIsSysPartitionResizeable(uint64_t ullSda1Sectors) {
    uint64_t start = 0;
    int id = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
        syslog(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda3) failed", __FILE_NAME__, __LINE__);
        return 0;
    }
    if (start <= kResizeablePart3Start) {
        syslog(LOG_ERR, "%s:%d System Partition is not resizeable. (%llu)", __FILE_NAME__, __LINE__,
               static_cast<unsigned long long>(start));
        return 0;
    }
    for (uint64_t sectors : kResizeableSda1Sectors)
        if (ullSda1Sectors == sectors) return 1;
    return 0;
}
