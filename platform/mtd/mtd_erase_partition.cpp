// Erasing a whole partition or a range of it. The device itself refuses a
// range that is not aligned to its erase blocks.
#include <syslog.h>

#include "mtd_device.h"

namespace {
constexpr const char *kEraseFailed = "Could not erase MTD device: %s, errno = %d\n";
}

extern "C" int ZORVMTDErasePartition(const char *szDevice) {
    static const char *const kFn = "ZORVMTDErasePartition";
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    return zorv_mtd::RangeOperation(kFn, szDevice, MEMERASE, kEraseFailed, zorv_mtd::WholeDevice);
}

extern "C" int ZORVMTDErasePartitionRange(const char *szDevice, uint32_t ulStart, uint32_t ulLength) {
    static const char *const kFn = "ZORVMTDErasePartitionRange";
    if (szDevice == nullptr || ulLength == 0) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    auto within = [&](const mtd_info_user &info, uint32_t &start, uint32_t &length) {
        // The end is computed in 64 bits, so a start near 4 GiB cannot wrap
        // past the check.
        if (ulLength > info.size || ulStart >= info.size || uint64_t{ulStart} + ulLength > info.size) {
            syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return false;
        }
        start = ulStart;
        length = ulLength;
        return true;
    };
    return zorv_mtd::RangeOperation(kFn, szDevice, MEMERASE, kEraseFailed, within);
}
