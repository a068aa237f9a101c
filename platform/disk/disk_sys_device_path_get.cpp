// The block device that holds the system partition.
#include <stdio.h>
#include <syslog.h>

#include "zorv.h"

extern "C" int ZORVDiskSysDevicePathGet(char *szDevPath, int cbDevPath) {
    int raid = VLIBCConfSupportRaid();
    // A negative size would let snprintf write past the buffer.
    if (szDevPath == nullptr || cbDevPath <= 0) {
        syslog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero",
               "disk/disk_sys_device_path_get", __LINE__);
        return -1;
    }
    if (raid)
        snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s", "/dev/md0");
    else
        snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s/%sa1", "/dev", "sd");
    return 0;
}
