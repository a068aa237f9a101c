// The built-in hook tables that the upgrade procedure runs before (-k pre) and
// after (-k post) an update. Each action runs in a child of its own; a
// failing hard pre-hook stops the upgrade flow, every other failure is logged
// and passed over.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"

const UPDT_HOOK rgPreHook[] = {
    {0, UPDTHookNop, UPDT_HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK rgPostHook[] = {
    {0, nullptr, 0},
};

namespace {

constexpr const char *kVersionFile = "/etc.defaults/VERSION";

// The installed build number; 0 when it cannot be read, so that every hook
// with a version bound applies.
unsigned int InstalledBuild() {
    char szBuild[16] = {};
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) < 0)
        syslog(LOG_ERR, "%s:%d Failed to get buildnum from %s", __FILE_NAME__, __LINE__, kVersionFile);
    // A decimal as strtol reads it on the 32-bit board: saturated to int32.
    long long v = strtoll(szBuild, nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<unsigned int>(static_cast<int32_t>(v));
}

// The exit status that carries an action's result. Only the low eight bits
// reach the parent, so a failure such as 256 would read as success: it ends
// with 1 instead.
int ExitStatusFor(int result) {
    if (result == 0) return 0;
    int low = result & 0xFF;
    return low == 0 ? 1 : low;
}

}  // namespace

extern "C" int UPDTHookNop(void) { return 0; }

extern "C" int UPDTHookRunAction(int (*pfnAction)(void)) {
    pid_t pid = VLIBCProcForkCloseIO();
    if (pid == 0) _exit(ExitStatusFor(pfnAction()));  // never back into the updater
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork failed", __FILE_NAME__, __LINE__);
        return -1;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Whatever the action did is unknown: it cannot count as success.
    if (waited < 0) {
        syslog(LOG_ERR, "%s:%d failed to wait for hook action, errno=%m", __FILE_NAME__, __LINE__);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        syslog(LOG_ERR, "%s:%d hook action killed by signal %d", __FILE_NAME__, __LINE__, WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

extern "C" int UPDTHookExecute(const UPDT_HOOK *pHook, unsigned int uBuild) {
    if (pHook == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameter", __FILE_NAME__, __LINE__);
        return -1;
    }
    if (pHook->iVersion != 0 && static_cast<unsigned int>(pHook->iVersion) < uBuild) return 0;
    if (pHook->iVersion != 0)
        syslog(LOG_ERR, "%s:%d execute hook action for version: %d", __FILE_NAME__, __LINE__, pHook->iVersion);
    int result = UPDTHookRunAction(pHook->pfnAction);
    if (result != 0)
        syslog(LOG_ERR, "%s:%d failed to execute action: %d", __FILE_NAME__, __LINE__, pHook->iVersion);
    return result;
}

extern "C" int UPDTHookRunTable(const UPDT_HOOK *rgHook, int blPre) {
    if (rgHook == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameter", __FILE_NAME__, __LINE__);
        return -1;
    }
    unsigned int build = InstalledBuild();
    for (const UPDT_HOOK *hook = rgHook; hook->pfnAction != nullptr; ++hook) {
        int result = UPDTHookExecute(hook, build);
        if (result == 0) continue;
        if (blPre == 1) {
            if (hook->iType != UPDT_HOOK_TYPE_HARD) continue;  // logged by UPDTHookExecute
            syslog(LOG_ERR, "%s:%d upgrade flow is interruptted by hard type pre-hook, err=%d", __FILE_NAME__,
                   __LINE__, result);
            return result;
        }
        syslog(LOG_ERR, "%s:%d post-hook of version %d failed, err=%d", __FILE_NAME__, __LINE__, hook->iVersion,
               result);
    }
    return 0;
}

extern "C" int UPDTHookRun(int blPre) { return UPDTHookRunTable(blPre == 1 ? rgPreHook : rgPostHook, blPre); }
