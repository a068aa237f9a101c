// The ioctl layer: requests of the fixed-table flash driver whose numbers
// declare fewer bytes than they carry cannot travel through FUSE. On a file
// of the simulator they are re-issued under numbers that declare the real
// record; everything else goes to the C library untouched.
//
// Built twice: as a preload library for programs the tests start
// (LD_PRELOAD), and linked into the test programs themselves, which call the
// product's functions in-process.
#include <dlfcn.h>
#include <sys/statfs.h>

#include <cstdarg>
#include <cstdint>

#include "flashsim.h"

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn Real() {
    static IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return real;
}

bool OnSimulator(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && static_cast<uint32_t>(fs.f_type) == flashsim::kFuseSuperMagic;
}

}  // namespace

// The C library's declaration is not included: its exception specification
// would have to be repeated exactly.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == flashsim::kMsysTableRead || request == flashsim::kMsysFormat ||
        request == flashsim::kMsysPartition) {
        if (OnSimulator(fd)) {
            if (request == flashsim::kMsysTableRead) return Real()(fd, flashsim::kMsysTableReadSized, arg);
            if (request == flashsim::kMsysPartition) return Real()(fd, flashsim::kMsysPartitionSized, arg);
            // The unit count travels as the argument's value.
            uint32_t units = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
            return Real()(fd, flashsim::kMsysFormatSized, &units);
        }
    }
    return Real()(fd, request, arg);
}
