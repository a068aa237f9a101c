// Files that the run reads from the patch and makes on the volume: opened
// and made so that no link planted at their names is followed and no FIFO
// or device is waited on.
#include "updater_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "vlibc_raii.h"

namespace updt {

int OpenRegular(const char *szPath, bool blFollowLink) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (blFollowLink ? 0 : O_NOFOLLOW);
    struct stat st;
    // A special file is refused before it is opened: opening a device can
    // act on it, and only the file opened can be trusted to be the one seen.
    if ((blFollowLink ? stat(szPath, &st) : lstat(szPath, &st)) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    vlibc::Descriptor fd(open(szPath, flags));
    if (!fd.ok()) return -1;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never wait; the flag goes for whoever
    // inherits the descriptor.
    int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

FILE *OpenRegularStream(const char *szPath, bool blFollowLink) {
    vlibc::Descriptor fd(OpenRegular(szPath, blFollowLink));
    FILE *fp = fd.ok() ? fdopen(fd.get(), "r") : nullptr;
    if (fp != nullptr) fd.release();
    return fp;
}

bool ClearName(const char *szPath) {
    if (unlink(szPath) == 0 || errno == ENOENT) return true;
    syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", __FILE_NAME__, __LINE__, szPath);
    return false;
}

int CreateFresh(const char *szPath) {
    if (!ClearName(szPath)) return -1;
    int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) syslog(LOG_ERR, "%s:%d Failed to create %s [%m]", __FILE_NAME__, __LINE__, szPath);
    return fd;
}

bool ReplaceWithOwnFile(const char *szPath) {
    char szTemp[4096];
    int len = snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(szTemp)) return false;
    vlibc::Descriptor fd(mkostemp(szTemp, O_CLOEXEC));
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s:%d Failed to create %s [%m]", __FILE_NAME__, __LINE__, szTemp);
        return false;
    }
    // Readable by the programs that show it, writable by the run alone.
    if (fchmod(fd.get(), 0644) != 0 || rename(szTemp, szPath) != 0) {
        int e = errno;
        syslog(LOG_ERR, "%s:%d Failed to make %s [%m]", __FILE_NAME__, __LINE__, szPath);
        unlink(szTemp);
        errno = e;
        return false;
    }
    return true;
}

bool KeepOwnFile(const char *szPath) {
    struct stat st;
    if (lstat(szPath, &st) == 0 &&
        (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid())))
        return true;
    return ReplaceWithOwnFile(szPath);
}

bool WriteFull(int fd, const void *pData, size_t cb) {
    const char *p = static_cast<const char *>(pData);
    while (cb > 0) {
        ssize_t n = write(fd, p, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace updt
