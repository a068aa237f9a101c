// Progress, message and update-log writers.
#include "updater.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

bool TakeLock(FILE *fp, int blRetry) {
    if (flock(fileno(fp), LOCK_EX | LOCK_NB) == 0) return true;
    if (!blRetry) return false;
    for (int i = 0; i < kLockRetries; ++i) {
        if (flock(fileno(fp), LOCK_EX | LOCK_NB) == 0) return true;
        usleep(kLockRetryPauseUs);
    }
    return false;
}
}  // namespace

extern "C" int UPDTWriteStatusFile(const char *szPath, const char *szText, int blRetry) {
    FILE *fp = fopen(szPath, "r+");
    if (fp == nullptr) fp = fopen(szPath, "w");
    if (fp == nullptr) return -1;
    if (!TakeLock(fp, blRetry)) {
        fclose(fp);
        return -2;
    }
    int result = fputs(szText, fp) == EOF ? -3 : 0;
    // The bytes must reach the file while the lock is held, or a reader
    // that takes the lock can still see a torn line.
    if (fflush(fp) != 0) result = -3;
    flock(fileno(fp), LOCK_UN);
    fclose(fp);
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
