// Placeholder: this family is not built yet. It fails and says so, so that
// no caller mistakes it for a working operation.
#include "vlibc.h"

#include <syslog.h>

extern "C" int VLIBCUnicodeUTF8StrCaseCmp(const char *, const char *) {
    syslog(LOG_ERR, "%s:%d %s is not built yet", __FILE_NAME__, __LINE__, "VLIBCUnicodeUTF8StrCaseCmp");
    VLIBC_ERROR(VLIBC_ERR_UNICODE); return -2;
}
