// Locking and unlocking a whole partition's erase blocks.
#include <syslog.h>

#include "mtd_device.h"

extern "C" int ZORVMTDILock(const char *szDevice, int iOp) {
    static const char *const kFn = "ZORVMTDILock";
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    // Only 1 locks; every other value unlocks.
    unsigned long request = iOp == 1 ? MEMLOCK : MEMUNLOCK;
    return zorv_mtd::RangeOperation(kFn, szDevice, request, "Could not lock/unlock MTD device: %s, errno = %d\n",
                                    zorv_mtd::WholeDevice);
}

extern "C" int ZORVMTDUnlock(const char *szDevice) { return ZORVMTDILock(szDevice, 0); }
