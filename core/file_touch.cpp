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
    // Created exclusively and never through a link: a dangling link planted
    // in a shared directory such as /tmp would choose where the caller, root
    // as a rule, makes a file. Whatever stands at the name (a link, a FIFO, a
    // device, a directory) is left alone; a regular file made there meanwhile
    // is what was asked for, and kept as it is.
    int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    const int error = errno;
    if (error == EEXIST && VLIBCFileExist(szPath)) return 0;
    errno = error;
    syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", __FILE_NAME__, __LINE__, szPath);
    return -1;
}
