// Moves that keep their source until the target is complete.
#include "updater_move.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "vlibc.h"
#include "vlibc_raii.h"

namespace updt {
namespace {

// cp and rm run where the run works: a relative volume names its files from
// there, not from "/".
constexpr int kHere = 0xBB & ~VLIBC_FORK_CHDIR_ROOT;

// Beside the staged name while the copy is not yet whole.
constexpr const char *kPartialSuffix = ".zorvpart";

// rm never follows a link it meets, at the name or inside.
bool RemoveEntry(const char *szPath) {
    struct stat st;
    if (lstat(szPath, &st) != 0) return errno == ENOENT;
    return VLIBCProcExecl("/bin/rm", kHere, "-rf", "--", szPath, nullptr) == 0;
}

// The copy's data and names on disk before its source goes.
bool SyncFileSystemOf(const char *szPath) {
    vlibc::Descriptor fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return fd.ok() && syncfs(fd.get()) == 0;
}

// A copy that keeps what a rename keeps (owner, mode, times, the links
// inside a directory as links), into the name itself (-T).
bool CopyWhole(const char *szSource, const char *szTarget) {
    return VLIBCProcExecl("/bin/cp", kHere, "-a", "-T", "--", szSource, szTarget, nullptr) == 0 &&
           SyncFileSystemOf(szTarget);
}

}  // namespace

bool MoveWhole(const char *szSource, const char *szTarget) {
    struct stat st;
    if (lstat(szTarget, &st) == 0 || errno != ENOENT) {
        syslog(LOG_ERR, "%s:%d %s is taken: %s is not moved there", __FILE_NAME__, __LINE__, szTarget, szSource);
        return false;
    }
    if (rename(szSource, szTarget) == 0) return true;
    if (errno != EXDEV) {
        syslog(LOG_ERR, "%s:%d fail to move %s to %s [%m]", __FILE_NAME__, __LINE__, szSource, szTarget);
        return false;
    }
    // The copy is made under a name of its own and renamed into place once
    // whole, so that a run killed in the copy leaves nothing at the staged
    // name for the next boot to take for the update's own.
    std::string partial = std::string(szTarget) + kPartialSuffix;
    if (!RemoveEntry(partial.c_str()) || !CopyWhole(szSource, partial.c_str()) ||
        rename(partial.c_str(), szTarget) != 0) {
        syslog(LOG_ERR, "%s:%d fail to copy %s to %s", __FILE_NAME__, __LINE__, szSource, szTarget);
        if (!RemoveEntry(partial.c_str()))
            syslog(LOG_ERR, "%s:%d fail to remove the cut copy %s", __FILE_NAME__, __LINE__, partial.c_str());
        return false;
    }
    // The target is whole from here: a source that cannot be removed only
    // takes room. It stays while the rename may not yet be on disk.
    if (!SyncFileSystemOf(szTarget)) {
        syslog(LOG_ERR, "%s:%d fail to sync %s: %s is kept", __FILE_NAME__, __LINE__, szTarget, szSource);
        return true;
    }
    if (!RemoveEntry(szSource))
        syslog(LOG_ERR, "%s:%d fail to remove %s after its copy", __FILE_NAME__, __LINE__, szSource);
    return true;
}

}  // namespace updt
