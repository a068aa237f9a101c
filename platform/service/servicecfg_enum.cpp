// The valid default-layer configuration files; invalid ones are moved aside
// into the "error" directory.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <memory>

#include "servicecfg_internal.h"

using namespace zorv::servicecfg;

namespace {

// Smaller than kPathMax, so a default-layer path must fit in 254 characters. Longer ones are
// logged and skipped.
constexpr int kEnumPathMax = 255;

// Frees the name list when the enumeration returns.
struct ListRelease {
    void operator()(VLIBC_LIST *p) const { VLIBCListFree(p); }
};

// A name that is just .cfg (length 4) also passes.
bool IsConfigName(const char *szName) {
    size_t len = strlen(szName);
    return len >= 4 && strcmp(szName + len - 4, ".cfg") == 0;
}

// Moves an invalid file into kErrorDir under the same name, replacing any file of that name there
// as rename does. Failures are only logged.
void MoveAside(const char *szName, const char *szPath) {
    if (mkdir(kErrorDir, 0755) != 0) {
        // Also when it is there already: the move below still goes on.
        int e = errno;
        syslog(LOG_ERR, "%s:%d Failed to mkdir [%s] errno=%d/%m", __FILE_NAME__, __LINE__, kErrorDir, e);
    }
    char szTarget[kPathMax];
    int len = snprintf(szTarget, sizeof(szTarget), "%s/%s", kErrorDir, szName);
    if (len < 0 || len >= static_cast<int>(sizeof(szTarget)) || rename(szPath, szTarget) != 0) {
        // errno is set before syslog so that %m describes the too-long target rather than a stale
        // error.
        int e = len >= static_cast<int>(sizeof(szTarget)) ? ENAMETOOLONG : errno;
        errno = e;
        syslog(LOG_ERR, "%s:%d Failed to move file [%s] to [%s] errno=%d/%m", __FILE_NAME__, __LINE__, szPath,
               szTarget, e);
    }
}

}  // namespace

extern "C" int ZORVServiceCfgEnum(VLIBC_LIST **ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBC_LIST *pNames = VLIBCListAlloc(1024);
    if (pNames == nullptr) return -1;
    // Only regular files are listed. A failed scan frees the list and returns -1 with nothing
    // appended.
    if (VLIBCFileEnumDir(kDefaultDir, nullptr, &pNames, VLIBC_FILE_ENUM_REGULAR) < 0) {
        VLIBCListFree(pNames);
        return -1;
    }
    std::unique_ptr<VLIBC_LIST, ListRelease> names(pNames);

    for (int i = 0; i < names->nItem; ++i) {
        const char *szName = VLIBCListGet(names.get(), i);
        if (szName == nullptr || !IsConfigName(szName)) continue;
        char szPath[kEnumPathMax];
        int len = snprintf(szPath, sizeof(szPath), "%s/%s", kDefaultDir, szName);
        if (len < 0 || len >= static_cast<int>(sizeof(szPath))) {
            // Cut, the path would name another file.
            syslog(LOG_ERR, "%s:%d service file name [%s] is too long", __FILE_NAME__, __LINE__, szName);
            continue;
        }
        // Valid files are appended as full paths, which ZORVServiceEnum strips back to names.
        if (ZORVServiceCfgValidate(szPath) == 0) {
            VLIBCListAppend(ppList, szPath);
        } else if (VLIBCErrorGet() == VLIBC_ERR_JSON_TYPE) {
            // Only VLIBC_ERR_JSON_TYPE, content found bad, moves the file aside.
            MoveAside(szName, szPath);
        } else {
            // Not read: nothing is known against the file, it stays.
            syslog(LOG_ERR, "%s:%d Failed to read service file [%s] [0x%04X %s:%d]", __FILE_NAME__, __LINE__, szPath,
                   VLIBCErrorGet(), zorv::ErrorFile(), VLIBCErrorGetLine());
        }
    }
    // Returns 0 even when files were skipped, moved or unreadable. Only a failed directory scan
    // gives -1.
    return 0;
}
