// Reset of the upgrade reason: on installed build "7135" a failed update
// run takes the mark "ovx-upgrade" out of the "custom" information list of
// every add-on package again.
#include <string.h>
#include <syslog.h>

#include <memory>

#include "updater.h"

namespace {

constexpr const char *kMark = "ovx-upgrade";
constexpr const char *kMarkedBuild = "7135";

struct ListRelease {
    void operator()(VLIBC_LIST *p) const { VLIBCListFree(p); }
};
using List = std::unique_ptr<VLIBC_LIST, ListRelease>;

// The file of the last-error record; NULL before any failure.
const char *ErrorFile() {
    const char *szFile = VLIBCErrorGetFile();
    return szFile != nullptr ? szFile : "(null)";
}

// A message with the last-error record appended.
#define LOG_WITH_ERROR(fmt, ...)                                                               \
    syslog(LOG_ERR, "%s:%d " fmt " [0x%04X %s:%d]", __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__, \
           VLIBCErrorGet(), ErrorFile(), VLIBCErrorGetLine())

// Takes the mark out of one package's "custom" list; *ppItems is the
// scratch list it is read into.
void ResetPackage(const char *szName, VLIBC_LIST **ppItems) {
    VLIBCListClear(*ppItems);
    if (ZORVServiceCfgConfigInfoGet(szName, SERVICECFG_INFO_CUSTOM, ppItems) < 0) {
        LOG_WITH_ERROR("Failed to get info of %s", szName);
        return;
    }
    int index = VLIBCListFind(*ppItems, kMark);
    if (index < 0) return;
    if (VLIBCListRemove(*ppItems, index) == nullptr ||
        ZORVServiceCfgConfigInfoSet(szName, SERVICECFG_INFO_CUSTOM, *ppItems) < 0) {
        LOG_WITH_ERROR("Failed to reset %s", szName);
        return;
    }
    // The runtime layer no longer holds the mark, but when its list became
    // empty the merged list comes from a lower layer again, which may.
    VLIBCListClear(*ppItems);
    if (ZORVServiceCfgConfigInfoGet(szName, SERVICECFG_INFO_CUSTOM, ppItems) < 0) {
        LOG_WITH_ERROR("Failed to get info of %s", szName);
    } else if (VLIBCListFind(*ppItems, kMark) >= 0) {
        syslog(LOG_ERR, "%s:%d Failed to reset %s: [%s] is still set by a lower layer", __FILE_NAME__, __LINE__,
               szName, kMark);
    }
}

}  // namespace

extern "C" void UPDTResetUpgradeReason(void) {
    char szBuild[16] = {};
    if (VLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        LOG_WITH_ERROR("Failed to get build number");
        return;
    }
    if (strcmp(szBuild, kMarkedBuild) != 0) {
        syslog(LOG_ERR, "%s:%d No need to reset reason for v.%s ", __FILE_NAME__, __LINE__, szBuild);
        return;
    }
    syslog(LOG_ERR, "%s:%d Start reset reason for v.%s ", __FILE_NAME__, __LINE__, szBuild);
    List services(VLIBCListAlloc(1024));
    List items(VLIBCListAlloc(1024));
    if (!services || !items) {
        LOG_WITH_ERROR("Failed to alloc list");
        return;
    }
    VLIBC_LIST *pServices = services.release();
    int enumerated = ZORVServiceEnum(&pServices);
    services.reset(pServices);
    if (enumerated < 0) {
        LOG_WITH_ERROR("Failed to enum service");
        return;
    }
    for (int i = 0; i < services->nItem; ++i) {
        const char *szName = VLIBCListGet(services.get(), i);
        if (szName == nullptr || ZORVServiceIsPackage(szName) != 1) continue;
        VLIBC_LIST *pItems = items.release();
        ResetPackage(szName, &pItems);
        items.reset(pItems);
    }
}
