// Command and mount helpers shared by the updater's stages: shell command
// lines, the unmount and the mount of the system partition on "/tmpRoot",
// and the removal of the files staged on the data volume.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "updater.h"
#include "updater_command.h"
#include "updater_system_partition.h"
#include "updater_file.h"
#include "updater_move.h"
#include "updater_retry.h"
#include "updater_volume_checksum.h"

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

bool SameKind(const struct stat &st, bool directory) { return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode); }

// A staged file (or directory) for which the patch directory, the working
// directory of the run, holds no file of its kind under its source name any
// more: it was moved off the patch, by this run or an earlier one, and is
// the only copy.
bool OnlyCopy(const char *szStaged, bool directory, const char *szSource) {
    struct stat st;
    if (gszPatchDir[0] == '\0' || lstat(szStaged, &st) != 0 || !SameKind(st, directory)) return false;
    return lstat(szSource, &st) != 0 ? errno == ENOENT : !SameKind(st, directory);
}

// Back under its source name in the patch directory, as it came. A move back
// that fails leaves it staged, whole.
bool MoveBack(const char *szStaged, const char *szSource) {
    if (updt::MoveWhole(szStaged, szSource)) return true;
    syslog(LOG_ERR, "%s:%d fail to move %s back to %s/%s", __FILE_NAME__, __LINE__, szStaged, gszPatchDir, szSource);
    return false;
}

bool IsRunsOwn(const struct stat &st) { return updt::IsOwnFile(st) || updt::IsOwnDirectory(st); }

// A staged file or directory removed, tried again after a failure.
bool RemoveStaged(const char *szPath, bool directory) {
    return updt::Retried(std::string("removing ") + szPath, [&] {
        // In one step: a removal cut short leaves no part of a directory at
        // the staged name for the next boot to take for the whole.
        if (directory ? updt::RemoveWhole(szPath) : (unlink(szPath) == 0 || errno == ENOENT)) return true;
        syslog(LOG_ERR, "%s:%d %s %s fail [%m]", __FILE_NAME__, __LINE__, directory ? "remove" : "unlink", szPath);
        return false;
    });
}

// What an lstat of a staged name tells, tried again after a failure: an
// I/O error of the volume may not come again.
enum class Entry { kThere, kNone, kUnknown };

Entry Examined(const char *szPath, struct stat &st) {
    return updt::Retried(
        std::string("examining ") + szPath,
        [&] {
            if (lstat(szPath, &st) == 0) return Entry::kThere;
            if (errno == ENOENT) return Entry::kNone;
            syslog(LOG_ERR, "%s:%d fail to stat %s [%m]", __FILE_NAME__, __LINE__, szPath);
            return Entry::kUnknown;
        },
        [](Entry entry) { return entry != Entry::kUnknown; });
}

// Beside a tarball of the run's own that stays staged, the volume's
// checksum line goes when its file is the very one this run made, still at
// the name: the next boot must not take the staging for whole. Any other
// file there stays, whatever it holds: an earlier run that staged the same
// patch wrote the same line, and its file still describes its tarball.
// False when the run's own line stays, or may.
bool RemoveRunsOwnLine() {
    if (!updt::MadeChecksumFile()) return true;
    char szPath[kPathBytes];
    if (!updt::JoinPath(szPath, gszVolume, "checksum.zorv")) return false;
    struct stat st;
    const Entry entry = Examined(szPath, st);
    if (entry != Entry::kThere) return entry == Entry::kNone;
    if (!updt::IsRunsOwnChecksumFile(st)) return true;
    if (!RemoveStaged(szPath, false)) return false;
    syslog(LOG_ERR, "%s:%d the checksum line of the tarball that stays is removed", __FILE_NAME__, __LINE__);
    return true;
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
    if (updt::RootMountedFrom(szDevPath)) {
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

extern "C" void UPDTRemoveUpgradeFiles(void) { UPDTRemoveStagedFiles(UPDT_STAGED_ALL); }

extern "C" void UPDTRemoveStagedFiles(unsigned uStaged) {
    // The files that the staging moves off the patch directory name their
    // source there: one that the patch directory no longer holds is the
    // only copy.
    static const struct {
        unsigned bit;
        const char *format;
        bool directory;
        const char *source;
    } kStaged[] = {
        {UPDT_STAGED_TAR, "%s/ZorvUpgrade.tar", false, nullptr},
        {UPDT_STAGED_TAR_GZ, "%s/ZorvUpgrade.tar.gz", false, "hda1.tgz"},
        {UPDT_STAGED_PACKAGES, "%s/ZorvUpgradePackages", true, "packages"},
        {UPDT_STAGED_INDEXDB, "%s/ZorvUpgradeIndexdb.txz", false, "indexdb.txz"},
        {UPDT_STAGED_ZORVHDPACK_IMG, "%s/ZorvUpgradeZorvhdpackImg.txz", false, "zorvhdpack_img.txz"},
    };
    for (const auto &staged : kStaged) {
        if ((uStaged & staged.bit) == 0) continue;
        char szPath[kPathBytes];
        snprintf(szPath, sizeof(szPath), staged.format, gszVolume);
        const bool tarball = (staged.bit & (UPDT_STAGED_TAR | UPDT_STAGED_TAR_GZ)) != 0;
        // Only the run's own: what another user put at a name since (a
        // name left free) is theirs, and stays.
        struct stat st;
        const Entry entry = Examined(szPath, st);
        if (entry == Entry::kNone) continue;
        if (entry == Entry::kThere && !IsRunsOwn(st)) {
            syslog(LOG_ERR, "%s:%d %s is not the updater's own: it is left", __FILE_NAME__, __LINE__, szPath);
            continue;
        }
        bool stays = false;
        if (entry == Entry::kUnknown) {
            // The run staged it: what cannot be examined may be the run's
            // own, and is neither removed nor moved back.
            stays = true;
            syslog(LOG_ERR, "%s:%d %s stays: it cannot be examined", __FILE_NAME__, __LINE__, szPath);
            if (tarball) UPDTNoteBoxNotWhole("the staged system");
        } else if (staged.source != nullptr && OnlyCopy(szPath, staged.directory, staged.source)) {
            stays = !MoveBack(szPath, staged.source);
            if (stays) syslog(LOG_ERR, "%s:%d %s stays: it is the only copy", __FILE_NAME__, __LINE__, szPath);
        } else if (!RemoveStaged(szPath, staged.directory)) {
            stays = true;
            // The run's new system, staged beside what the run put back.
            if (tarball) UPDTNoteBoxNotWhole("the staged system");
        }
        if (tarball && stays && !RemoveRunsOwnLine()) UPDTNoteBoxNotWhole("the staged system");
    }
}
