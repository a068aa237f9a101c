// Writing one layer of a service's configuration: through a temporary file
// in the layer directory and a rename, so readers see the old file or the
// new one, never a part.
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "servicecfg_internal.h"

using namespace zorv::servicecfg;

namespace {

constexpr const char kTempSuffix[] = ".XXXXXX";

// Makes sure the layer directory exists, owned by root with mode 0755; a
// non-directory in its place is removed.
bool EnsureDirectory(const char *szPath) {
    char szCopy[kPathMax];
    snprintf(szCopy, sizeof(szCopy), "%s", szPath);
    const char *szDir = dirname(szCopy);
    if (szDir == nullptr) {
        syslog(LOG_ERR, "%s:%d faild to get dir path [%s]", __FILE_NAME__, __LINE__, szPath);
        return false;
    }
    if (ZORVFSMkdirP(szDir, nullptr, 1, 0, 0, 0755) == 0 || errno == EEXIST) return true;
    syslog(LOG_ERR, "%s:%d ZORVFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", __FILE_NAME__, __LINE__, szDir,
           VLIBCErrorGet(), zorv::ErrorFile(), VLIBCErrorGetLine());
    return false;
}

// Writes pObj into the temporary file and gives it its final mode, so the
// file appears under its name readable at once.
bool WriteTemp(int fd, const char *szPath, json_object *pObj) {
    if (json_object_to_fd(fd, pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        VLIBC_ERROR(VLIBC_ERR_WRITE);
        close(fd);
        return false;
    }
    if (fchmod(fd, 0644) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to chmod [%s]. errno=%m", __FILE_NAME__, __LINE__, szPath);
        VLIBC_ERROR(VLIBC_ERR_WRITE);
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        VLIBC_ERROR(VLIBC_ERR_WRITE);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int ZORVServiceCfgObjectWrite(const char *szPath, json_object *pObj) {
    if (szPath == nullptr) {
        ZORV_BAD_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (pObj == nullptr) {
        ZORV_BAD_ARGUMENT("NULL != pObj");
        return -1;
    }
    if (strlen(szPath) + sizeof(kTempSuffix) > static_cast<size_t>(kPathMax)) {
        // Cut, the temporary name would lie elsewhere.
        syslog(LOG_ERR, "%s:%d path [%s] is too long", __FILE_NAME__, __LINE__, szPath);
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!EnsureDirectory(szPath)) return -1;

    char szTemp[kPathMax];
    snprintf(szTemp, sizeof(szTemp), "%s%s", szPath, kTempSuffix);
    int fd = mkstemp(szTemp);
    if (fd < 0) {
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    if (!WriteTemp(fd, szPath, pObj)) {
        unlink(szTemp);
        return -1;
    }
    if (rename(szTemp, szPath) != 0) {
        VLIBC_ERROR(VLIBC_ERR_RENAME);
        unlink(szTemp);
        return -1;
    }
    return 0;
}

extern "C" int ZORVServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int type) {
    if (szServ == nullptr || pObj == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szPath[kPathMax];
    if (ZORVServiceCfgConfigPathGet(type, szServ, szPath, sizeof(szPath)) != 0) return -1;
    return ZORVServiceCfgObjectWrite(szPath, pObj) == 0 ? 0 : -1;
}
