// Verifies a directory against its "checksum.zorv": every file line by the
// file's CRC and size as "/usr/bin/cksum -o 3" prints them and by its
// four-byte sample, and the optional "#Zorvcksum" trailer by its totals.
// The first failure ends the verification.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "checksum_line.h"
#include "zorv.h"
#include "vlibc_raii.h"

namespace {

using namespace zorv::checksum;

constexpr const char *kChecksumFile = "checksum.zorv";
constexpr const char *kCksum = "/usr/bin/cksum";
constexpr std::string_view kTrailerKeyword = "Zorvcksum";

// Totals over the verified lines, kept wide so that a total past the
// format's 32 bits is refused instead of wrapping.
struct Totals {
    int64_t sizes = 0;
    int64_t positions = 0;
    int64_t sums = 0;
};

bool AddWithin(int64_t &total, int64_t value) {
    total += value;
    return FitsInt32(total);
}

// cksum's output stream, always closed through the popen list.
class CksumStream {
public:
    explicit CksumStream(const char *szFile) : fp_(VLIBCProcPopen(kCksum, "r", "-o", "3", szFile, nullptr)) {}
    ~CksumStream() {
        if (fp_ != nullptr) VLIBCProcPclose(fp_);
    }
    CksumStream(const CksumStream &) = delete;
    CksumStream &operator=(const CksumStream &) = delete;
    FILE *get() const { return fp_; }
    // cksum's wait status: 0 when it read the file and exited with 0.
    int Close() {
        int status = VLIBCProcPclose(fp_);
        fp_ = nullptr;
        return status;
    }

private:
    FILE *fp_;
};

bool WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// The reference file's path is fixed and this runs as root: whatever stands
// there (a planted link or file) is removed, and the new file is created
// exclusively, so that nothing in its place can be followed or swapped in.
int CreateReference() {
    if (unlink(kReferencePath) != 0 && errno != ENOENT) return -1;
    int fd = open(kReferencePath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0) fchmod(fd, 0600);
    return fd;
}

// Copies cksum's output for the file into the reference file.
int CopyCksumOutput(int fd, const char *szFile) {
    CksumStream cksum(szFile);
    if (cksum.get() == nullptr) return VLIBC_ERR_SYSTEM;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, cksum.get())) > 0)
        if (!WriteAll(fd, buf, n)) return VLIBC_ERR_WRITE;
    if (ferror(cksum.get())) return VLIBC_ERR_SYSTEM;
    return cksum.Close() == 0 ? 0 : VLIBC_ERR_SYSTEM;
}

// Rewrites the reference file with what the file's CRC and size must read.
int WriteReference(const char *szFile, const struct stat &st) {
    int fd = CreateReference();
    if (fd < 0) return VLIBC_ERR_SYSTEM;
    int rc = 0;
    int failure = VLIBC_ERR_SYSTEM;  // a fixed text written short
    if (HasFixedSample(st.st_mode) || S_ISLNK(st.st_mode)) {
        char text[32];
        int n = snprintf(text, sizeof text, "0 %" PRId64 "\n", S_ISLNK(st.st_mode) ? int64_t{st.st_size} : 0);
        if (!WriteAll(fd, text, static_cast<size_t>(n))) rc = failure;
    } else {
        failure = VLIBC_ERR_WRITE;
        rc = CopyCksumOutput(fd, szFile);
    }
    if (close(fd) != 0 && rc == 0) rc = failure;
    return rc;
}

// The five fields of a file line.
struct FileLine {
    std::string_view crc, size, path, position, sum;
};

bool ParseFileLine(const char *szLine, FileLine &f) {
    const char *p = szLine;
    return NextField(p, kNumberChars, f.crc) && NextField(p, kNumberChars, f.size) &&
           NextField(p, kPathChars, f.path) && NextField(p, kNumberChars, f.position) &&
           NextField(p, kNumberChars, f.sum);
}

