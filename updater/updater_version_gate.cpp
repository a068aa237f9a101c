// Placeholder: this step is not built yet. It fails with its step's error
// code and says so; it never reports success.
#include "updater.h"

#include <syslog.h>

#define NOT_BUILT(name) syslog(LOG_ERR, "%s:%d %s is not built yet", __FILE_NAME__, __LINE__, name)

extern "C" int UPDTCheckVersion(const UPDT_SYS_INFO *, const UPDT_PATCH_INFO *, int, int, int *pErr) {
    NOT_BUILT("UPDTCheckVersion");
    if (pErr) *pErr = 13;
    return -1;
}
