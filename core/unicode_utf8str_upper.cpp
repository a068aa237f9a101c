// Upper-casing UTF-8 text: UTF-8 to UTF-16, upper-case with the root
// locale, back to UTF-8.
#include <unicode/ustring.h>

#include <cstring>

#include "unicode_buffer.h"

namespace vlibc::unicode {

namespace {
template <typename T>
bool Allocate(HeapBuffer<T> &buffer, int32_t count) {
    if (buffer.Allocate(count)) return true;
    VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
    return false;
}
}  // namespace

int32_t ToUpperUTF16(const char *szSrc, HeapBuffer<UChar> &upper) {
    // One UTF-8 byte never yields more than one code unit: 2L+1 is ample.
    // A text whose capacity would not fit ICU's int32 is refused, not cut.
    size_t cbSrc = strlen(szSrc);
    if (cbSrc > (kMaxCapacity - 1) / 2) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int32_t cchWide = static_cast<int32_t>(2 * cbSrc + 1);
    HeapBuffer<UChar> wide;
    if (!Allocate(wide, cchWide)) return -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(wide.p, cchWide, &n, szSrc, -1, &status);
    if (U_FAILURE(status)) {
        VLIBC_ERROR(VLIBC_ERR_UNICODE);
        return -1;
    }
    int32_t cchUpper = 2 * n + 1;  // n <= L, so this fits too
    if (!Allocate(upper, cchUpper)) return -1;
    return VLIBCUnicodeUTF16StrUpper(wide.p, &upper.p, cchUpper);
}

}  // namespace vlibc::unicode

using namespace vlibc::unicode;

extern "C" int VLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst) {
    if (szSrc == nullptr || cbDst < 0 || (cbDst > 0 && szDst == nullptr)) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (*szSrc == '\0') {
        if (cbDst > 0) *szDst = '\0';
        return 0;
    }
    HeapBuffer<UChar> upper;
    int32_t m = ToUpperUTF16(szSrc, upper);
    if (m < 0) return -1;
    // One code unit never yields more than three bytes; the buffer is the
    // generous 6m+1, which must itself be an int32 capacity.
    if (m > (kMaxCapacity - 1) / 6) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int32_t cbNarrow = 6 * m + 1;
    HeapBuffer<char> narrow;
    if (!Allocate(narrow, cbNarrow)) return -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t k = 0;
    u_strToUTF8(narrow.p, cbNarrow, &k, upper.p, -1, &status);
    if (U_FAILURE(status)) {
        VLIBC_ERROR(VLIBC_ERR_UNICODE);
        return -1;
    }
    if (cbDst > 0) {
        // Too small is not an error: the caller learns the length it needs.
        if (k < cbDst) {
            memcpy(szDst, narrow.p, static_cast<size_t>(k) + 1);
        } else {
            *szDst = '\0';
        }
    }
    return k;
}
