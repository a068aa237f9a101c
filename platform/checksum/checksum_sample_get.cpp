// The four-byte sample of a file that a "checksum.zorv" line carries besides
// its CRC: writers and the verifier take it the same way, so a position that
// a writer stored samples the same bytes again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "checksum_line.h"
#include "zorv.h"
#include "vlibc_raii.h"

namespace {

using zorv::checksum::FitsInt32;

struct Sample {
    int64_t offset;
    int sum;
};

// What devices, FIFOs and empty files yield without being read.
Sample FixedSample(mode_t mode) {
    if (S_ISBLK(mode)) return {117, 2552};
    if (S_ISCHR(mode)) return {130, 1814};
    if (S_ISFIFO(mode)) return {51, 1824};
    return {0, 2767};  // an empty file
}

// Near the end of the file the sample moves back so that four bytes (or the
// whole of a smaller file) lie inside it; an offset this produced is never
// moved again.
int64_t PullBack(int64_t offset, int64_t size) {
    if (offset + 3 < size) return offset;
    if (offset <= 3) return size >= 4 ? size - 4 : 0;
    return offset - 4;
}

// Reads up to four bytes at `offset` and adds them; 0 or the error code.
int SumAt(const char *szPath, const struct stat &st, int64_t offset, int64_t size, int *pSum) {
    // The file lstat saw, not whatever a link or a FIFO put in its place since.
    vlibc::Descriptor file(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (file.get() < 0 || fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return VLIBC_ERR_OPEN;
    if (lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return VLIBC_ERR_SEEK;
    unsigned char buf[4] = {};
    size_t want = size < 4 ? static_cast<size_t>(size) : sizeof buf;
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(file.get(), buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return VLIBC_ERR_READ;
        got += static_cast<size_t>(n);
    }
    *pSum = buf[0] + buf[1] + buf[2] + buf[3];
    return 0;
}

}  // namespace

extern "C" int ChecksumSampleGet(const char *szPath, int *pOffset, int *pSum, int *pSize) {
    if (szPath == nullptr || pOffset == nullptr || pSum == nullptr || pSize == nullptr)
        return VLIBC_ERR_BAD_PARAMETER;
    struct stat st;
    if (lstat(szPath, &st) != 0) return VLIBC_ERR_STAT;
    int64_t size = 0;
    Sample sample = FixedSample(st.st_mode);
    if (!zorv::checksum::HasFixedSample(st.st_mode)) {
        size = st.st_size;
        // The format's numbers are 32 bits: a file of 2 GiB or more cannot be described.
        if (!FitsInt32(size)) return VLIBC_ERR_OUT_OF_RANGE;
    }
    if (size > 0) {
        sample.offset = *pOffset >= 0 ? int64_t{*pOffset} - size : random() % size;
        if (sample.offset < 0) return VLIBC_ERR_OUT_OF_RANGE;
        if (S_ISLNK(st.st_mode)) {
            // A link is not read: its offset is its sample.
            sample.sum = static_cast<int>(sample.offset);
        } else {
            sample.offset = PullBack(sample.offset, size);
            int rc = SumAt(szPath, st, sample.offset, size, &sample.sum);
            if (rc != 0) return rc;
        }
    }
    *pOffset = static_cast<int>(sample.offset);
    *pSum = sample.sum;
    *pSize = static_cast<int>(size);
    return 0;
}
