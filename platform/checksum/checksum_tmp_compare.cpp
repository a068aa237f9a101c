// Compares the CRC and size fields of a "checksum.zorv" line with the first
// line of the reference file, which holds what cksum printed for the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "checksum_line.h"
#include "zorv.h"
#include "vlibc_raii.h"

namespace {

using namespace zorv::checksum;

// The reference file for reading; a link or anything but a regular file in
// its place is not opened (and a FIFO is not waited on).
FILE *OpenReference() {
    int fd = open(kReferencePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE *fp = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    if (fp == nullptr) close(fd);
    return fp;
}

}  // namespace

extern "C" int ChecksumTmpCompare(const char *szCrc, const char *szSize) {
    if (szCrc == nullptr || szSize == nullptr) return VLIBC_ERR_BAD_PARAMETER;
    vlibc::File fp(OpenReference());
    if (!fp) return VLIBC_ERR_OPEN;
    char line[kLineBytes];
    if (fgets(line, sizeof line, fp.get()) == nullptr || line[0] == '\n' || line[0] == '\0')
        return VLIBC_ERR_CHECKSUM;
    const char *p = line;
    std::string_view crc, size;
    if (!NextField(p, kNumberChars, crc) || crc != szCrc) return VLIBC_ERR_CHECKSUM;
    if (!NextField(p, kNumberChars, size) || size != szSize) return VLIBC_ERR_CHECKSUM;
    return 0;
}
