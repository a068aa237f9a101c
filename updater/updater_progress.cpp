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

#include <string>
#include <vector>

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

// The file that this process made at a status file's name: the one file it
// rewrites in place there. A file that an earlier run left is not, so its
// line never outlives this run's first write, nor is one that anybody put
// there since.
struct MadeFile {
    std::string path;
    dev_t dev;
    ino_t ino;
};
std::vector<MadeFile> gMadeFiles;  // one thread

MadeFile *FindMade(const char *szPath) {
    for (auto &made : gMadeFiles)
        if (made.path == szPath) return &made;
    return nullptr;
}

bool IsMadeFile(const MadeFile &made, const struct stat &st) {
    return updt::IsOwnFile(st) && st.st_dev == made.dev && st.st_ino == made.ino;
}

// The status file this process made, still at its name, for its rewrite in
// place; -1 when there is none. What else stands at the name (a link, a
// FIFO, a device, another user's file planted in the shared /tmp) is never
// followed or opened.
int OpenMadeFile(const char *szPath) {
    const MadeFile *made = FindMade(szPath);
    struct stat st;
    if (made == nullptr || lstat(szPath, &st) != 0 || !IsMadeFile(*made, st)) return -1;
    int fd = open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) == 0 && IsMadeFile(*made, st)) return fd;
    close(fd);  // replaced by something else since
    return -1;
}

// The file just made at the name is the one this process rewrites there.
void Remember(const char *szPath, const struct stat &st) {
    if (MadeFile *made = FindMade(szPath))
        *made = {szPath, st.st_dev, st.st_ino};
    else
        gMadeFiles.push_back({szPath, st.st_dev, st.st_ino});
}

// The run's own file at the name emptied where it stands, which needs
// neither room nor an inode, so the name is never free for another user.
bool EmptyMadeFile(const char *szPath) {
    vlibc::Descriptor fd(OpenMadeFile(szPath));
    return fd.ok() && ftruncate(fd.get(), 0) == 0;
}

// What stood at the name must not outlive a line that could not be
// written there (an earlier run's success shown after this run failed): an
// empty file of the run's own takes its place, which needs no room for
// data; failing that, the run's own file is emptied, and anything else is
// removed, as it cannot be written. A directory there stays.
void ClearStatusName(const char *szPath) {
    struct stat st;
    if (updt::WriteOwnFile(szPath, {}, &st) == updt::OwnFile::kMade) {
        Remember(szPath, st);
        return;
    }
    if (EmptyMadeFile(szPath)) return;
    if (lstat(szPath, &st) == 0 && !S_ISDIR(st.st_mode) && unlink(szPath) != 0)
        syslog(LOG_ERR, "%s:%d fail to clear %s [%m]", __FILE_NAME__, __LINE__, szPath);
}

// The line written into the run's own file at the name without its lock,
// which is advisory: a reader may see it torn, but it is not lost. The
// file holds a line of the same width already, so this needs no room.
bool WriteMadeFileUnlocked(const char *szPath, const char *szText) {
    vlibc::Descriptor fd(OpenMadeFile(szPath));
    return fd.ok() && updt::WriteFull(fd.get(), szText, strlen(szText));
}

// The whole text in a new file of this process's own, renamed over whatever
// stands at the name: the name is never free for another user to take, and
// a reader finds the earlier file or this one, never a part. Where none can
// be had, `blOverOwnLine` (the line that tells how the run ended) writes it
// over the run's own line rather than lose it; else what stood at the name
// is cleared. The result as UPDTWriteStatusFile's.
int WriteNewStatusFile(const char *szPath, const char *szText, bool blOverOwnLine = false) {
    struct stat st;
    const updt::OwnFile made = updt::WriteOwnFile(szPath, szText, &st);
    if (made == updt::OwnFile::kMade) {
        Remember(szPath, st);
        return 0;
    }
    if (blOverOwnLine && WriteMadeFileUnlocked(szPath, szText)) return 0;
    ClearStatusName(szPath);
    return made == updt::OwnFile::kNotWritten ? -3 : -1;
}

void FormatProgress(char (&line)[32], char chStage, int iValue) {
    if (iValue >= 100) iValue = 100;
    snprintf(line, sizeof(line), "%c:%d:      ", chStage, iValue);  // room for any int
}

}  // namespace

extern "C" int UPDTWriteStatusFile(const char *szPath, const char *szText, int blRetry) {
    vlibc::Descriptor fd(OpenMadeFile(szPath));
    if (!fd.ok()) return WriteNewStatusFile(szPath, szText);
    if (!TakeLock(fd.get(), blRetry)) return -2;
    // Written straight into the file while the lock is held, so that a
    // reader that takes the lock never sees a torn line.
    int result = updt::WriteFull(fd.get(), szText, strlen(szText)) ? 0 : -3;
    flock(fd.get(), LOCK_UN);
    return result;
}

extern "C" int UPDTSetProgress(char chStage, int iValue) {
    char line[32];
    FormatProgress(line, chStage, iValue);
    return UPDTWriteStatusFile(UPDT_PROGRESS_FILE, line, 1);
}

extern "C" int UPDTSetFinalProgress(char chStage, int iValue) {
    char line[32];
    FormatProgress(line, chStage, iValue);
    int result = UPDTWriteStatusFile(UPDT_PROGRESS_FILE, line, 1);
    // Anyone who may read the file may hold its lock: the line that tells
    // how the run ended goes into a new file instead of being dropped, or,
    // where /tmp has no inode left for one, over the run's own line.
    if (result == -2 || result == -3) result = WriteNewStatusFile(UPDT_PROGRESS_FILE, line, result == -2);
    return result;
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
    // A log that an earlier run made under a looser umask is the run's own
    // still, and only its to write.
    struct stat st;
    if (lstat(UPDT_LOG_FILE, &st) == 0 && (st.st_mode & 022) != 0) {
        struct stat tightened = st;
        tightened.st_mode &= ~022;
        if (updt::IsOwnFile(tightened)) chmod(UPDT_LOG_FILE, tightened.st_mode);
    }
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
