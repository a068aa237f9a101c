// mkdir -p with three controls the tool lacks: replacing a non-directory
// that stands in the way, an owner and an exact mode for the directories it
// creates, and the position in the path where it stopped.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "../zorv_internal.h"
#include "zorv.h"
#include "vlibc_raii.h"

namespace {

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

// How the directories this call creates are made.
struct Creation {
    mode_t mode;
    bool chown;
    uid_t uid;
    gid_t gid;
};

// Sets the umask to 0 for an exact mode and puts the old one back.
class UmaskScope {
public:
    explicit UmaskScope(bool active) : active_(active), old_(active ? umask(0) : 0) {}
    ~UmaskScope() {
        if (active_) umask(old_);
    }
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;

private:
    bool active_;
    mode_t old_;
};

bool IsDirectory(const char *szPath) {
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// True when a directory stands at szDir afterwards; errno tells why not.
bool MakeDirectory(const char *szDir, const Creation &how) {
    if (mkdir(szDir, how.mode) == 0) {
        if (how.chown && chown(szDir, how.uid, how.gid) != 0) {
            // The directory is usable without its owner; nothing to undo.
        }
        return true;
    }
    // Another process may have made it meanwhile.
    return errno == EEXIST && IsDirectory(szDir);
}

// Makes sure one prefix of the path is a directory; 0 or the error code.
int EnsureComponent(const char *szPrefix, bool blLast, bool blRemoveNonDir, const Creation &how) {
    struct stat st;
    if (stat(szPrefix, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        if (!blRemoveNonDir) {
            errno = blLast ? EEXIST : ENOTDIR;
            return blLast ? VLIBC_ERR_EXISTS : VLIBC_ERR_NOT_DIRECTORY;
        }
        unlink(szPrefix);  // a failure shows in the mkdir below
    }
    return MakeDirectory(szPrefix, how) ? 0 : VLIBC_ERR_MKDIR;
}

}  // namespace

extern "C" int ZORVFSMkdirP(const char *szPath, const char **pszFailPos, int blRemoveNonDir, uid_t uid, gid_t gid,
                            int mode) {
    if (szPath == nullptr) {
        ZORV_BAD_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (*szPath == '\0') {
        ZORV_BAD_ARGUMENT("0 != *szPath");
        return -1;
    }
    vlibc::HeapPtr<char> copy(strdup(szPath));
    if (!copy) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    Creation how = {static_cast<mode_t>(mode == -1 ? 0777 : mode), uid != kNoUid || gid != kNoGid,
                    uid != kNoUid ? uid : geteuid(), gid != kNoGid ? gid : getegid()};
    UmaskScope umaskScope(mode != -1);

    char *text = copy.get();
    size_t start = text[0] == '/' ? 1 : 0;
    for (;;) {
        size_t end = start + strcspn(text + start, "/");
        bool last = text[end] == '\0' || text[end + 1] == '\0';
        char ending = text[end];
        text[end] = '\0';
        int code = EnsureComponent(text, last, blRemoveNonDir != 0, how);
        text[end] = ending;
        if (code != 0) {
            VLIBC_ERROR(code);
            if (pszFailPos != nullptr) *pszFailPos = szPath + start;
            return -1;
        }
        if (last) {
            if (pszFailPos != nullptr) *pszFailPos = szPath + end;
            return 0;
        }
        start = end + 1;
    }
}
