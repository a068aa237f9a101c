// The second UART flag of the platform configuration: exactly "yes".
#include <cstring>

#include "vlibc.h"

namespace {
VLIBC_CONF_CACHE gSupportUart2Cache = {0, 0};
}  // namespace

extern "C" int VLIBCConfSupportUart2(void) {
    if (!gSupportUart2Cache.fLoaded) {
        gSupportUart2Cache.fLoaded = 1;
        char szValue[512] = {};
        if (VLIBCFileGetKeyValue(VLIBC_PLATFORM_CONF, "supportuart2", szValue, sizeof(szValue), 0) > 0 &&
            strcmp(szValue, "yes") == 0)
            gSupportUart2Cache.fValue = 1;
    }
    return gSupportUart2Cache.fValue;
}
