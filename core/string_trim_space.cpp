// The string helpers under the key=value format: trimming and tokenizing.
#include <cstring>

#include "key_value_line.h"
#include "vlibc.h"

using namespace vlibc::keyvalue;

extern "C" int VLIBCStringTrimSpace(char *szSrc, char *szDst) {
    if (szSrc == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t cbSrc = strlen(szSrc);
    // A destination inside the source (but not at its start) would be
    // overwritten while it is read.
    if (szDst > szSrc && szDst <= szSrc + cbSrc) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (szDst == nullptr) szDst = szSrc;
    std::string_view kept = Trim({szSrc, cbSrc});
    if (!kept.empty()) memmove(szDst, kept.data(), kept.size());
    szDst[kept.size()] = '\0';
    return static_cast<int>(kept.size());
}

extern "C" char *VLIBCStrSep(char **ppsz, const char *szDelim) {
    if (ppsz == nullptr || *ppsz == nullptr || szDelim == nullptr) return nullptr;
    char *szToken;
    while ((szToken = strsep(ppsz, szDelim)) != nullptr && *szToken == '\0') {
    }
    return szToken;
}
