// VLIBCProcWrite: write, retried while a signal interrupts it. A short write
// returns the count written; the rest is the caller's.
#include <unistd.h>

#include "proc_retry.h"
#include "vlibc.h"

extern "C" ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cb) {
    if (fd < 0 || pBuf == nullptr || cb == 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return vlibc::RetryInterrupted<ssize_t>(-1, [&] { return write(fd, pBuf, cb); });
}
