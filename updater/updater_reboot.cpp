// Reboot replacement and next power-on: a reboot becomes a power cycle. The
// updater takes the place of "/sbin/reboot"; started under that name it asks
// the board controller to switch the machine on again shortly and powers it
// off.
#include "updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr const char *kTravdPidFile = "/var/run/travd.pid";
constexpr int kTravdWaitRounds = 5;
constexpr unsigned kTravdKillPause = 3;
constexpr const char *kReboot = "/sbin/reboot";
constexpr const char *kPoweroff = "/sbin/poweroff";
constexpr const char *kHalt = "/sbin/halt";
constexpr uint8_t kEveryDay = 0x7f;

#define LOG_AT(format, ...) syslog(LOG_ERR, "%s:%d " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

bool InstalledSystem() { return access("/initrd", F_OK) == 0; }

bool NameExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs a command line through the shell: the shell's exit status, or -1 when
// it could not be run or was ended by a signal.
__attribute__((format(printf, 1, 2))) int RunShell(const char *szFormat, ...) {
    char szCmd[4096];
    va_list ap;
    va_start(ap, szFormat);
    int n = vsnprintf(szCmd, sizeof(szCmd), szFormat, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szCmd)) return -1;
    int status = system(szCmd);
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// ---- next power-on ---------------------------------------------------------------

void WaitForTravd() {
    int pid = VLIBCProcPidFileRead(kTravdPidFile);
    if (pid <= 0) return;
    for (int left = kTravdWaitRounds; left > 0; --left) {
        if (!VLIBCProcAlive(pid)) return;
        LOG_AT("Waiting for travd terminatation --- %d", left);
        sleep(1);
    }
    // Once the daemon has ended its pid may name another process.
    if (!VLIBCProcAlive(pid)) return;
    LOG_AT("Send SIGKILL to Travd");
    kill(pid, SIGKILL);
    sleep(kTravdKillPause);
}

struct ClockNow {
    int second, minute, hour;
    int offset;  // minutes until the power-on
};

bool ReadLocalTime(ClockNow &now) {
    tzset();
    time_t t = time(nullptr);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) {
        LOG_AT("Failed to get current time.");
        return false;
    }
    now = {local.tm_sec, local.tm_min, local.tm_hour, 2};
    return true;
}

bool ReadBoardClock(ClockNow &now) {
    int fd = open(ZORV_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LOG_AT("Failed to get device.");
        return false;
    }
    BIOS_RTC_TIME rtc = {};
    int rc = ioctl(fd, UPDT_BIOS_RTC_TIME, &rtc);
    close(fd);
    if (rc < 0) {
        LOG_AT("Failed to get current time.");
        return false;
    }
    // A clock that is not a time of day would make a power-on time the
    // controller cannot hold.
    if (rtc.ucSecond > 59 || rtc.ucMinute > 59 || rtc.ucHour > 23) {
        LOG_AT("Board clock out of range (%u:%u:%u).", rtc.ucHour, rtc.ucMinute, rtc.ucSecond);
        return false;
    }
    now = {rtc.ucSecond, rtc.ucMinute, rtc.ucHour, 1};
    return true;
}

// ---- replacement ------------------------------------------------------------------

std::string Backup(const char *path) { return std::string(path) + ".bak"; }
std::string Staged(const char *path) { return std::string(path) + ".new"; }
std::string Saved(const char *path) { return std::string(path) + ".old"; }

void RemoveName(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) LOG_AT("failed to remove %s.", path.c_str());
}

// One program taking the place of another. The new program is made under a
// temporary name and renamed over the old one, so the path always names a
// program; the old one stays under a second name until the whole
// replacement has succeeded, so a failure can put it back.
struct Swap {
    const char *szPath;
    const char *szRemoveFailure;  // the old program cannot be kept aside
    const char *szCreateFailure;  // the new program cannot be made or put in place
    bool blStaged = false;
    bool blSaved = false;
    bool blPlaced = false;

    int Stage(const char *szFormat, const char *szSource) {
        RemoveName(Staged(szPath));
        blStaged = true;
        int rc = RunShell(szFormat, szSource, Staged(szPath).c_str());
        if (rc != 0) syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, szCreateFailure);
        return rc;
    }
    bool Place(bool blKeepOld) {
        if (blKeepOld) {
            if (link(szPath, Saved(szPath).c_str()) != 0) {
                syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, szRemoveFailure);
                return false;
            }
            blSaved = true;
        }
        if (rename(Staged(szPath).c_str(), szPath) != 0) {
            syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, szCreateFailure);
            return false;
        }
        blPlaced = true;
        return true;
    }
    void Undo() {
        if (blPlaced && blSaved) {
            if (rename(Saved(szPath).c_str(), szPath) != 0) LOG_AT("failed to put back %s.", szPath);
        } else if (blSaved) {
            RemoveName(Saved(szPath));
        }
        if (blStaged && !blPlaced) RemoveName(Staged(szPath));
    }
    void Commit() {
        if (blSaved) RemoveName(Saved(szPath));
    }
};

