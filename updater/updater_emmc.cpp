// Placeholder: this step is not built yet. It fails with its step's error
// code and says so; it never reports success.
#include "updater.h"

#include <syslog.h>

#define NOT_BUILT(name) syslog(LOG_ERR, "%s:%d %s is not built yet", __FILE_NAME__, __LINE__, name)

UPDT_PART_PATCH grgEmmcPartPatch[32];
int gEmmcPartPatchCount;

extern "C" int ZORVBootVerifyPatch(const char *) {
    NOT_BUILT("ZORVBootVerifyPatch");
    return -1;
}

extern "C" int ZORVBootRestorePatch(const UPDT_PART_PATCH *, int) {
    NOT_BUILT("ZORVBootRestorePatch");
    return -1;
}
