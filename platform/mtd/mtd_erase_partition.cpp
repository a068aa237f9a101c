// Erasing a whole partition or a range of it. The device itself refuses a
// range that is not aligned to its erase blocks.
#include <syslog.h>

#include "mtd_device.h"

using zorv_mtd::Fd;

namespace {
constexpr const char *kEraseFailed = "Could not erase MTD device: %s, errno = %d\n";
}

extern "C" int ZORVMTDErasePartition(const char *szDevice) {
    static const char *const kFn = "ZORVMTDErasePartition";
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    Fd fd(szDevice, O_RDWR);
    mtd_info_user info;
    if (!zorv_mtd::OpenWithGeometry(kFn, szDevice, fd, info)) return -1;
    return zorv_mtd::RangeRequest(fd, MEMERASE, 0, info.size, szDevice, kEraseFailed) ? 0 : -1;
}

extern "C" int ZORVMTDErasePartitionRange(const char *szDevice, uint32_t ulStart, uint32_t ulLength) {
    static const char *const kFn = "ZORVMTDErasePartitionRange";
    if (szDevice == nullptr || ulLength == 0) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    Fd fd(szDevice, O_RDWR);
    mtd_info_user info;
    if (!zorv_mtd::OpenWithGeometry(kFn, szDevice, fd, info)) return -1;
    // The end is computed in 64 bits, so a start near 4 GiB cannot wrap past
    // the check.
    if (ulLength > info.size || ulStart >= info.size || uint64_t{ulStart} + ulLength > info.size) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    return zorv_mtd::RangeRequest(fd, MEMERASE, ulStart, ulLength, szDevice, kEraseFailed) ? 0 : -1;
}
