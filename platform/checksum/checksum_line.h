// The line grammar of "checksum.zorv" and of the reference file, shared by
// the verifier and the reference comparison; not part of the public interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zorv::checksum {

// What the file's CRC and size must read, rewritten for every file line.
inline constexpr const char *kReferencePath = "/tmp/cksum.tmp";

// A line is read with at most 511 characters; the rest of a longer line is
// read as the next one.
inline constexpr int kLineBytes = 512;
// Paths are formed in buffers of this size.
inline constexpr size_t kPathBytes = 256;
// Field limits: a longer field is cut there and its rest is the next field.
inline constexpr size_t kNumberChars = 15;
inline constexpr size_t kPathChars = 255;

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the field that starts after the blanks at *pp, at most `limit`
// characters, and moves *pp past it. False when the line ends first.
inline bool NextField(const char *&p, size_t limit, std::string_view &field) {
    while (IsBlank(*p)) ++p;
    const char *start = p;
    while (*p != '\0' && *p != '\n' && !IsBlank(*p) && static_cast<size_t>(p - start) < limit) ++p;
    field = std::string_view(start, static_cast<size_t>(p - start));
    return !field.empty();
}

// A field as a NUL-terminated string of at most kNumberChars characters.
struct ShortField {
    char sz[kNumberChars + 1] = {};
    explicit ShortField(std::string_view field) { field.substr(0, kNumberChars).copy(sz, kNumberChars); }
};

// A decimal field read as strtol reads it (sign, digits, the rest ignored),
// but 64 bits wide: a field of 15 characters always fits, so values past the
// format's 32 bits are seen and refused instead of wrapping or saturating.
inline int64_t FieldNumber(std::string_view field) {
    ShortField copy(field);
    return strtoll(copy.sz, nullptr, 10);
}

inline bool FitsInt32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// Devices and FIFOs are never read: they get fixed samples and "0 0".
inline bool HasFixedSample(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode); }

// "%s/%s" into a buffer of kPathBytes; false when it does not fit, so that a
// cut path can never name another file.
inline bool JoinPath(char (&szOut)[kPathBytes], const char *szDir, std::string_view name) {
    int n = snprintf(szOut, sizeof szOut, "%s/%.*s", szDir, static_cast<int>(name.size()), name.data());
    return n >= 0 && static_cast<size_t>(n) < sizeof szOut;
}

}  // namespace zorv::checksum
