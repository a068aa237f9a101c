// A device's size and geometry (MEMGETINFO).
#include <cerrno>
#include <cstring>
#include <syslog.h>

#include "mtd_device.h"

using zorv_mtd::Fd;

extern "C" int ZORVMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, unsigned int cbInfo) {
    static const char *const kFn = "ZORVMTDGetDeviceInfo";
    // A cbInfo below the struct size is refused because the ioctl writes a whole mtd_info_user
    // into pInfo.
    if (szDevice == nullptr || pInfo == nullptr || cbInfo < sizeof(mtd_info_user)) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    // Clears all cbInfo bytes, including any bytes past the struct when the caller's buffer is
    // larger.
    memset(pInfo, 0, cbInfo);
    // Read-only is enough, since MEMGETINFO only reads the geometry.
    Fd fd(szDevice, O_RDONLY);
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", kFn, __LINE__, errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, pInfo) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", kFn, __LINE__, errno);
        return -1;
    }
    return 0;
}
