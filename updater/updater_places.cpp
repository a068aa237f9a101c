// The places an update run accepts. See updater_places.h.
#include "updater_places.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>

#include "updater.h"
#include "vlibc_raii.h"

namespace {

using Fd = vlibc::Descriptor;

// Why an entry is not one that root alone controls; empty when it is.
std::string Fault(const struct stat &st, bool stickyWillDo) {
    if (st.st_uid != geteuid()) return "belongs to user " + std::to_string(st.st_uid) + ", not to root";
    const bool othersWrite = (st.st_mode & 022) != 0;
    if (othersWrite && !(stickyWillDo && (st.st_mode & S_ISVTX) != 0))
        return stickyWillDo ? "may be written by other users, without the sticky bit"
                            : "may be written by other users";
    return "";
}

int Refuse(const std::string &place, const std::string &entry, const std::string &why) {
    syslog(LOG_ERR, "%s:%d %s is refused: [%s] %s", __FILE_NAME__, __LINE__, place.c_str(), entry.c_str(),
           why.c_str());
    const std::string message = "The update cannot run: [" + entry + "] " + why + ".";
    UPDTSetExtraMessage(message.c_str());
    return updt_places::kRefused;
}

// Why the way from the directory `from` (named `fromPath`) along `target`,
// what a link in it holds, is not one that root alone controls: a directory
// on it whose entries others may rename could have what the link leads to
// swapped (for a FIFO, say) after the run looked at it. Links on the way are
// followed, up to kMaxLinks of them. Empty when every directory on the way
// is root's and writable by root alone or sticky, and when the way breaks
// off (what the link leads to then is nothing, which the caller tells);
// `where` names the directory that is not.
constexpr int kMaxLinks = 40;

std::string WayFault(int from, const std::string &fromPath, const std::string &target, std::string &where) {
    std::deque<std::string> parts;
    std::string shown = fromPath;
    Fd at;
    // The way starts afresh at each absolute path: at "/", which is on it.
    auto restart = [&](const std::string &path) -> std::string {
        std::deque<std::string> more;
        for (size_t start = 0, end; start <= path.size(); start = end + 1) {
            end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            if (end > start) more.push_back(path.substr(start, end - start));
        }
        parts.insert(parts.begin(), more.begin(), more.end());
        if (path.empty() || path[0] != '/') return "";
        at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown.clear();
        struct stat st;
        where = "/";
        if (!at.ok() || fstat(at.get(), &st) != 0) return "cannot be examined";
        return Fault(st, true);
    };
    at.reset(fcntl(from, F_DUPFD_CLOEXEC, 0));
    where = fromPath;
    if (!at.ok()) return "cannot be examined";
    if (std::string why = restart(target); !why.empty()) return why;
    for (int links = 0; !parts.empty();) {
        const std::string name = parts.front();
        parts.pop_front();
        if (name == ".") continue;
        struct stat st;
        if (fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
        if (S_ISLNK(st.st_mode)) {
            // Another user's link, even in a sticky directory, is theirs to
            // point elsewhere.
            if (st.st_uid != geteuid()) {
                where = (shown.empty() || shown == "/" ? "" : shown) + "/" + name;
                return Fault(st, true);
            }
            char buf[PATH_MAX];
            const ssize_t n = readlinkat(at.get(), name.c_str(), buf, sizeof(buf));
            if (++links > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return "";
            if (std::string why = restart(std::string(buf, static_cast<size_t>(n))); !why.empty()) return why;
            continue;
        }
        // What the link leads to in the end is judged by the caller.
        if (parts.empty()) return "";
        if (name != "..")
            shown += "/" + name;
        else if (const size_t slash = shown.find_last_of('/'); slash != std::string::npos)
            shown.erase(slash);
        where = shown.empty() ? "/" : shown;
        Fd next(openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok() || fstat(next.get(), &st) != 0) return "";
        if (std::string why = Fault(st, true); !why.empty()) return why;
        at = std::move(next);
    }
    return "";
}

// The first entry of the tree under `dir` (named `path`) that root alone
// does not control, with why; empty when there is none. A link is judged by
// the way to what it leads to and by that; the walk never goes through one.
bool FindFault(int dir, const std::string &path, std::string &entry, std::string &why) {
    Fd listed(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR *)> stream(listed.ok() ? fdopendir(listed.get()) : nullptr, closedir);
    if (!stream) {
        entry = path, why = std::string("cannot be read: ") + strerror(errno);
        return true;
    }
    listed.release();
    errno = 0;
    while (struct dirent *e = readdir(stream.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        entry = path + "/" + name;
        struct stat st;
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = std::string("cannot be examined: ") + strerror(errno);
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != geteuid()) {
                why = "belongs to user " + std::to_string(st.st_uid) + ", not to root";
                return true;
            }
            char target[PATH_MAX];
            const ssize_t n = readlinkat(dir, e->d_name, target, sizeof(target));
            std::string where;
            why.clear();
            if (n > 0 && static_cast<size_t>(n) < sizeof(target))
                why = WayFault(dir, path, std::string(target, static_cast<size_t>(n)), where);
            if (!why.empty()) {
                why = "is a link whose way passes [" + where + "], which " + why;
                return true;
            }
            if (fstatat(dir, e->d_name, &st, 0) != 0) {
                why = "is a link that leads nowhere";
                return true;
            }
            why = Fault(st, false);
            if (!why.empty()) {
                why = "is a link to what " + why;
                return true;
            }
            continue;
        }
        why = Fault(st, false);
        if (!why.empty()) return true;
        if (S_ISDIR(st.st_mode)) {
            Fd sub(openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.ok()) {
                why = std::string("cannot be read: ") + strerror(errno);
                return true;
            }
            if (FindFault(sub.get(), entry, entry, why)) return true;
        }
        errno = 0;
    }
    if (errno != 0) {
        entry = path, why = std::string("cannot be read: ") + strerror(errno);
        return true;
    }
    return false;
}

}  // namespace

namespace updt_places {

int CheckPatchDirectory() {
    const std::string place = std::string("the patch directory [") + gszPatchDir + "]";
    Fd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!here.ok() || fstat(here.get(), &st) != 0) return Refuse(place, gszPatchDir, "cannot be examined");
    if (const std::string why = Fault(st, false); !why.empty()) return Refuse(place, gszPatchDir, why);
    std::string entry, why;
    if (FindFault(here.get(), gszPatchDir, entry, why)) return Refuse(place, entry, why);
    return 0;
}

int CheckVolume(const char *szVolume, std::string &real) {
    const std::string place = std::string("the volume [") + szVolume + "]";
    // The way the path takes, from the working directory where it is
    // relative: a link on it that another user may point elsewhere, or a
    // directory whose entries they may rename, could have the run stage
    // into a place of theirs after this check.
    Fd here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string where;
    if (const std::string why = here.ok() ? WayFault(here.get(), gszPatchDir, szVolume, where) : "cannot be examined";
        !why.empty())
        return Refuse(place, where, why);
    char resolved[PATH_MAX];
    if (realpath(szVolume, resolved) == nullptr) return Refuse(place, szVolume, "does not exist");
    real = resolved;
    // Every directory from the root down: one that others may rename
    // entries of could have the whole volume swapped.
    Fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string path;
    for (const char *p = resolved;;) {
        struct stat st;
        if (!dir.ok() || fstat(dir.get(), &st) != 0)
            return Refuse(place, path.empty() ? "/" : path, "cannot be examined");
        if (!S_ISDIR(st.st_mode)) return Refuse(place, path, "is not a directory");
        if (const std::string why = Fault(st, true); !why.empty()) return Refuse(place, path.empty() ? "/" : path, why);
        while (*p == '/') ++p;
        if (*p == '\0') return 0;
        const char *end = strchrnul(p, '/');
        const std::string name(p, static_cast<size_t>(end - p));
        path += "/" + name;
        dir.reset(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        p = end;
    }
}

int UseVolume(const char *szVolume, char *szUsed, size_t cbUsed) {
    std::string real;
    if (const int rc = CheckVolume(szVolume, real); rc != 0) return rc;
    if (real.size() >= cbUsed)
        return Refuse(std::string("the volume [") + szVolume + "]", real,
                      "is longer than " + std::to_string(cbUsed - 1) + " characters");
    memcpy(szUsed, real.c_str(), real.size() + 1);
    return 0;
}

}  // namespace updt_places
