// VLIBCProcRead: read, retried while a signal interrupts it.
#include <unistd.h>

#include "proc_retry.h"
#include "vlibc.h"

extern "C" ssize_t VLIBCProcRead(int fd, void *pBuf, size_t cb) {
    if (fd < 0 || pBuf == nullptr || cb == 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return vlibc::RetryInterrupted<ssize_t>(-1, [&] { return read(fd, pBuf, cb); });
}
