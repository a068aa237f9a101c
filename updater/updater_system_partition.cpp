// The system partition mounted on "/tmpRoot" for one step of the run.
#include "updater_system_partition.h"

#include <string.h>
#include <syslog.h>

#include "updater.h"

namespace updt {

bool RootMountedFrom(const char *szDevice) {
    FS_INFO *info = nullptr;
    // True only when the device recorded for the mount point equals szDevice exactly.
    bool mounted = FSInfoGet(UPDT_ROOT_MOUNT, &info) > 0 && info != nullptr && strcmp(info->szDevice, szDevice) == 0;
    FSInfoFree(info);
    return mounted;
}

SystemPartitionMount::SystemPartitionMount(Unmount when) {
    char device[32] = {};
    ZORVDiskSysDevicePathGet(device, sizeof(device));
    // Only kIfMountedHere checks for an existing mount and reuses it. With kAlways the constructor
    // mounts, and unmount_ is set even when mounting failed.
    const bool there = when == Unmount::kIfMountedHere && RootMountedFrom(device);
    ok_ = there || UPDTMountRoot(device) == 0;
    if (!ok_) syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", __FILE_NAME__, __LINE__, UPDT_ROOT_MOUNT);
    unmount_ = when == Unmount::kAlways || (ok_ && !there);
}

SystemPartitionMount::~SystemPartitionMount() {
    if (unmount_) UPDTUmount(UPDT_ROOT_MOUNT);
}

}  // namespace updt
