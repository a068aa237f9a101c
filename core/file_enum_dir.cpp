// Listing the directories and regular files of a directory into a list.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "vlibc.h"

namespace {

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

bool IsDotOrDotDot(const char *szName) {
    return szName[0] == '.' && (szName[1] == '\0' || (szName[1] == '.' && szName[2] == '\0'));
}

// Whether the entry is of a kind the flags ask for. Examined relative to the
// open directory, so no joined path can be cut; links are followed and an
// entry that cannot be examined (a dangling link) is passed over.
bool IsWantedKind(DIR *dir, const char *szName, int flags) {
    struct stat st;
    if (fstatat(dirfd(dir), szName, &st, 0) != 0) return false;
    if (S_ISDIR(st.st_mode)) return (flags & VLIBC_FILE_ENUM_DIR) != 0;
    if (S_ISREG(st.st_mode)) return (flags & VLIBC_FILE_ENUM_REGULAR) != 0;
    return false;
}

}  // namespace

extern "C" int VLIBCFileEnumDir(const char *szDir, const char *szPattern, VLIBC_LIST **ppList, int flags) {
    if (szDir == nullptr || ppList == nullptr || *ppList == nullptr || flags < 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(szDir));
    if (dir == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    if ((flags & (VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REGULAR)) == 0)
        flags |= VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REGULAR;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir.get());
        if (entry == nullptr) break;
        const char *szName = entry->d_name;
        if (IsDotOrDotDot(szName) || !IsWantedKind(dir.get(), szName, flags)) continue;
        if (szPattern != nullptr && VLIBCFileLineMatch(szName, szPattern, flags) != 1) continue;
        // A listing that silently lacks an entry would be taken as complete.
        if (VLIBCListAppend(ppList, szName) < 0) {
            VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    if (errno != 0) {
        VLIBC_ERROR(VLIBC_ERR_READ);
        return -1;
    }
    return (*ppList)->nItem;
}
