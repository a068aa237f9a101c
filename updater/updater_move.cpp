// Moves that keep their source until the target is complete and on disk,
// and removals that take a name away in one step.
#include "updater_move.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "updater_file.h"
#include "updater_place.h"
#include "updater_scratch_dir.h"
#include "vlibc.h"
#include "vlibc_raii.h"

namespace updt {
namespace {

// cp runs where the run works: a relative source names its files from
// there, not from "/".
constexpr int kHere = 0xBB & ~VLIBC_FORK_CHDIR_ROOT;

// Tags of the scratch directories beside a name: one holds a copy, under
// the name's own name, until it is whole; the other a directory on its way
// out, moved there in one rename on the same file system. No run stages,
// moves or copies one (the migration copy takes only regular files).
constexpr const char *kPartialSuffix = ".zorvpart";
constexpr const char *kDropSuffix = ".zorvdrop";

// Opens what a copy made or the run wrote, never waiting on a FIFO that
// someone swapped in for it, nor following a link: only a regular file or a
// directory is opened.
int OpenFileOrDirectory(int dir, const char *name) {
    vlibc::Descriptor fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return -1;
    return fd.release();
}

// Every file and directory of a tree on disk, a directory after what it
// holds; links and special files have no data of their own, their entries go
// with their directory. Only what the tree holds is synced, not the rest of
// its file system.
bool SyncOpenTree(int fd) {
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
                vlibc::Descriptor child(OpenFileOrDirectory(fd, entry->d_name));
                if (!child.ok() || !SyncOpenTree(child.get())) return false;
            }
            errno = 0;
        }
        if (errno != 0) return false;
    }
    return SyncOpen(fd);
}

// A copy that keeps what a rename keeps (owner, mode, times, the links
// inside a directory as links), into the name itself (-T), on disk.
bool CopyWhole(const char *szSource, const ScratchDir &scratch, const std::string &name) {
    if (VLIBCProcExecl("/bin/cp", kHere, "-a", "-T", "--", szSource, scratch.ForChild(name).c_str(), nullptr) != 0)
        return false;
    vlibc::Descriptor fd(OpenFileOrDirectory(scratch.fd(), name.c_str()));
    if (fd.ok() && SyncOpenTree(fd.get())) return true;
    syslog(LOG_ERR, "%s:%d fail to sync the copy of %s [%m]", __FILE_NAME__, __LINE__, szSource);
    return false;
}

enum class Copy { kFailed, kInPlace, kOnDisk };

// The copy is made in a scratch directory beside the target and put in place
// once whole and on disk, so that a run killed in the copy leaves nothing
// at the staged name for the next boot to take for the update's own.
// kOnDisk once the rename holds across a power cut too.
Copy CopyAcross(const char *szSource, const char *szTarget, const std::function<bool(const char *)> &beforePlace) {
    const std::string name = LastName(szTarget), dir = DirectoryOf(szTarget);
    ScratchDir scratch = ScratchDir::Make(szTarget, kPartialSuffix);
    const std::string copy = scratch.path() + "/" + name;
    vlibc::Descriptor target(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!scratch.ok() || !target.ok() || !CopyWhole(szSource, scratch, name) ||
        (beforePlace && !beforePlace(copy.c_str())) || !PutInPlace(copy.c_str(), szTarget)) {
        syslog(LOG_ERR, "%s:%d fail to copy %s to %s", __FILE_NAME__, __LINE__, szSource, szTarget);
        scratch.Remove();
        return Copy::kFailed;
    }
    // Empty now but for what the rename may have displaced; the sync below
    // takes its removal along.
    scratch.Remove();
    return SyncOpen(target.get()) ? Copy::kOnDisk : Copy::kInPlace;
}

bool SameFileSystem(const char *szSource, const char *szTarget) {
    struct stat source, target;
    return lstat(szSource, &source) == 0 && stat(DirectoryOf(szTarget).c_str(), &target) == 0 &&
           source.st_dev == target.st_dev;
}

}  // namespace

bool SyncDirectory(const std::string &dir) {
    vlibc::Descriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok() && SyncOpen(fd.get())) return true;
    syslog(LOG_ERR, "%s:%d fail to sync %s [%m]", __FILE_NAME__, __LINE__, dir.c_str());
    return false;
}

bool SyncFileSystem(const char *szMount) {
    vlibc::Descriptor fd(open(szMount, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok() && syncfs(fd.get()) == 0) return true;
    syslog(LOG_ERR, "%s:%d fail to sync %s [%m]", __FILE_NAME__, __LINE__, szMount);
    return false;
}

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
    // A directory goes into a scratch directory of the run's own beside it in one rename,
    // which needs no room for data, and is removed only from there.
    const std::string name = LastName(szPath), dir = DirectoryOf(szPath);
    ScratchDir scratch = ScratchDir::Make(szPath, kDropSuffix);
    vlibc::Descriptor parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!scratch.ok() || !parent.ok() || renameat(parent.get(), name.c_str(), scratch.fd(), name.c_str()) != 0) {
        syslog(LOG_ERR, "%s:%d fail to set %s aside for its removal [%m]", __FILE_NAME__, __LINE__, szPath);
        scratch.Remove();
        return false;
    }
    // Off its name on disk before any of it goes: a power cut in the removal
    // must not bring a cut part back under the name.
    if (!SyncOpen(parent.get())) {
        syslog(LOG_ERR, "%s:%d %s is kept whole beside its name until a later run", __FILE_NAME__, __LINE__, szPath);
        return true;
    }
    scratch.Remove();
    return true;
}

bool RemoveScratchLeft() {
    bool ok = true;
    for (const Scratch &listed : ListedScratch()) {
        const char *path = listed.path.c_str();
        struct stat st;
        if (lstat(path, &st) != 0 && errno == ENOENT) {
            ForgetScratch(listed.path);
            continue;
        }
        // Only the directory the killed run made is what it left; what
        // another user put in its place since is left to them.
        ScratchDir scratch = ScratchDir::Found(listed);
        if (!scratch.ok()) {
            syslog(LOG_ERR, "%s:%d %s is no remainder of a run's own: it is left", __FILE_NAME__, __LINE__, path);
            ForgetScratch(listed.path);
            continue;
        }
        syslog(LOG_ERR, "%s:%d removing %s, left by an earlier run", __FILE_NAME__, __LINE__, path);
        ok = scratch.Remove() && ok;
    }
    return ok;
}

bool MoveWhole(const char *szSource, const char *szTarget, const std::function<bool(const char *)> &beforePlace) {
    if (SameFileSystem(szSource, szTarget)) {
        if ((beforePlace && !beforePlace(szSource)) || !PutInPlace(szSource, szTarget)) return false;
        // On disk before the run tells of it: the directories of both names.
        SyncDirectory(DirectoryOf(szTarget));
        SyncDirectory(DirectoryOf(szSource));
        return true;
    }
    Copy copy = CopyAcross(szSource, szTarget, beforePlace);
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
