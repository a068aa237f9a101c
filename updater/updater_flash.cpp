// Placeholder: this step is not built yet. It fails with its step's error
// code and says so; it never reports success.
#include "updater.h"

#include <syslog.h>

#define NOT_BUILT(name) syslog(LOG_ERR, "%s:%d %s is not built yet", __FILE_NAME__, __LINE__, name)

extern "C" int UPDTFlashUpdate(UPDT_RUN_STATE *pRun, const UPDT_OPTIONS *, const char *) {
    NOT_BUILT("UPDTFlashUpdate");
    pRun->iError = 19;
    pRun->chStage = 'P';
    return 19;
}
