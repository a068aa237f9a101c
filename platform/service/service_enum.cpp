// The names of the services whose default-layer file is valid.
#include <stdio.h>
#include <string.h>

#include "servicecfg_internal.h"

extern "C" int ZORVServiceEnum(VLIBC_LIST **ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBC_LIST *pPaths = VLIBCListAlloc(512);
    if (pPaths == nullptr) return -1;
    // The paths come from the default-layer scan, which also moves invalid files aside. If that
    // scan fails, the loop is skipped and its failure is returned.
    int result = ZORVServiceCfgEnum(&pPaths);
    for (int i = 0; result == 0 && i < pPaths->nItem; ++i) {
        const char *szPath = VLIBCListGet(pPaths, i);
        if (szPath == nullptr) continue;
        const char *slash = strrchr(szPath, '/');
        const char *szFile = slash != nullptr ? slash + 1 : szPath;
        // The enumeration gives only names ending in ".cfg".
        size_t len = strlen(szFile);
        if (len < 4) continue;
        char szName[255];
        // Drops the four-character extension, so /usr/zorv/etc/zorvservice.d/net.cfg gives net. A
        // stem longer than 254 characters is cut by the buffer.
        snprintf(szName, sizeof(szName), "%.*s", static_cast<int>(len - 4), szFile);
        VLIBCListAppend(ppList, szName);
    }
    VLIBCListFree(pPaths);
    return result;
}
