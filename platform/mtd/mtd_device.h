// Shared by the MTD operations: a descriptor that is closed on every path,
// and the open-and-read-geometry step of the erase and lock operations.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "zorv.h"
#include "../zorv_internal.h"

namespace zorv_mtd {

// A device descriptor opened on construction, closed on every path.
class Fd : public zorv::Descriptor {
public:
    Fd(const char *path, int flags) : Descriptor(open(path, flags | O_CLOEXEC)) {}
};

// Opens szDevice read-write into fd and reads its geometry; false after the
// logged failure. szFunction names the calling operation in the messages.
bool OpenWithGeometry(const char *szFunction, const char *szDevice, Fd &fd, mtd_info_user &info);

// Issues an erase, lock or unlock over [start, start + length); false after
// logging szFailure (a format with the device and errno).
bool RangeRequest(const Fd &fd, unsigned long request, uint32_t start, uint32_t length, const char *szDevice,
                  const char *szFailure);

// The shape of the erase and lock operations: open read-write, read the
// geometry, let chooseRange(info, start, length) pick the range (false: it
// has refused and logged), issue the request. 0 or -1.
template <typename ChooseRange>
int RangeOperation(const char *szFunction, const char *szDevice, unsigned long request, const char *szFailure,
                   ChooseRange chooseRange) {
    Fd fd(szDevice, O_RDWR);
    mtd_info_user info;
    if (!OpenWithGeometry(szFunction, szDevice, fd, info)) return -1;
    uint32_t start = 0, length = 0;
    if (!chooseRange(info, start, length)) return -1;
    return RangeRequest(fd, request, start, length, szDevice, szFailure) ? 0 : -1;
}

// The whole device.
inline bool WholeDevice(const mtd_info_user &info, uint32_t &start, uint32_t &length) {
    start = 0;
    length = info.size;
    return true;
}

}  // namespace zorv_mtd
