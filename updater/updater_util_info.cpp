// Placeholder: this step is not built yet. It fails with its step's error
// code and says so; it never reports success.
#include "updater.h"

#include <syslog.h>

#define NOT_BUILT(name) syslog(LOG_ERR, "%s:%d %s is not built yet", __FILE_NAME__, __LINE__, name)

extern "C" int UPDTGetSysInfo(const char *, UPDT_SYS_INFO *, int *pErr) {
    NOT_BUILT("UPDTGetSysInfo");
    if (pErr) *pErr = 6;
    return -1;
}

extern "C" int UPDTGetPatchInfo(const char *, UPDT_PATCH_INFO *, int *pErr) {
    NOT_BUILT("UPDTGetPatchInfo");
    if (pErr) *pErr = 7;
    return -1;
}
