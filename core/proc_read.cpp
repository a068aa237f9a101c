// A read that a signal interrupted is made again, at most three calls in all.
#include "vlibc.h"

#include <cerrno>
#include <unistd.h>

extern "C" ssize_t VLIBCProcRead(int fd, void *buf, size_t cb) {
    int saved = errno;
    if (fd < 0 || buf == nullptr || cb == 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ssize_t n = -1;
    for (int call = 0; call < 3; ++call) {
        errno = 0;
        n = read(fd, buf, cb);
        if (n != -1 || errno != EINTR) break;
    }
    errno = saved;
    return n;
}
