// The update lock: one update run at a time on the box.
#include "updater.h"
#include "updater_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int RefuseLockFile(int fd) {
    // Never removed: a run holding the lock on the file there would then
    // share the box with a run locking a new one.
    syslog(LOG_ERR, "%s:%d the update lock %s is not the updater's own regular file", __FILE_NAME__, __LINE__,
           UPDT_RUN_LOCK_FILE);
    if (fd >= 0) close(fd);
    return -1;
}

// Opens the lock file, made if missing, as it may only be: the updater's
// own regular file, which is never written (it is opened for writing only
// because a write lock asks for it). Nothing else at its name is opened,
// followed or waited on. -1, logged, on failure.
int OpenLockFile() {
    struct stat st;
    if (lstat(UPDT_RUN_LOCK_FILE, &st) == 0 && !updt::IsOwnFile(st)) return RefuseLockFile(-1);
    int fd = open(UPDT_RUN_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d fail to open the update lock %s, errno = %d, %s", __FILE_NAME__, __LINE__,
               UPDT_RUN_LOCK_FILE, errno, strerror(errno));
        return -1;
    }
    // The name may have changed hands between the two looks.
    if (fstat(fd, &st) != 0 || !updt::IsOwnFile(st)) return RefuseLockFile(fd);
    return fd;
}

// A record lock on the whole file. It belongs to the process that takes it:
// no child has it, whether it runs a program or is a fork that never does
// (the decompression child waits in system()), so the lock ends with the
// updater's own process, even when a child it started lives on. It would
// also end at the close of any other descriptor of the file in this
// process; the updater opens the file only here. The descriptor itself is
// closed on exec.
bool LockWholeFile(int fd) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &whole) == 0;
}

}  // namespace

extern "C" int UPDTTakeRunLock(void) {
    int fd = OpenLockFile();
    if (fd < 0) return UPDT_RUN_LOCK_FAILED;
    if (LockWholeFile(fd)) return fd;
    int result = UPDT_RUN_LOCK_FAILED;
    if (errno == EAGAIN || errno == EACCES) {
        syslog(LOG_ERR, "%s:%d another update is running: %s is locked", __FILE_NAME__, __LINE__, UPDT_RUN_LOCK_FILE);
        result = UPDT_RUN_LOCK_HELD;
    } else {
        syslog(LOG_ERR, "%s:%d fail to lock %s, errno = %d, %s", __FILE_NAME__, __LINE__, UPDT_RUN_LOCK_FILE, errno,
               strerror(errno));
    }
    close(fd);
    return result;
}
