// The root collator, opened once per process and never closed.
#include <unicode/ucol.h>

#include "vlibc.h"

namespace {
UCollator *gpCollator = nullptr;
}  // namespace

extern "C" UCollator *VLIBCUnicodeOpenCollator(void) {
    if (gpCollator != nullptr) return gpCollator;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *pCollator = ucol_open("", &status);
    if (pCollator != nullptr && U_FAILURE(status)) {
        ucol_close(pCollator);
        pCollator = nullptr;
    }
    gpCollator = pCollator;
    if (gpCollator == nullptr) {
        // The next call tries again.
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        return nullptr;
    }
    return gpCollator;
}
