// Files that the run reads from the patch and makes on the volume: opened
// and made so that no link planted at their names is followed and no FIFO
// or device is waited on; and the paths joined to name them.
#include "updater_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "vlibc_raii.h"

namespace updt {

int OpenRegular(const char *szPath, bool blFollowLink, int at) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (blFollowLink ? 0 : O_NOFOLLOW);
    struct stat st;
    // A special file is refused before it is opened: opening a device can
    // act on it, and only the file opened can be trusted to be the one seen.
    if (fstatat(at, szPath, &st, blFollowLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    vlibc::Descriptor fd(openat(at, szPath, flags));
    if (!fd.ok()) return -1;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never wait; the flag goes for whoever
    // inherits the descriptor.
    int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

int OpenOwnFile(const char *szPath, struct stat &st, int at) {
    vlibc::Descriptor fd(OpenRegular(szPath, false, at));
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return -1;
    if (!IsOwnFile(st)) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

FILE *OpenRegularStream(const char *szPath, bool blFollowLink) {
    vlibc::Descriptor fd(OpenRegular(szPath, blFollowLink));
    FILE *fp = fd.ok() ? fdopen(fd.get(), "r") : nullptr;
    if (fp != nullptr) fd.release();
    return fp;
}

OwnFile WriteOwnFile(const char *szPath, std::string_view content, struct stat *pMade) {
    char szTemp[4096];
    int len = snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(szTemp)) {
        errno = ENAMETOOLONG;
        return OwnFile::kNotMade;
    }
    vlibc::Descriptor fd(mkostemp(szTemp, O_CLOEXEC));
    if (!fd.ok()) return OwnFile::kNotMade;
    OwnFile result = OwnFile::kNotMade;
    // Readable by the programs that show it, writable by the run alone.
    if (fchmod(fd.get(), 0644) == 0 && (pMade == nullptr || fstat(fd.get(), pMade) == 0))
        result = WriteFull(fd.get(), content.data(), content.size()) ? OwnFile::kMade : OwnFile::kNotWritten;
    if (result == OwnFile::kMade && rename(szTemp, szPath) == 0) return result;
    int e = errno;
    unlink(szTemp);
    errno = e;
    return result == OwnFile::kMade ? OwnFile::kNotMade : result;
}

bool ReplaceWithOwnFile(const char *szPath) {
    if (WriteOwnFile(szPath, {}) == OwnFile::kMade) return true;
    syslog(LOG_ERR, "%s:%d Failed to make %s [%m]", __FILE_NAME__, __LINE__, szPath);
    return false;
}

bool IsOwnFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

bool IsOwnDirectory(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

int OpenOwnDirectory(const char *szPath, int at, int flags) {
    vlibc::Descriptor fd(openat(at, szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | flags));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return -1;
    if (!IsOwnDirectory(st)) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

OwnFile WriteSyncedFile(int dir, const char *szName, std::initializer_list<std::string_view> parts, mode_t mode,
                        Put put, struct stat *pMade) {
    const std::string made = put == Put::kAtTheName ? szName : std::string(szName) + ".new";
    if (unlinkat(dir, made.c_str(), 0) != 0 && errno != ENOENT) return OwnFile::kNotMade;
    // Made where no link is followed and nothing that stood there is opened.
    vlibc::Descriptor fd(
        openat(dir, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.ok()) return OwnFile::kNotMade;
    auto undo = [&](OwnFile result) {
        int e = errno;
        unlinkat(dir, made.c_str(), 0);
        errno = e;
        return result;
    };
    if (fchmod(fd.get(), mode) != 0) return undo(OwnFile::kNotMade);
    if (pMade != nullptr && fstat(fd.get(), pMade) != 0) return undo(OwnFile::kNotMade);
    bool ok = true;
    for (std::string_view part : parts) ok = ok && WriteFull(fd.get(), part.data(), part.size());
    ok = ok && SyncOpen(fd.get());
    ok = close(fd.release()) == 0 && ok;
    if (ok && put == Put::kByRename) ok = renameat(dir, made.c_str(), dir, szName) == 0;
    if (!ok) return undo(OwnFile::kNotWritten);
    if (SyncOpen(dir)) return OwnFile::kMade;
    // A file at its name that may not be there after a power cut is no
    // file to vouch for anything; a replacement by rename stays, as the old
    // file is gone from the name already.
    return put == Put::kAtTheName ? undo(OwnFile::kNotWritten) : OwnFile::kNotWritten;
}

bool KeepOwnFile(const char *szPath) {
    struct stat st;
    if (lstat(szPath, &st) == 0 && (S_ISDIR(st.st_mode) || IsOwnFile(st))) return true;
    return ReplaceWithOwnFile(szPath);
}

bool SyncOpen(int fd) { return fsync(fd) == 0; }

uint64_t Unforeseeable() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof(bits), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(bits))) return bits;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           (static_cast<uint64_t>(getpid()) << 20);
}

bool FileFingerprint(const char *szPath, uint32_t &crc, uint64_t &size, bool blFollowLink) {
    vlibc::Descriptor fd(updt::OpenRegular(szPath, blFollowLink));
    if (!fd.ok()) return false;
    unsigned char buf[16384];
    uLong sum = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    ssize_t got;
    while ((got = read(fd.get(), buf, sizeof(buf))) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        sum = crc32(sum, buf, static_cast<uInt>(got));
        total += static_cast<uint64_t>(got);
    }
    crc = static_cast<uint32_t>(sum);
    size = total;
    return true;
}

bool WriteFull(int fd, const void *pData, size_t cb) {
    const char *p = static_cast<const char *>(pData);
    while (cb > 0) {
        ssize_t n = write(fd, p, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

bool JoinPath(char (&out)[kPathBytes], const char *dir, const char *name) {
    int n = snprintf(out, sizeof(out), "%s/%s", dir, name);
    return n >= 0 && n < kPathBytes;
}

std::string DirectoryOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

std::string LastName(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace updt
