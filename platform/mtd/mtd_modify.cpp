// The platform kernel's two MTD extensions: rewriting one FIS directory entry
// (on the directory's device) and moving or resizing a partition (on the
// partition's own device).
#include <cerrno>
#include <syslog.h>

#include "mtd_device.h"

using zorv_mtd::Fd;

// Hands the caller's FIS_ENTRY_MODIFY to the kernel through the platform's own ioctl, with no
// geometry read and no check on the entry here. szDevice must be the device that holds the FIS
// directory.
extern "C" int ZORVMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_MODIFY *pEntry) {
    static const char *const kFn = "ZORVMTDModifyFISEntry";
    if (szDevice == nullptr || pEntry == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    // Opened read-write because the ioctl changes the directory.
    Fd fd(szDevice, O_RDWR);
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kFn, __LINE__, szDevice, errno);
        return -1;
    }
    if (ioctl(fd.get(), ZORV_MTD_MODIFY_FIS_ENTRY, pEntry) != 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", kFn, szDevice, errno);
        return -1;
    }
    return 0;
}

// Passes ulOffset and ulSize as given, with no check against the device's geometry, for the
// partition behind szDevice itself.
extern "C" int ZORVMTDModifyPartitionSize(const char *szDevice, uint32_t ulOffset, uint32_t ulSize) {
    static const char *const kFn = "ZORVMTDModifyPartitionSize";
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    // Zero-initialised so that any field other than offset and size reaches the kernel as zero.
    MTD_PARTITION_SIZE record = {};
    record.offset = ulOffset;
    record.size = ulSize;
    Fd fd(szDevice, O_RDWR);
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kFn, __LINE__, szDevice, errno);
        return -1;
    }
    if (ioctl(fd.get(), ZORV_MTD_PARTITION_SIZE, &record) != 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
