// Shared by the MTD flash stage's units: descriptors closed on every path,
// FIS names as the flash holds them (16 bytes that need not end in NUL), and
// the chunked comparison of a file with the start of a device.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "updater.h"

namespace updt_mtd {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Descriptor 0 is a descriptor like any other: the updater may be
    // started with its standard input closed.
    bool ok() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The name of an FIS entry as a string, never reading past its 16 bytes.
inline std::string FisName(const FIS_ENTRY &entry) {
    return std::string(entry.name, strnlen(entry.name, sizeof(entry.name)));
}

// The entry's name equals szName, letter case ignored.
bool FisNameEquals(const FIS_ENTRY &entry, const char *szName);

// Rewrites the FIS entry named like `named` (at most 15 characters of its
// name, the rest NUL) with the three values; false after the logged failure.
bool RewriteFisEntry(const char *szFunction, const FIS_ENTRY &named, uint32_t flashBase, uint32_t size,
                     uint32_t dataLength);

// The rows of the working patch list in use.
inline int PatchRows() { return gPartPatchCount < UPDT_PART_PATCH_ROWS ? gPartPatchCount : UPDT_PART_PATCH_ROWS; }

// read(2) until `cb` bytes, the end of the file or an error; interrupted
// calls are retried. The bytes read, or -1 with errno.
ssize_t ReadFull(int fd, void *pBuf, size_t cb);

// Compares szSrc with the first bytes of szDev in chunks of cbBuf, calling
// onChunk with each equal chunk's size. Messages name szFunction. 0 when the
// two agree over exactly llNeeded bytes of szSrc, else -1.
int CompareWithDevice(const char *szFunction, const char *szSrc, const char *szDev, int64_t llNeeded, size_t cbBuf,
                      const std::function<void(size_t)> &onChunk);

}  // namespace updt_mtd
