// Placeholder: this family is not built yet. It fails and says so, so that
// no caller mistakes it for a working operation.
#include "zorv.h"

#include <syslog.h>

extern "C" int ZORVDiskSysDevicePathGet(char *, int) {
    syslog(LOG_ERR, "%s:%d %s is not built yet", __FILE_NAME__, __LINE__, "ZORVDiskSysDevicePathGet");
    return -1;
}
