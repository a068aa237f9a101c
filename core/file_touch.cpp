// Making sure that a regular file exists, creating it empty when it does not.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "vlibc.h"

extern "C" int VLIBCFileTouch(const char *szPath) {
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", __FILE_NAME__, __LINE__);
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCFileExist(szPath)) return 0;
    // Not blocking: a FIFO in its place must not hang the caller. Whatever
    // is there must turn out a regular file, not a device that merely opened.
    int fd = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        struct stat st;
        bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        close(fd);
        if (regular) return 0;
        errno = EEXIST;
    }
    syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", __FILE_NAME__, __LINE__, szPath);
    return -1;
}
