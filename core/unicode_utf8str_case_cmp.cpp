// Caseless comparison of UTF-8 texts in collation order: the root collator
// compares their upper-case forms, so letter case never matters while
// accents still do.
#include <unicode/ucol.h>

#include "unicode_buffer.h"

using namespace vlibc::unicode;

extern "C" int VLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB) {
    if (szA == nullptr || szB == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *pCollator = VLIBCUnicodeOpenCollator();
    if (pCollator == nullptr) return -2;
    HeapBuffer<UChar> upperA, upperB;
    if (ToUpperUTF16(szA, upperA) < 0 || ToUpperUTF16(szB, upperB) < 0) return -2;
    switch (ucol_strcoll(pCollator, upperA.p, -1, upperB.p, -1)) {
        case UCOL_LESS:
            return -1;
        case UCOL_EQUAL:
            return 0;
        default:
            return 1;
    }
}
