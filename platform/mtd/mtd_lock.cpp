// Locking and unlocking a whole partition's erase blocks.
#include <syslog.h>

#include "mtd_device.h"

using zorv_mtd::Fd;

extern "C" int ZORVMTDILock(const char *szDevice, int iOp) {
    static const char *const kFn = "ZORVMTDILock";
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    Fd fd(szDevice, O_RDWR);
    mtd_info_user info;
    if (!zorv_mtd::OpenWithGeometry(kFn, szDevice, fd, info)) return -1;
    // Only 1 locks; every other value unlocks.
    unsigned long request = iOp == 1 ? MEMLOCK : MEMUNLOCK;
    return zorv_mtd::RangeRequest(fd, request, 0, info.size, szDevice,
                                  "Could not lock/unlock MTD device: %s, errno = %d\n")
               ? 0
               : -1;
}

extern "C" int ZORVMTDUnlock(const char *szDevice) { return ZORVMTDILock(szDevice, 0); }
