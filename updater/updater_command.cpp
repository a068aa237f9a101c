// Command and mount helpers shared by the updater's stages: shell command
// lines, the unmount and the mount of the system partition on "/tmpRoot",
// and the removal of the files staged on the data volume.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"
#include "updater_command.h"

namespace {

constexpr int kCommandBytes = 1024;
constexpr int kPathBytes = 4096;

// The exit status of a system() result; a shell that could not start gives
// 255, one ended by a signal 128 + the signal (never 0).
int ExitStatus(int result) {
    if (result == -1) return 255;
    if (WIFEXITED(result)) return WEXITSTATUS(result);
    if (WIFSIGNALED(result)) return 128 + WTERMSIG(result);
    return 255;
}

// Runs a fixed command with its paths quoted; the exit status.
template <typename... Paths>
int RunCommand(const char *format, Paths... paths) {
    char cmd[kCommandBytes];
    if (!updt::FormatCommand(cmd, format, paths...)) {
        syslog(LOG_ERR, "%s:%d the command [%s] does not fit its buffer", __FILE_NAME__, __LINE__, format);
        return 255;
    }
    return ExitStatus(system(cmd));
}

}  // namespace

extern "C" int UPDTShellQuote(const char *szText, char *szBuf, int cbBuf) {
    if (szText == nullptr || szBuf == nullptr || cbBuf <= 0) return -1;
    int len = 0;
    auto put = [&](const char *s) {
        for (; *s != '\0'; ++s) {
            if (len + 1 >= cbBuf) return false;
            szBuf[len++] = *s;
        }
        return true;
    };
    bool fits = put("'");
    for (const char *p = szText; fits && *p != '\0'; ++p) {
        char one[2] = {*p, '\0'};
        fits = put(*p == '\'' ? "'\\''" : one);
    }
    fits = fits && put("'");
    szBuf[fits ? len : 0] = '\0';
    return fits ? len : -1;
}

extern "C" int UPDTExecute(const char *szCmd) {
    if (szCmd == nullptr) return -1;
    int result = system(szCmd);
    if (result == -1) {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__, __LINE__, "UPDTExecute",
               __LINE__, szCmd, -1);
        return -1;
    }
    if (WIFEXITED(result) && WEXITSTATUS(result) == 0) return 0;
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__, __LINE__, "UPDTExecute",
           __LINE__, szCmd, result / 256);
    return -1;
}

extern "C" int UPDTUmount(const char *szPath) {
    if (szPath == nullptr) return 255;
    return RunCommand(gblNetInstall ? "/bin/umount -f %s" : "/bin/umount -R %s", szPath);
}

extern "C" int UPDTMountRoot(const char *szDevPath) {
    if (szDevPath == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE_NAME__, __LINE__);
        return 255;
    }
    int status = RunCommand("/bin/mkdir -p %s > /dev/null 2>&1", UPDT_ROOT_MOUNT);
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d fail to make directory :%s", __FILE_NAME__, __LINE__, UPDT_ROOT_MOUNT);
        return status;
    }
    FS_INFO *info = nullptr;
    bool mounted = FSInfoGet(UPDT_ROOT_MOUNT, &info) > 0 && info != nullptr && strcmp(info->szDevice, szDevPath) == 0;
    FSInfoFree(info);
    if (mounted) {
        syslog(LOG_ERR, "%s:%d already mounted. dev=%s, path=%s", __FILE_NAME__, __LINE__, szDevPath,
               UPDT_ROOT_MOUNT);
        return 0;
    }
    status = RunCommand("/bin/mount %s %s", szDevPath, UPDT_ROOT_MOUNT);
    if (status != 0)
        syslog(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", __FILE_NAME__, __LINE__,
               szDevPath, UPDT_ROOT_MOUNT);
    return status;
}

extern "C" void UPDTRemoveUpgradeFiles(void) {
    static const struct {
        const char *format;
        bool directory;
    } kStaged[] = {
        {"%s/ZorvUpgrade.tar", false},           {"%s/ZorvUpgrade.tar.gz", false},
        {"%s/ZorvUpgradePackages", true},        {"%s/ZorvUpgradeIndexdb.txz", false},
        {"%s/ZorvUpgradeZorvhdpackImg.txz", false},
    };
    for (const auto &staged : kStaged) {
        char szPath[kPathBytes];
        snprintf(szPath, sizeof(szPath), staged.format, gszVolume);
        if (access(szPath, F_OK) != 0) continue;
        if (staged.directory) {
            if (VLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0)
                syslog(LOG_ERR, "%s:%d remove %s fail [%m]", __FILE_NAME__, __LINE__, szPath);
        } else if (unlink(szPath) != 0) {
            syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", __FILE_NAME__, __LINE__, szPath);
        }
    }
}
