// Progress, message and update-log writers.
#include "updater.h"
#include "updater_file.h"
#include "vlibc_raii.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

bool TakeLock(int fd, int blRetry) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (!blRetry) return false;
    for (int i = 0; i < kLockRetries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        usleep(kLockRetryPauseUs);
    }
    return false;
}

int CreateStatusFile(const char *szPath) {
    return open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
}

// Another user's file is no status of the run's: that user could rewrite
// the line the reader shows, or hold its lock so that none is written.
bool IsOwnFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

// The status file, for its rewrite in place. Only a regular file of one
// name and of the run's own is rewritten; a link, a FIFO, a device or
// another user's file at its name (planted in the shared /tmp) is removed,
// never followed or opened, and a new file made.
int OpenStatusFile(const char *szPath) {
    struct stat st;
    if (lstat(szPath, &st) == 0 && !IsOwnFile(st) && unlink(szPath) != 0) return -1;
    int fd = open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? CreateStatusFile(szPath) : -1;
    if (fstat(fd, &st) == 0 && IsOwnFile(st)) return fd;
    close(fd);  // replaced by something else since
    return -1;
}

}  // namespace

extern "C" int UPDTWriteStatusFile(const char *szPath, const char *szText, int blRetry) {
    vlibc::Descriptor fd(OpenStatusFile(szPath));
    if (!fd.ok()) return -1;
    if (!TakeLock(fd.get(), blRetry)) return -2;
    // Written straight into the file while the lock is held, so that a
    // reader that takes the lock never sees a torn line.
    int result = updt::WriteFull(fd.get(), szText, strlen(szText)) ? 0 : -3;
    flock(fd.get(), LOCK_UN);
    return result;
}

extern "C" int UPDTSetProgress(char chStage, int iValue) {
    if (iValue >= 100) iValue = 100;
    char line[32];  // room for any int, not only the values written
    snprintf(line, sizeof(line), "%c:%d:      ", chStage, iValue);
    return UPDTWriteStatusFile(UPDT_PROGRESS_FILE, line, 1);
}

extern "C" int UPDTSetMessage(const char *szKey, const char *szValue) {
    char line[1024];
    snprintf(line, sizeof(line), "%s=\"%s\"", szKey, szValue);
    return UPDTWriteStatusFile(UPDT_MESSAGE_FILE, line, 1);
}

extern "C" int UPDTSetExtraMessage(const char *szText) {
    // Only the run's own regular file at the name is rewritten with its
    // other lines. Another user's file there is that user's to rewrite, the
    // reboot warning included, and its lines are that user's, so they are
    // not kept; a link is not followed, even the run's own, as the file it
    // names may be another user's and its copy would keep that owner; a
    // FIFO would hold the message back. Each is replaced by a new file of
    // the run's own that holds the message alone.
    if (!updt::KeepOwnFile(UPDT_MESSAGE_FILE)) return -1;
    int r = VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", szText, "%s=\"%s\"\n");
    if (r < 0) {
        const char *file = VLIBCErrorGetFile();
        syslog(LOG_ERR, "%s:%d Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", __FILE_NAME__, __LINE__,
               VLIBCErrorGet(), file != nullptr ? file : "(null)", VLIBCErrorGetLine());
    }
    return r;
}

extern "C" void UPDTLog(const char *szMsg) {
    if (szMsg == nullptr) return;
    size_t cbLine = strlen(szMsg) + 24;
    char *line = static_cast<char *>(malloc(cbLine));
    if (line == nullptr) return;
    char stamp[64] = {};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    snprintf(line, cbLine, "%s\t%s", stamp, szMsg);
    VLIBCErrorLogSet(UPDT_LOG_FILE, line);
    free(line);
}
