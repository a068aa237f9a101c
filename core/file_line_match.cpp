// Line matching: the key test of a key=value line, and text patterns
// (prefix, suffix, anywhere, optionally caseless over Unicode upper case).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "key_value_line.h"
#include "vlibc.h"
#include "vlibc_raii.h"

using namespace vlibc::keyvalue;

extern "C" int VLIBCFileLineKeyMatch(char *szLine, const char *szKey) {
    if (szLine == nullptr || szKey == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (IsComment(szLine)) return 0;
    // Callers rely on the cut: afterwards the line reads as its key field.
    char *cursor = szLine;
    char *szKeyField = VLIBCStrSep(&cursor, "=");
    if (szKeyField == nullptr) return 0;
    return Trim(szKeyField) == szKey ? 1 : 0;
}

namespace {

using HeapText = vlibc::HeapPtr<char>;

// The complete upper-case form of `sz`, however long it turns out; NULL
// with the error recorded when it cannot be made.
HeapText UpperCopy(const char *sz) {
    int cb = VLIBCUnicodeUTF8StrUpper(sz, nullptr, 0);
    if (cb < 0) return nullptr;
    HeapText copy(static_cast<char *>(malloc(static_cast<size_t>(cb) + 1)));
    if (copy == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (VLIBCUnicodeUTF8StrUpper(sz, copy.get(), cb + 1) != cb) return nullptr;
    return copy;
}

bool Matches(std::string_view line, std::string_view pattern, int flags) {
    if (flags & VLIBC_FILE_MATCH_PREFIX) return line.starts_with(pattern);
    if (flags & VLIBC_FILE_MATCH_SUFFIX) {
        size_t lf = line.rfind('\n');
        if (lf != std::string_view::npos) line = line.substr(0, lf);
        return line.ends_with(pattern);
    }
    return line.find(pattern) != std::string_view::npos;
}

}  // namespace

extern "C" int VLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags) {
    if (szLine == nullptr || szPattern == nullptr || flags < 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (IsComment(szLine)) return 0;
    if ((flags & VLIBC_FILE_MATCH_CASELESS) == 0) return Matches(szLine, szPattern, flags) ? 1 : 0;
    HeapText line = UpperCopy(szLine);
    if (line == nullptr) return 0;
    HeapText pattern = UpperCopy(szPattern);
    if (pattern == nullptr) return 0;
    return Matches(line.get(), pattern.get(), flags) ? 1 : 0;
}
