// Upper-casing UTF-16 text with the full case mappings of the root locale,
// into the caller's buffer, grown when the upper-case form needs more.
#include <unicode/ustring.h>

#include <cstdlib>

#include "unicode_buffer.h"

extern "C" int VLIBCUnicodeUTF16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst) {
    if (pSrc == nullptr || ppDst == nullptr || cchDst <= 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToUpper(*ppDst, cchDst, pSrc, -1, "", &status);
    if (n < cchDst) {
        if (U_FAILURE(status)) {
            VLIBC_ERROR(VLIBC_ERR_UNICODE);
            return -1;
        }
        return n;
    }
    // The form does not fit, or fills the buffer and leaves no room for the
    // NUL.
    if (n >= INT32_MAX) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    auto *pNew = static_cast<UChar *>(realloc(*ppDst, (static_cast<size_t>(n) + 1) * sizeof(UChar)));
    if (pNew == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppDst = pNew;
    status = U_ZERO_ERROR;
    n = u_strToUpper(pNew, n + 1, pSrc, -1, "", &status);
    if (U_FAILURE(status)) {
        VLIBC_ERROR(VLIBC_ERR_UNICODE);
        return -1;
    }
    return n;
}
