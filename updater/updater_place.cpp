// Names taken in one rename, whatever another user puts there. See
// updater_place.h.
#include "updater_place.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "updater_file.h"
#include "updater_move.h"
#include "vlibc_raii.h"

namespace updt {
namespace {

// Past this, another user is taking the name again and again faster than
// one rename: the run gives up on the name rather than spin.
constexpr int kPlaceTries = 64;

// `name` in the directory that holds `path`.
std::string Beside(std::string_view path, const std::string &name) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return name;
    return std::string(path.substr(0, slash + 1)) + name;
}

bool IsRunsOwnOfKind(const struct stat &st, bool directory) {
    return directory ? IsOwnDirectory(st) : IsOwnFile(st);
}

// A rename that never replaces: false with errno EEXIST when `to` is taken,
// EINVAL or ENOSYS where the file system or the kernel cannot tell.
bool RenameNoReplace(const char *from, const char *to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
}

bool Unsupported(int e) { return e == EINVAL || e == ENOSYS; }

// The entry at `szPath` goes under a fresh name beside `szNear`: where no
// one else's name is ever taken by it, and where it stays.
bool SetAsideNear(const char *szPath, const char *szNear) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string aside = Beside(szNear, FreshName(LastName(szNear), ".aside-"));
        bool moved = RenameNoReplace(szPath, aside.c_str());
        // Without renameat2: the fresh name, free now, is one that no one
        // could have taken in between.
        struct stat st;
        if (!moved && Unsupported(errno) && lstat(aside.c_str(), &st) != 0 && errno == ENOENT)
            moved = rename(szPath, aside.c_str()) == 0;
        if (moved) {
            syslog(LOG_ERR, "%s:%d [%s] is not the updater's own: set aside as [%s]", __FILE_NAME__, __LINE__, szNear,
                   aside.c_str());
            return true;
        }
        if (errno == ENOENT) return true;
        if (errno != EEXIST && !Unsupported(errno)) break;
    }
    syslog(LOG_ERR, "%s:%d fail to set [%s] aside [%m]", __FILE_NAME__, __LINE__, szPath);
    return false;
}

// An entry of the run's own goes: a file in one unlink, a directory off its
// name in one rename and then removed.
bool RemoveOwn(const char *szPath, const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return RemoveWhole(szPath);
    if (unlink(szPath) == 0 || errno == ENOENT) return true;
    syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", __FILE_NAME__, __LINE__, szPath);
    return false;
}

// What an exchange left at `szFrom`, having stood at `szTo`: another user's
// entry that took the name between the clearing and the rename.
bool DisposeOfDisplaced(const char *szFrom, const char *szTo, bool directory) {
    struct stat st;
    if (lstat(szFrom, &st) != 0) return errno == ENOENT;
    return IsRunsOwnOfKind(st, directory) ? RemoveOwn(szFrom, st) : SetAsideNear(szFrom, szTo);
}

// Where renameat2 cannot be had: a file is linked at the name, which never
// replaces anything, and then leaves its fresh name; a directory is renamed
// there, which replaces nothing but an empty directory that another user
// makes in the instant after the clearing.
bool PutInPlaceWithoutRenameat2(const char *szFrom, const char *szTo, bool directory) {
    for (int tries = 0; tries < kPlaceTries; ++tries) {
        if (!ClearName(szTo, directory)) return false;
        if (directory ? rename(szFrom, szTo) == 0 : link(szFrom, szTo) == 0) {
            if (!directory && unlink(szFrom) != 0)
                syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", __FILE_NAME__, __LINE__, szFrom);
            return true;
        }
        // A file system without hard links: a rename is all there is.
        if (!directory && errno == EPERM) return rename(szFrom, szTo) == 0;
        if (errno != EEXIST && errno != ENOTEMPTY) return false;
    }
    errno = EEXIST;
    return false;
}

bool Logged(bool ok, const char *szFrom, const char *szTo) {
    if (!ok) syslog(LOG_ERR, "%s:%d fail to rename %s to %s [%m]", __FILE_NAME__, __LINE__, szFrom, szTo);
    return ok;
}

