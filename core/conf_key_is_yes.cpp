// Yes/no flags of the platform configuration, and the two named flags that
// keep their first answer.
#include <strings.h>

#include "vlibc.h"

namespace {

VLIBC_CONF_CACHE gQuilletCache = {0, 0};
VLIBC_CONF_CACHE gSupportRaidCache = {0, 0};

int CachedKeyIsYes(VLIBC_CONF_CACHE *pCache, const char *szKey) {
    if (pCache->fLoaded) return pCache->fValue;
    // Loaded first: a first call that cannot read the file answers 0 for good.
    pCache->fLoaded = 1;
    pCache->fValue = VLIBCConfKeyIsYes(szKey);
    return pCache->fValue;
}

}  // namespace

extern "C" int VLIBCConfKeyIsYes(const char *szKey) {
    if (szKey == nullptr) return 0;
    // Room for "yes" in any case and no more: a longer value is no.
    char szValue[5] = {};
    if (VLIBCFileGetKeyValue(VLIBC_PLATFORM_CONF, szKey, szValue, sizeof(szValue), 0) < 0) return 0;
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}

extern "C" int VLIBCConfIsQuillet(void) { return CachedKeyIsYes(&gQuilletCache, "quillet"); }

extern "C" int VLIBCConfSupportRaid(void) { return CachedKeyIsYes(&gSupportRaidCache, "supportraid"); }
