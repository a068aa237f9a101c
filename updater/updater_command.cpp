// Placeholder: this step is not built yet. It fails with its step's error
// code and says so; it never reports success.
#include "updater.h"

#include <syslog.h>

#define NOT_BUILT(name) syslog(LOG_ERR, "%s:%d %s is not built yet", __FILE_NAME__, __LINE__, name)

extern "C" int UPDTUmount(const char *) {
    NOT_BUILT("UPDTUmount");
    return 1;
}

extern "C" int UPDTMountRoot(const char *) {
    NOT_BUILT("UPDTMountRoot");
    return 1;
}

extern "C" void UPDTRemoveUpgradeFiles(void) { NOT_BUILT("UPDTRemoveUpgradeFiles"); }
