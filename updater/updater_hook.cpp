// Placeholder: this step is not built yet. It fails with its step's error
// code and says so; it never reports success.
#include "updater.h"

#include <syslog.h>

#define NOT_BUILT(name) syslog(LOG_ERR, "%s:%d %s is not built yet", __FILE_NAME__, __LINE__, name)

extern "C" int UPDTHookRun(int) {
    NOT_BUILT("UPDTHookRun");
    return -1;
}
