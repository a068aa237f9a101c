/*
 * Owning handles for the C++ inside the system's own code: a descriptor, a
 * stdio stream and heap memory, each given back on every path. Not part of
 * the C interface.
 */
#ifndef VLIBC_RAII_H
#define VLIBC_RAII_H

#ifndef __cplusplus
#error "vlibc_raii.h is for C++ code"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace vlibc {

// A descriptor closed when it goes out of scope. Descriptor 0 is a
// descriptor like any other: a program may be started with its standard
// input closed.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes the descriptor held, then holds fd.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor over without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
// A stdio stream closed when it goes out of scope (its close result is lost:
// close explicitly where that result matters).
using File = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
// Memory from malloc, strdup, getcwd and the like, freed when it goes out of
// scope.
template <typename T = char>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace vlibc

#endif /* VLIBC_RAII_H */
