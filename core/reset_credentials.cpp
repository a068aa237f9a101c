// Credential reset: a process (as a rule a child about to exec) takes the
// identity of a user named by a user-database record, a user name or an
// executable's owner. A full reset changes real, effective and saved ids for
// good; an effective-only reset keeps root as the real and saved ids so that
// the guarded entries can become root again.
#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "vlibc.h"
#include "vlibc_raii.h"

namespace {

constexpr int kPriority = LOG_AUTH | LOG_ERR;

// The text of an error number, from a zero-filled buffer.
class ErrorText {
public:
    explicit ErrorText(int err) : szText_(strerror_r(err, szBuf_, sizeof(szBuf_))) {}
    const char *c_str() const { return szText_; }

private:
    char szBuf_[8192] = {};
    const char *szText_;
};

using LookupBuffer = vlibc::HeapPtr<char>;

// The buffer for getpwnam_r and getpwuid_r; empty (after its message) when
// it cannot be allocated.
LookupBuffer AllocLookupBuffer(long *pcb) {
    long cb = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (cb == -1) cb = 16384;
    *pcb = cb;
    LookupBuffer buf(static_cast<char *>(malloc(cb)));
    if (!buf) syslog(kPriority, "ERROR: malloc(%ld) [%s]", cb, ErrorText(errno).c_str());
    return buf;
}

// Becomes root again, which works while the real or saved ids are root.
int BecomeRootAgain(const char *szEntry) {
    if (CredentialsSetEffective(0, 0) == 1) return 1;
    syslog(kPriority, "ERROR: You shall not pass by %s!", szEntry);
    return 0;
}

}  // namespace

extern "C" int CredentialsInitGroups(const char *szUser, gid_t gid) {
    if (initgroups(szUser, gid) == 0) return 1;
    syslog(kPriority, "ERROR: initgroups(%s, %d) [%s]", szUser, static_cast<int>(gid), ErrorText(errno).c_str());
    return 0;
}

// The group changes before the user: once the effective user is not root,
// the group could no longer be changed.
extern "C" int CredentialsSetEffective(uid_t uid, gid_t gid) {
    if (getegid() != gid && setresgid(-1, gid, -1) != 0) return 0;
    if (geteuid() != uid && setresuid(-1, uid, -1) != 0) return 0;
    return 1;
}

extern "C" int CredentialsGroupIsOne(uid_t, gid_t gid) { return gid == 1 ? 1 : 0; }

extern "C" int ResetCredentialsCore(struct passwd pw, bool fEffectiveOnly) {
    if (CredentialsInitGroups(pw.pw_name, pw.pw_gid) != 1) return 0;
    if (fEffectiveOnly) return CredentialsSetEffective(pw.pw_uid, pw.pw_gid);
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) return 0;
    return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0 ? 1 : 0;
}

extern "C" int ResetCredentialsByNameCore(const char *szUser, bool fEffectiveOnly) {
    if (szUser == nullptr) {
        syslog(kPriority, "ERROR: user shall NOT be NULL");
        return 0;
    }
    long cb;
    LookupBuffer buf = AllocLookupBuffer(&cb);
    if (!buf) return 0;
    struct passwd pw, *found = nullptr;
    int rc = getpwnam_r(szUser, &pw, buf.get(), cb, &found);
    if (found == nullptr) {
        syslog(kPriority, "ERROR: getpwnam(%s) [%s]", szUser, rc == 0 ? "Name not found" : ErrorText(rc).c_str());
        return 0;
    }
    return ResetCredentialsCore(pw, fEffectiveOnly);
}

extern "C" int ResetCredentialsByExecutableCore(const char *szPath, int fFollow) {
    if (szPath == nullptr) {
        syslog(kPriority, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st;
    if ((fFollow ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        syslog(kPriority, "ERROR: stat(%s) [%s]", szPath, ErrorText(errno).c_str());
        return 0;
    }
    long cb;
    LookupBuffer buf = AllocLookupBuffer(&cb);
    if (!buf) return 0;
    struct passwd pw, *found = nullptr;
    int rc = getpwuid_r(st.st_uid, &pw, buf.get(), cb, &found);
    if (found == nullptr) {
        syslog(kPriority, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc == 0 ? "UID not found" : ErrorText(rc).c_str());
        return 0;
    }
    // The file's group only chooses the kind of reset; the ids set are the
    // owner's own.
    return ResetCredentialsCore(pw, CredentialsGroupIsOne(st.st_uid, st.st_gid) == 1);
}

extern "C" int ResetCredentials(struct passwd pw, bool fEffectiveOnly) {
    if (BecomeRootAgain("ResetCredentials") != 1) return 0;
    return ResetCredentialsCore(pw, fEffectiveOnly);
}

extern "C" int ResetCredentialsByName(const char *szUser, bool fEffectiveOnly) {
    if (BecomeRootAgain("ResetCredentialsByName") != 1) return 0;
    return ResetCredentialsByNameCore(szUser, fEffectiveOnly);
}

extern "C" int ResetCredentialsByExecutable(const char *szPath, int fFollow) {
    if (BecomeRootAgain("ResetCredentialsByExecutable") != 1) return 0;
    return ResetCredentialsByExecutableCore(szPath, fFollow);
}

int ResetCredentialsByNameCore(const std::string &strUser, bool fEffectiveOnly) {
    return ResetCredentialsByNameCore(strUser.c_str(), fEffectiveOnly);
}

int ResetCredentialsByExecutableCore(const std::string &strPath, int fFollow) {
    return ResetCredentialsByExecutableCore(strPath.c_str(), fFollow);
}

int ResetCredentialsByName(const std::string &strUser, bool fEffectiveOnly) {
    return ResetCredentialsByName(strUser.c_str(), fEffectiveOnly);
}

int ResetCredentialsByExecutable(const std::string &strPath, int fFollow) {
    return ResetCredentialsByExecutable(strPath.c_str(), fFollow);
}
