// Testing a key's value in a key=value file, ignoring ASCII letter case.
#include <strings.h>
#include <syslog.h>

#include "vlibc.h"

// Returns 1 only when the key's value equals szValue ignoring ASCII case; 0 on a mismatch, bad
// arguments or a failed read; fDefault when the key is not found.
extern "C" int VLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue, int fDefault) {
    if (szFile == nullptr || szKey == nullptr || szValue == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char szBuf[512] = {};
    // A value of 512 bytes or more fails with a too-small buffer, so it answers 0 rather than
    // fDefault.
    int r = VLIBCFileGetKeyValue(szFile, szKey, szBuf, sizeof(szBuf), 0);
    if (r < 0) {
        syslog(LOG_DEBUG, "%s:%d VLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", __FILE_NAME__, __LINE__, szKey,
               VLIBCErrorGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return 0;
    }
    if (r == 0) return fDefault;
    return strcasecmp(szBuf, szValue) == 0 ? 1 : 0;
}
