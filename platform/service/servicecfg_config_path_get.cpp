// The path of a service's configuration file in one layer.
#include <stdio.h>

#include "servicecfg_internal.h"

namespace {

// Directory of each layer, by SERVICECFG_TYPE.
constexpr const char *kLayerDirs[] = {
    zorv::servicecfg::kDefaultDir,
    "/usr/zorv/etc/zorvservice.override",
    "/run/zorvservice/service",
};

}  // namespace

extern "C" int ZORVServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath) {
    if (szServ == nullptr) {
        ZORV_BAD_ARGUMENT("((void *)0) != szServ");
        return -1;
    }
    if (szPath == nullptr) {
        ZORV_BAD_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (cbPath <= 0) {
        ZORV_BAD_ARGUMENT("0 < cbPath");
        return -1;
    }
    if (type < SERVICECFG_TYPE_DEFAULT || type > SERVICECFG_TYPE_RUNTIME) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int len = snprintf(szPath, static_cast<size_t>(cbPath), "%s/%s.cfg", kLayerDirs[type], szServ);
    if (len < 0 || len >= cbPath) {
        // Cut, the path would name another file.
        szPath[0] = '\0';
        VLIBC_ERROR(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
