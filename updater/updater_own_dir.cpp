// Directories of the run's own, held by a descriptor. See updater_own_dir.h.
#include "updater_own_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "updater_file.h"

namespace updt {
namespace {

using Fd = vlibc::Descriptor;

Fd OpenParent(const std::string &parent) { return Fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The names in the directory, read through a descriptor of its own.
bool Entries(int dir, std::vector<std::string> &names) {
    Fd listed(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR *)> stream(listed.ok() ? fdopendir(listed.get()) : nullptr, closedir);
    if (!stream) return false;
    listed.release();
    rewinddir(stream.get());
    errno = 0;
    while (struct dirent *entry = readdir(stream.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    return errno == 0;
}

// Removes everything in the directory, never following a link. Only a
// directory no one else may write into is emptied, so nothing in it
// changes under the removal.
bool Empty(int dir) {
    std::vector<std::string> names;
    if (!Entries(dir, names)) return false;
    bool ok = true;
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ok = sub.ok() && Empty(sub.get()) && unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
        } else {
            ok = unlinkat(dir, name.c_str(), 0) == 0 && ok;
        }
    }
    return ok;
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

OwnDir OwnDir::Find(const std::string &parent, const std::string &name) {
    OwnDir dir(parent, name);
    Fd at = OpenParent(parent);
    if (at.ok()) dir.fd_.reset(OpenOwnDirectory(name.c_str(), at.get(), 0));
    return dir;
}

OwnDir OwnDir::Make(const std::string &parent, const std::string &name) {
    OwnDir dir(parent, name);
    Fd at = OpenParent(parent);
    if (!at.ok() || mkdirat(at.get(), name.c_str(), 0700) != 0) {
        syslog(LOG_ERR, "%s:%d fail to make %s [%m]", __FILE_NAME__, __LINE__, dir.path().c_str());
        return dir;
    }
    // Made under a fresh name in a place where no one else may rename what
    // root made: what the open finds there is the directory just made.
    dir.fd_.reset(OpenOwnDirectory(name.c_str(), at.get(), 0));
    if (!dir.ok() || fchmod(dir.fd(), 0700) != 0) {
        syslog(LOG_ERR, "%s:%d %s is not the directory the updater made [%m]", __FILE_NAME__, __LINE__,
               dir.path().c_str());
        dir.Close();
    }
    return dir;
}

std::string OwnDir::ForChild(const std::string &entry) const {
    std::string path = "/proc/self/fd/" + std::to_string(fd_.get());
    return entry.empty() ? path : path + "/" + entry;
}

bool OwnDir::RootOnly() {
    if (ok() && fchmod(fd(), 0700) == 0) return true;
    syslog(LOG_ERR, "%s:%d fail to make %s root-only [%m]", __FILE_NAME__, __LINE__, path().c_str());
    return false;
}

bool OwnDir::HoldsNothing() const {
    std::vector<std::string> names;
    return ok() && Entries(fd(), names) && names.empty();
}

bool OwnDir::Sync() const {
    std::vector<std::string> names;
    bool ok = this->ok() && Entries(fd(), names);
    for (const std::string &name : names) {
        struct stat st;
        if (!ok || fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        Fd file(openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        ok = file.ok() && SyncOpen(file.get());
    }
    ok = ok && SyncOpen(fd());
    if (!ok) syslog(LOG_ERR, "%s:%d fail to sync %s [%m]", __FILE_NAME__, __LINE__, path().c_str());
    return ok;
}

bool OwnDir::Remove() {
    if (!ok()) return false;
    // Another user may have renamed it away: what stands at its name then
    // is not removed.
    Fd at = OpenParent(parent_);
    struct stat mine, there;
    bool removed = Empty(fd()) && at.ok() && fstat(fd(), &mine) == 0 &&
                   fstatat(at.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(mine, there) &&
                   unlinkat(at.get(), name_.c_str(), AT_REMOVEDIR) == 0;
    if (!removed) syslog(LOG_ERR, "%s:%d fail to remove %s [%m]", __FILE_NAME__, __LINE__, path().c_str());
    Close();
    return removed;
}

}  // namespace updt