int VerifyFileLine(const char *szDir, const char *szLine, Totals &totals) {
    FileLine f;
    if (!ParseFileLine(szLine, f)) return VLIBC_ERR_CHECKSUM;
    int64_t size = FieldNumber(f.size), position = FieldNumber(f.position), sum = FieldNumber(f.sum);
    if (!FitsInt32(size) || !FitsInt32(position) || !FitsInt32(sum)) return VLIBC_ERR_OUT_OF_RANGE;
    char szFile[kPathBytes];
    if (!JoinPath(szFile, szDir, f.path)) return VLIBC_ERR_STAT;
    struct stat st;
    if (lstat(szFile, &st) != 0) return VLIBC_ERR_STAT;
    // Refused before cksum spends its time reading a file the format cannot describe.
    if (!HasFixedSample(st.st_mode) && !FitsInt32(st.st_size)) return VLIBC_ERR_OUT_OF_RANGE;
    int rc = WriteReference(szFile, st);
    if (rc != 0) return rc;
    if (!AddWithin(totals.positions, position)) return VLIBC_ERR_OUT_OF_RANGE;
    int offset = static_cast<int>(position), sampleSum = 0, sampleSize = 0;
    rc = ChecksumSampleGet(szFile, &offset, &sampleSum, &sampleSize);
    if (rc != 0) return rc;
    if (sum != sampleSum || size != sampleSize) return VLIBC_ERR_CHECKSUM;
    if (!AddWithin(totals.sums, sampleSum)) return VLIBC_ERR_OUT_OF_RANGE;
    rc = ChecksumTmpCompare(ShortField(f.crc).sz, ShortField(f.size).sz);
    if (rc != 0) return rc;
    if (!AddWithin(totals.sizes, sampleSize)) return VLIBC_ERR_OUT_OF_RANGE;
    return 0;
}

// "#", blanks, "Zorvcksum" and the three totals, in the order sizes,
// positions, sums; szLine starts after the '#'.
int VerifyTrailer(const char *szLine, const Totals &totals, bool verified) {
    const char *p = szLine;
    std::string_view keyword, field;
    if (!NextField(p, kNumberChars, keyword) || keyword != kTrailerKeyword) return VLIBC_ERR_CHECKSUM;
    for (int64_t total : {totals.sizes, totals.positions, totals.sums})
        if (!NextField(p, kNumberChars, field) || FieldNumber(field) != total) return VLIBC_ERR_CHECKSUM;
    return verified ? 0 : VLIBC_ERR_CHECKSUM;
}

// True when this line ended the file without a line feed. A line cut at the
// line buffer also lacks its line feed, but the file goes on after it.
bool EndedFile(const char *szLine, FILE *fp) {
    size_t n = strlen(szLine);
    return (n == 0 || szLine[n - 1] != '\n') && feof(fp);
}

}  // namespace

extern "C" int ChecksumDirVerifyEx(const char *szDir, int blStrict) {
    if (szDir == nullptr) return VLIBC_ERR_EMPTY_ARGUMENT;
    char szPath[kPathBytes];
    if (!JoinPath(szPath, szDir, kChecksumFile)) return VLIBC_ERR_OPEN;
    vlibc::File fp(fopen(szPath, "re"));
    if (!fp) return VLIBC_ERR_OPEN;
    Totals totals;
    bool verified = false;
    char line[kLineBytes];
    for (;;) {
        if (fgets(line, sizeof line, fp.get()) == nullptr) {
            // A read error is not the end of the list: lines may be unread.
            if (ferror(fp.get())) return VLIBC_ERR_READ;
            return !blStrict && verified ? 0 : VLIBC_ERR_CHECKSUM;
        }
        if (line[0] == '\n' || line[0] == '\0') return VLIBC_ERR_CHECKSUM;
        if (line[0] == '#') return VerifyTrailer(line + 1, totals, verified);
        int rc = VerifyFileLine(szDir, line, totals);
        if (rc != 0) return rc;
        if (ferror(fp.get())) return VLIBC_ERR_READ;
        if (EndedFile(line, fp.get())) return blStrict ? VLIBC_ERR_CHECKSUM : 0;
        verified = true;
    }
}

extern "C" int ChecksumDirVerify(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0') return VLIBC_ERR_EMPTY_ARGUMENT;
    return ChecksumDirVerifyEx(szDir, 0);
}