// Undoes everything but what was committed.
class Replacement {
public:
    Replacement(bool blInstalled) : blInstalled_(blInstalled) {}
    ~Replacement() {
        if (blDone_) return;
        reboot_.Undo();
        halt_.Undo();
        poweroff_.Undo();
        if (blBackedUp_) RemoveName(Backup(kReboot));
    }

    int Run() {
        if (NameExists(Backup(kReboot))) {
            LOG_AT("backup file already exists.");
            return -1;
        }
        // A second name for the program, never replacing one: the backup
        // cannot overwrite an earlier one, and "/sbin/reboot" stays in place.
        if (link(kReboot, Backup(kReboot).c_str()) != 0) {
            LOG_AT("failed to backup reboot binary.");
            return -1;
        }
        blBackedUp_ = true;
        int rc = 0;
        if (blInstalled_) {
            if ((rc = poweroff_.Stage("/bin/cp -af %s.bak %s", kReboot)) != 0) return rc;
            if ((rc = halt_.Stage("/bin/cp -af %s.bak %s", kReboot)) != 0) return rc;
        }
        if ((rc = reboot_.Stage("/bin/cp -af %s %s", "updater")) != 0) return rc;
        if (blInstalled_ && (!poweroff_.Place(true) || !halt_.Place(true))) return -1;
        if (!reboot_.Place(false)) return -1;
        poweroff_.Commit();
        halt_.Commit();
        blDone_ = true;
        return 0;
    }

private:
    bool blInstalled_;
    bool blBackedUp_ = false;
    bool blDone_ = false;
    Swap poweroff_{kPoweroff, "failed to remove original poweroff.", "failed to create new poweroff."};
    Swap halt_{kHalt, "failed to remove original halt.", "failed to create new halt."};
    Swap reboot_{kReboot, "failed to backup reboot binary.", "failed to create new reboot."};
};

// A symbolic link to "/sbin/reboot" made beside the path and renamed over
// it, so the path never goes missing.
int RelinkToReboot(const char *szPath, const char *szLinkFailure, const char *szReplaceFailure) {
    std::string staged = Staged(szPath);
    RemoveName(staged);
    int rc = RunShell("/bin/ln -s %s %s", kReboot, staged.c_str());
    if (rc != 0) {
        syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, szLinkFailure);
        RemoveName(staged);
        return rc;
    }
    if (rename(staged.c_str(), szPath) != 0) {
        syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, szReplaceFailure);
        RemoveName(staged);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int UPDTSetNextPowerOn(void) {
    WaitForTravd();
    ClockNow now;
    if (!(InstalledSystem() ? ReadLocalTime(now) : ReadBoardClock(now))) return -1;
    int minute = now.minute + now.offset + (now.second > 29 ? 1 : 0);
    int hour = now.hour;
    if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour > 23) hour -= 24;
    AUTO_POWER_ON_INFO info = {};
    info.iCount = 1;
    info.blEnabled = 1;
    info.rgTime[0].ucMinute = static_cast<uint8_t>(minute);
    info.rgTime[0].ucHour = static_cast<uint8_t>(hour);
    info.rgTime[0].ucWeekdays = kEveryDay;
    if (ZORVExternalAutoPowerOnHWSet(&info) < 0) {
        LOG_AT("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

extern "C" int UPDTReplaceReboot(void) {
    Replacement replacement(InstalledSystem());
    return replacement.Run();
}

extern "C" int UPDTRestoreReboot(void) {
    // A backup that names no program (a dangling link) is no backup: it
    // would leave "/sbin/reboot" naming nothing.
    if (access(Backup(kReboot).c_str(), F_OK) != 0) {
        LOG_AT("backup file does not exist.");
        return -1;
    }
    // Renamed over the replacement: "/sbin/reboot" never goes missing.
    if (rename(Backup(kReboot).c_str(), kReboot) != 0) {
        LOG_AT("failed to restore reboot binary.");
        return -1;
    }
    if (!InstalledSystem()) return 0;
    int rc = RelinkToReboot(kPoweroff, "failed to restore poweroff.", "failed to remove replaced poweroff.");
    if (rc != 0) return rc;
    return RelinkToReboot(kHalt, "failed to restore halt.", "failed to remove replaced halt.");
}

extern "C" int UPDTRebootHandler(const char *szArgv0) {
    if (szArgv0 == nullptr) {
        LOG_AT("Invalid parameter.");
        return -1;
    }
    const char *slash = strrchr(szArgv0, '/');
    const char *szBase = slash != nullptr ? slash + 1 : szArgv0;
    if (strcmp(szBase, "reboot") != 0) return 1;
    // Without a power-on to come, powering off would leave the machine off.
    if (UPDTSetNextPowerOn() != 0) return -1;
    if (system(kPoweroff) == -1) LOG_AT("failed to run %s.", kPoweroff);
    return 0;
}
