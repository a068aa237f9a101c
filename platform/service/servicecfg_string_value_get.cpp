// A top-level string of a service's merged configuration.
#include <stdio.h>

#include "servicecfg_internal.h"

using namespace zorv::servicecfg;

// Returns 1 with the string copied, 0 when the merged view lacks the key (szBuf is left as it
// was), and -1 on bad arguments, an unusable default layer or a non-string value.
extern "C" int ZORVServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf) {
    if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    JsonPtr view(ZORVServiceCfgRootObjectGet(szServ));
    if (!view) return -1;
    json_object *value = Member(view.get(), szKey);
    if (value == nullptr) return 0;
    if (!json_object_is_type(value, json_type_string)) {
        VLIBC_ERROR(VLIBC_ERR_JSON_TYPE);
        return -1;
    }
    // A longer string is cut to cbBuf - 1 characters and still terminated.
    snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", json_object_get_string(value));
    return 1;
}
