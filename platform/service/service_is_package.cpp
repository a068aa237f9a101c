// Whether a service is an add-on package: its merged configuration says
// "is_package": "yes".
#include <string.h>

#include "servicecfg_internal.h"

extern "C" int ZORVServiceIsPackage(const char *szService) {
    if (szService == nullptr) {
        ZORV_BAD_ARGUMENT("((void *)0) != szService");
        return 0;
    }
    char szValue[32] = {};
    return ZORVServiceCfgStringValueGet(szService, "is_package", szValue, sizeof(szValue)) == 1 &&
           strcmp(szValue, "yes") == 0;
}
