// The update lock: one update run at a time on the box.
#include "updater.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

bool IsOwnRegularFile(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

int RefuseLockFile(int fd) {
    // Never removed: a run holding the lock on the file there would then
    // share the box with a run locking a new one.
    syslog(LOG_ERR, "%s:%d the update lock %s is not the updater's own regular file", __FILE_NAME__, __LINE__,
           UPDT_RUN_LOCK_FILE);
    if (fd >= 0) close(fd);
    return -1;
}

// Opens the lock file, made if missing, as it may only be: the updater's
// own regular file, which is never written. Nothing else at its name is
// opened, followed or waited on. The descriptor is closed on exec, so no
// program the run starts keeps the lock after the run. -1, logged, on
// failure.
int OpenLockFile() {
    struct stat st;
    if (lstat(UPDT_RUN_LOCK_FILE, &st) == 0 && !IsOwnRegularFile(st)) return RefuseLockFile(-1);
    int fd = open(UPDT_RUN_LOCK_FILE, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d fail to open the update lock %s, errno = %d, %s", __FILE_NAME__, __LINE__,
               UPDT_RUN_LOCK_FILE, errno, strerror(errno));
        return -1;
    }
    // The name may have changed hands between the two looks.
    if (fstat(fd, &st) != 0 || !IsOwnRegularFile(st)) return RefuseLockFile(fd);
    return fd;
}

}  // namespace

extern "C" int UPDTTakeRunLock(void) {
    int fd = OpenLockFile();
    if (fd < 0) return UPDT_RUN_LOCK_FAILED;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int result = UPDT_RUN_LOCK_FAILED;
    if (errno == EWOULDBLOCK) {
        syslog(LOG_ERR, "%s:%d another update is running: %s is locked", __FILE_NAME__, __LINE__, UPDT_RUN_LOCK_FILE);
        result = UPDT_RUN_LOCK_HELD;
    } else {
        syslog(LOG_ERR, "%s:%d fail to lock %s, errno = %d, %s", __FILE_NAME__, __LINE__, UPDT_RUN_LOCK_FILE, errno,
               strerror(errno));
    }
    close(fd);
    return result;
}
