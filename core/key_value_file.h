// Streams and line buffers of the key=value reader and writer, closed and
// freed on every path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include "vlibc_raii.h"

namespace vlibc::keyvalue {

using File = vlibc::File;

// A key=value file opened for reading without waiting: a FIFO at the name
// would hold the reader, a device could be read for ever, and neither is a
// key=value file. NULL with errno on failure, EINVAL for anything but a
// regular file or a directory (which reads as no line), ELOOP for a link at
// the name unless blFollowLink; `st` receives the file's status.
inline FILE *OpenForReading(const char *szFile, struct stat *st, bool blFollowLink = true) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (blFollowLink ? 0 : O_NOFOLLOW);
    vlibc::Descriptor fd(open(szFile, flags));
    if (!fd.ok() || fstat(fd.get(), st) != 0) return nullptr;
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    FILE *fp = fdopen(fd.get(), "r");
    if (fp != nullptr) fd.release();
    return fp;
}

// Reads a file line by line with getline, into one buffer that grows to the
// longest line.
class LineReader {
public:
    explicit LineReader(FILE *fp) : fp_(fp) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { free(buf_); }

    // The next line, its line feed included; false at the end of the file
    // or when reading fails (see OutOfMemory and Failed).
    bool Next() {
        errno = 0;
        len_ = getline(&buf_, &cap_, fp_);
        if (len_ >= 0) return true;
        outOfMemory_ = errno == ENOMEM && !feof(fp_);
        return false;
    }
    // The line as a C string: it ends at its first NUL.
    char *Line() const { return buf_; }
    std::string_view View() const { return buf_; }
    // All bytes read, NUL bytes included.
    size_t Length() const { return static_cast<size_t>(len_); }
    // A line could not be held: the file was not read to its end.
    bool OutOfMemory() const { return outOfMemory_; }
    // Reading stopped before the end of the file.
    bool Failed() const { return outOfMemory_ || ferror(fp_); }

private:
    FILE *fp_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
    ssize_t len_ = -1;
    bool outOfMemory_ = false;
};

}  // namespace vlibc::keyvalue
