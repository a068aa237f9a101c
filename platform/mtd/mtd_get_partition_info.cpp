// The RedBoot FIS directory: the run of 256-byte entries from the start of
// its device up to the first entry whose first byte is 0xFF (an erased slot).
#include <cerrno>
#include <climits>
#include <cstring>
#include <syslog.h>

#include "mtd_device.h"

using zorv_mtd::Fd;

extern "C" int ZORVMTDGetPartitionInfo(const char *szDevice, FIS_ENTRY *pBuf, int cbBuf, int *pcbUsed) {
    static const char *const kFn = "ZORVMTDGetPartitionInfo";
    // Exactly two calls are valid: (NULL, 0) for the size, (buffer, size) to fill.
    if (szDevice == nullptr || pcbUsed == nullptr || (pBuf != nullptr && cbBuf <= 0) ||
        (pBuf == nullptr && cbBuf != 0)) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    Fd fd(szDevice, O_RDONLY);
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", kFn, __LINE__, errno);
        return -1;
    }
    // Counted in 64 bits: a device without a terminator cannot wrap the count.
    long long used = 0;
    int count = 0;
    for (;;) {
        FIS_ENTRY entry;
        memset(&entry, 0, sizeof(entry));
        ssize_t n = VLIBCProcRead(fd.get(), &entry, sizeof(entry));
        if (n != static_cast<ssize_t>(sizeof(entry))) {
            syslog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", kFn, __LINE__, szDevice, errno);
            return -1;
        }
        if (static_cast<unsigned char>(entry.name[0]) == 0xFF) {
            *pcbUsed = static_cast<int>(used);
            return count;
        }
        used += sizeof(entry);
        if (used > INT_MAX || (pBuf != nullptr && used > cbBuf)) {
            syslog(LOG_ERR, "%s(%d): not enough memory", kFn, __LINE__);
            return -1;
        }
        if (pBuf != nullptr) memcpy(&pBuf[count], &entry, sizeof(entry));
        ++count;
    }
}
