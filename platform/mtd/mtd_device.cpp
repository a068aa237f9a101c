/*
 * Backs RangeOperation. OpenWithGeometry checks the descriptor and reads the geometry into info.
 * RangeRequest then sends one erase, lock or unlock ioctl over a range. Each logs and returns
 * false on failure, and the caller turns that into -1.
 */
#include "mtd_device.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>

namespace zorv_mtd {

bool OpenWithGeometry(const char *szFunction, const char *szDevice, Fd &fd, mtd_info_user &info) {
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", szFunction, __LINE__, szDevice, errno);
        return false;
    }
    memset(&info, 0, sizeof(info));
    if (ioctl(fd.get(), MEMGETINFO, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", szFunction, __LINE__, szDevice,
               errno);
        return false;
    }
    return true;
}

bool RangeRequest(const Fd &fd, unsigned long request, uint32_t start, uint32_t length, const char *szDevice,
                  const char *szFailure) {
    erase_info_user range = {};
    range.start = start;
    range.length = length;
    if (ioctl(fd.get(), request, &range) != 0) {
        // szFailure is used as the format, so it must take exactly one string and then one int.
        syslog(LOG_ERR, szFailure, szDevice, errno);
        return false;
    }
    return true;
}

}  // namespace zorv_mtd
