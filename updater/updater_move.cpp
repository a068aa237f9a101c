// Moves that keep their source until the target is complete and on disk,
// and removals that take a name away in one step.
#include "updater_move.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "vlibc.h"
#include "vlibc_raii.h"

namespace updt {
namespace {

// cp and rm run where the run works: a relative volume names its files from
// there, not from "/".
constexpr int kHere = 0xBB & ~VLIBC_FORK_CHDIR_ROOT;

// Beside a name in its own directory: a copy until it is whole, made in a
// directory of the run's own (no other user reaches into it meanwhile) that
// holds it under its own name; and a directory on its way out, renamed
// there in one step on the same file system, which needs no room. What a
// killed run leaves under these names is a directory that no run stages,
// moves or copies (the migration copy takes only regular files).
constexpr const char *kPartialSuffix = ".zorvpart";
constexpr const char *kDropSuffix = ".zorvdrop";

std::string Beside(const char *szPath, const char *suffix) { return std::string(szPath) + suffix; }

// The directory that names `path`.
std::string DirectoryOf(std::string_view path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// `path` under its own name inside the directory `box`.
std::string InBox(const std::string &box, std::string_view path) {
    size_t slash = path.find_last_of('/');
    return box + "/" + std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// rm never follows a link it meets, at the name or inside.
bool RemoveEntry(const char *szPath) {
    struct stat st;
    if (lstat(szPath, &st) != 0) return errno == ENOENT;
    return VLIBCProcExecl("/bin/rm", kHere, "-rf", "--", szPath, nullptr) == 0;
}

// A file system that keeps nothing to sync for a directory answers EINVAL.
bool Synced(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

// The entries of `dir` on disk: one made, renamed or removed there holds
// across a power cut.
bool SyncDirectory(const std::string &dir) {
    vlibc::Descriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok() && Synced(fd.get())) return true;
    syslog(LOG_ERR, "%s:%d fail to sync %s [%m]", __FILE_NAME__, __LINE__, dir.c_str());
    return false;
}

// Every file and directory of a copy on disk, a directory after what it
// holds; links and special files have no data of their own, their entries go
// with their directory. Only what the copy wrote is synced, not the rest of
// its file system.
bool SyncTree(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        vlibc::Descriptor listed(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        std::unique_ptr<DIR, int (*)(DIR *)> dir(listed.ok() ? fdopendir(listed.get()) : nullptr, closedir);
        if (!dir) return false;
        listed.release();
        errno = 0;
        while (struct dirent *entry = readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
                vlibc::Descriptor child(openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
                if (!child.ok() || !SyncTree(child.get())) return false;
            }
            errno = 0;
        }
        if (errno != 0) return false;
    }
    return Synced(fd);
}

// A new directory of the run's own at the free name `path`, mode 0700
// whatever the umask.
bool MakeOwnDirectory(const std::string &path) {
    if (mkdir(path.c_str(), 0700) == 0) {
        vlibc::Descriptor fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.ok() && fchmod(fd.get(), 0700) == 0) return true;
    }
    syslog(LOG_ERR, "%s:%d fail to make %s [%m]", __FILE_NAME__, __LINE__, path.c_str());
    return false;
}

// A copy that keeps what a rename keeps (owner, mode, times, the links
// inside a directory as links), into the name itself (-T), on disk.
bool CopyWhole(const char *szSource, const std::string &copy) {
    if (VLIBCProcExecl("/bin/cp", kHere, "-a", "-T", "--", szSource, copy.c_str(), nullptr) != 0) return false;
    vlibc::Descriptor fd(open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.ok() && SyncTree(fd.get())) return true;
    syslog(LOG_ERR, "%s:%d fail to sync %s [%m]", __FILE_NAME__, __LINE__, copy.c_str());
    return false;
}

enum class Copy { kFailed, kInPlace, kOnDisk };

// The copy is made in a box beside the target and renamed into place once
// whole and on disk, so that a run killed in the copy leaves nothing at the
// staged name for the next boot to take for the update's own. kOnDisk once
// the rename holds across a power cut too.
Copy CopyAcross(const char *szSource, const char *szTarget) {
    std::string box = Beside(szTarget, kPartialSuffix), copy = InBox(box, szTarget);
    if (!RemoveEntry(box.c_str()) || !MakeOwnDirectory(box) || !CopyWhole(szSource, copy) ||
        rename(copy.c_str(), szTarget) != 0) {
        syslog(LOG_ERR, "%s:%d fail to copy %s to %s", __FILE_NAME__, __LINE__, szSource, szTarget);
        if (!RemoveEntry(box.c_str()))
            syslog(LOG_ERR, "%s:%d fail to remove the cut copy %s", __FILE_NAME__, __LINE__, box.c_str());
        return Copy::kFailed;
    }
    // Empty now; the sync below takes its removal along.
    if (rmdir(box.c_str()) != 0) syslog(LOG_ERR, "%s:%d fail to remove %s [%m]", __FILE_NAME__, __LINE__, box.c_str());
    return SyncDirectory(DirectoryOf(szTarget)) ? Copy::kOnDisk : Copy::kInPlace;
}

}  // namespace

bool RemoveWhole(const char *szPath) {
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) return true;
        syslog(LOG_ERR, "%s:%d fail to stat %s [%m]", __FILE_NAME__, __LINE__, szPath);
        return false;
    }
    // Anything but a directory goes in one unlink.
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(szPath) == 0) return true;
        syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", __FILE_NAME__, __LINE__, szPath);
        return false;
    }
    std::string drop = Beside(szPath, kDropSuffix);
    if (!RemoveEntry(drop.c_str()) || rename(szPath, drop.c_str()) != 0) {
        syslog(LOG_ERR, "%s:%d fail to set %s aside for its removal [%m]", __FILE_NAME__, __LINE__, szPath);
        return false;
    }
    // Off its name on disk before any of it goes: a power cut in the removal
    // must not bring a cut part back under the name.
    if (!SyncDirectory(DirectoryOf(szPath))) {
        syslog(LOG_ERR, "%s:%d %s is kept whole until a later run", __FILE_NAME__, __LINE__, drop.c_str());
        return true;
    }
    if (!RemoveEntry(drop.c_str())) syslog(LOG_ERR, "%s:%d remove %s fail", __FILE_NAME__, __LINE__, drop.c_str());
    return true;
}