// What stands at `szTo` goes to `szKeepAs` as `szFrom` takes its place.
bool PutInPlaceKeeping(const char *szFrom, const char *szTo, const char *szKeepAs) {
    struct stat st;
    if (lstat(szTo, &st) != 0 && errno == ENOENT) return Logged(rename(szFrom, szTo) == 0, szFrom, szTo);
    if (renameat2(AT_FDCWD, szFrom, AT_FDCWD, szTo, RENAME_EXCHANGE) == 0) {
        if (Logged(rename(szFrom, szKeepAs) == 0, szFrom, szKeepAs)) return true;
        renameat2(AT_FDCWD, szFrom, AT_FDCWD, szTo, RENAME_EXCHANGE);
        return false;
    }
    if (!Unsupported(errno)) return Logged(false, szFrom, szTo);
    if (!Logged(rename(szTo, szKeepAs) == 0, szTo, szKeepAs)) return false;
    if (Logged(rename(szFrom, szTo) == 0, szFrom, szTo)) return true;
    Logged(rename(szKeepAs, szTo) == 0, szKeepAs, szTo);
    return false;
}

}  // namespace

std::string FreshName(const std::string &name, const char *tag) {
    char suffix[32];
    snprintf(suffix, sizeof(suffix), "%016" PRIx64, Unforeseeable());
    return name + tag + suffix;
}

bool SetAside(const char *szPath, const char *szNear) {
    struct stat st;
    if (lstat(szPath, &st) != 0 && errno == ENOENT) return true;
    return SetAsideNear(szPath, szNear != nullptr ? szNear : szPath);
}

bool ClearName(const char *szPath, bool blDirectory) {
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) return true;
        syslog(LOG_ERR, "%s:%d fail to stat %s [%m]", __FILE_NAME__, __LINE__, szPath);
        return false;
    }
    return IsRunsOwnOfKind(st, blDirectory) ? RemoveOwn(szPath, st) : SetAsideNear(szPath, szPath);
}

bool PutInPlace(const char *szFrom, const char *szTo, const char *szKeepAs) {
    if (szKeepAs != nullptr) return PutInPlaceKeeping(szFrom, szTo, szKeepAs);
    struct stat from;
    if (lstat(szFrom, &from) != 0 || !ClearName(szTo, S_ISDIR(from.st_mode))) {
        syslog(LOG_ERR, "%s:%d fail to put %s in place of %s [%m]", __FILE_NAME__, __LINE__, szFrom, szTo);
        return false;
    }
    bool placed = false, unsupported = false;
    for (int tries = 0; !placed && !unsupported && tries < kPlaceTries; ++tries) {
        if (RenameNoReplace(szFrom, szTo)) {
            placed = true;
        } else if (errno == EEXIST) {
            // Taken again since it was cleared: one exchange gives the run
            // the name, whoever keeps taking it.
            if (renameat2(AT_FDCWD, szFrom, AT_FDCWD, szTo, RENAME_EXCHANGE) == 0) {
                // The entry has the name whatever becomes of what it displaced.
                DisposeOfDisplaced(szFrom, szTo, S_ISDIR(from.st_mode));
                return true;
            }
            unsupported = Unsupported(errno);
            if (!unsupported && errno != ENOENT) break;
        } else {
            unsupported = Unsupported(errno);
            if (!unsupported) break;
        }
    }
    if (unsupported) placed = PutInPlaceWithoutRenameat2(szFrom, szTo, S_ISDIR(from.st_mode));
    if (!placed)
        syslog(LOG_ERR, "%s:%d fail to put %s in place of %s [%m]", __FILE_NAME__, __LINE__, szFrom, szTo);
    return placed;
}

int CreateFresh(const char *szPath, mode_t mode) {
    const std::string fresh = Beside(szPath, FreshName(LastName(szPath), ".zorvnew."));
    vlibc::Descriptor fd(
        open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.ok() || fchmod(fd.get(), mode) != 0 || !PutInPlace(fresh.c_str(), szPath)) {
        syslog(LOG_ERR, "%s:%d Failed to create %s [%m]", __FILE_NAME__, __LINE__, szPath);
        if (fd.ok()) unlink(fresh.c_str());
        return -1;
    }
    return fd.release();
}

}  // namespace updt
