// Shared by the MTD operations: a descriptor that is closed on every path,
// and the open-and-read-geometry step of the erase and lock operations.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "zorv.h"

namespace zorv_mtd {

class Fd {
public:
    Fd(const char *path, int flags) : fd_(open(path, flags | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens szDevice read-write into fd and reads its geometry; false after the
// logged failure. szFunction names the calling operation in the messages.
bool OpenWithGeometry(const char *szFunction, const char *szDevice, Fd &fd, mtd_info_user &info);

// Issues an erase, lock or unlock over [start, start + length); false after
// logging szFailure (a format with the device and errno).
bool RangeRequest(const Fd &fd, unsigned long request, uint32_t start, uint32_t length, const char *szDevice,
                  const char *szFailure);

}  // namespace zorv_mtd