bool RemoveRemainsBeside(const char *szPath) {
    bool ok = true;
    for (const char *suffix : {kPartialSuffix, kDropSuffix}) {
        std::string remains = Beside(szPath, suffix);
        struct stat st;
        if (lstat(remains.c_str(), &st) != 0 && errno == ENOENT) continue;
        syslog(LOG_ERR, "%s:%d removing %s, left by a run killed in a move", __FILE_NAME__, __LINE__, remains.c_str());
        if (!RemoveEntry(remains.c_str())) {
            syslog(LOG_ERR, "%s:%d remove %s fail", __FILE_NAME__, __LINE__, remains.c_str());
            ok = false;
        }
    }
    return ok;
}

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
    Copy copy = CopyAcross(szSource, szTarget);
    if (copy == Copy::kFailed) return false;
    // The target is whole from here: a source that cannot be removed only
    // takes room. It stays while the rename may not yet be on disk.
    if (copy == Copy::kInPlace) {
        syslog(LOG_ERR, "%s:%d %s may not be on disk: %s is kept", __FILE_NAME__, __LINE__, szTarget, szSource);
        return true;
    }
    if (!RemoveWhole(szSource))
        syslog(LOG_ERR, "%s:%d fail to remove %s after its copy", __FILE_NAME__, __LINE__, szSource);
    return true;
}

}  // namespace updt
