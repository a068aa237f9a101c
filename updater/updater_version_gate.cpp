// The version gate: whether a patch may be installed over the installed
// system, and the messages that tell the user what to do first.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include "updater.h"

// Product data of the release: the add-on packages it no longer supports.
// Placeholder rows until that list is known; four show a display name that
// differs from their directory name, as real rows can.
const UPDT_ADDON_PACKAGE rgBlockedPackage[12] = {
    {"PlaceholderBlocked1", "PlaceholderBlocked1"},
    {"PlaceholderBlocked2", "Placeholder Blocked 2"},
    {"PlaceholderBlocked3", "Placeholder Blocked 3"},
    {"PlaceholderBlocked4", "PlaceholderBlocked4"},
    {"PlaceholderBlocked5", "PlaceholderBlocked5"},
    {"placeholderblocked6", "PlaceholderBlocked6"},
    {"PlaceholderBlocked7", "PlaceholderBlocked7"},
    {"PlaceholderBlocked8", "PlaceholderBlocked8"},
    {"placeholder-blocked-9", "Placeholder Blocked 9"},
    {"PlaceholderBlocked10", "PlaceholderBlocked10"},
    {"PlaceholderBlocked11", "PlaceholderBlocked11"},
    {"PlaceholderBlocked12", "PlaceholderBlocked12"},
};

namespace {

constexpr int kErrTooOld = 13;
constexpr int kErrBlocked = 20;
constexpr int kErrNotNewer = 10;

constexpr int kLowestMajor = 2;
constexpr int kDirectUpgradeBuild = 5565;
constexpr int kPackageBlockBuild = 7277;

constexpr const char *kBlockHeader =
    "<span style=\"color:red\">The following installed packages are not supported in OVX 6.0. You must "
    "uninstall/disable the packages below before upgrading to OVX 6.0.</span><br><br>";
constexpr int kBlockMessageBytes = 1024;

// Tells the user the release that an installed system too old for a direct
// upgrade must go through first.
void SetUpgradeFirstMessage(int ovxVersion) {
    char szMsg[64];
    snprintf(szMsg, sizeof(szMsg), "Please upgrade to OVX %s first.", UPDTIntermediateRelease(ovxVersion));
    UPDTSetExtraMessage(szMsg);
}

// Appends the display names of the enabled blocking packages to the list.
void CollectBlockingPackages(VLIBC_LIST **list) {
    for (const auto &pkg : rgBlockedPackage) {
        if (!UPDTAddonPackageEnabled(&pkg)) continue;
        if (VLIBCListAppend(list, pkg.szDisplay) < 0)
            syslog(LOG_ERR, "%s:%d Failed to append %s to list", __FILE_NAME__, __LINE__, pkg.szDisplay);
    }
}

void SetBlockMessage(const VLIBC_LIST *list) {
    char szMsg[kBlockMessageBytes] = {};
    int cbHeader = snprintf(szMsg, sizeof(szMsg), "%s", kBlockHeader);
    if (VLIBCListDump2Str(list, "<br>", szMsg + cbHeader, static_cast<int>(sizeof(szMsg)) - cbHeader) < 0)
        syslog(LOG_ERR, "%s:%d Failed to dump list to string", __FILE_NAME__, __LINE__);
    UPDTSetExtraMessage(szMsg);
}

// Applies the gate; the code of a refusal goes to *pErr.
int Gate(const UPDT_SYS_INFO *sys, const UPDT_PATCH_INFO *patch, int skipThresholds, int allowSame,
         VLIBC_LIST **list, int *pErr) {
    if (sys->iMajorVersion < kLowestMajor || patch->iMajorVersion < kLowestMajor) {
        syslog(LOG_ERR, "%s:%d orgMajorVersion=%d, patch version: %d", __FILE_NAME__, __LINE__, sys->iMajorVersion,
               patch->iMajorVersion);
        *pErr = kErrTooOld;
        return -1;
    }
    if (!skipThresholds) {
        if (sys->iBuildNumber < kDirectUpgradeBuild) {
            syslog(LOG_ERR, "%s:%d orgOVXVersion=%d", __FILE_NAME__, __LINE__, sys->iOVXVersion);
            SetUpgradeFirstMessage(sys->iOVXVersion);
            *pErr = kErrBlocked;
            return -1;
        }
        if (sys->iBuildNumber <= kPackageBlockBuild) {
            CollectBlockingPackages(list);
            if ((*list)->nItem > 0) {
                SetBlockMessage(*list);
                *pErr = kErrBlocked;
                return -1;
            }
        }
    }
    syslog(LOG_ERR, "%s:%d orgBuildNumber = %d, newBuildNumber=%d", __FILE_NAME__, __LINE__, sys->iBuildNumber,
           patch->iBuildNumber);
    bool newer = patch->iBuildNumber > sys->iBuildNumber ||
                 ((skipThresholds || allowSame) && patch->iBuildNumber == sys->iBuildNumber);
    if (!newer) {
        *pErr = kErrNotNewer;
        return -1;
    }
    char szLine[1024];
    if (sys->szProductVersion[0] != '\0')
        snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", sys->szProductVersion,
                 sys->iBuildNumber, patch->szProductVersion, patch->iBuildNumber);
    else
        snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->iMajorVersion,
                 sys->iMinorVersion, sys->iBuildPhase, sys->iBuildNumber, patch->szProductVersion,
                 patch->iBuildNumber);
    UPDTLog(szLine);
    return 0;
}

}  // namespace

extern "C" int UPDTCheckVersion(const UPDT_SYS_INFO *pSys, const UPDT_PATCH_INFO *pPatch, int blSkipThresholds,
                                int blAllowSame, int *pErr) {
    if (pSys == nullptr || pPatch == nullptr || pErr == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE_NAME__, __LINE__);
        return -1;
    }
    VLIBC_LIST *list = VLIBCListAlloc(512);
    if (list == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to allocate list", __FILE_NAME__, __LINE__);
        *pErr = kErrTooOld;
        return -1;
    }
    int result = Gate(pSys, pPatch, blSkipThresholds, blAllowSame, &list, pErr);
    VLIBCListFree(list);
    return result;
}

extern "C" int UPDTAddonPackageEnabled(const UPDT_ADDON_PACKAGE *pPackage) {
    if (pPackage == nullptr || pPackage->szId == nullptr) return 0;
    char szEnabled[4096];
    int len = snprintf(szEnabled, sizeof(szEnabled), "/var/packages/%s/enabled", pPackage->szId);
    return len >= 0 && static_cast<size_t>(len) < sizeof(szEnabled) && VLIBCFileExist(szEnabled);
}

extern "C" const char *UPDTIntermediateRelease(int iOVXVersion) {
    if (iOVXVersion <= 200) return "2.1";
    if (iOVXVersion <= 402) return "4.3";
    if (iOVXVersion >= 500) return "5.2-5565";
    return "5.0";
}

namespace {

// The rank of one part of a dotted version: its number, or for a part
// without one the rank of a pre-release name.
long PartValue(const char *part) {
    long v = strtol(part, nullptr, 10);
    if (v != 0) return v;
    if (strcasecmp(part, "alpha") == 0) return -30;
    if (strcasecmp(part, "beta") == 0) return -20;
    if (strcasecmp(part, "rc") == 0) return -10;
    return 0;
}

// Cuts the next part off *cursor; `hadDot` tells whether a '.' ended it.
const char *NextPart(char **cursor, bool *hadDot) {
    char *part = *cursor;
    char *dot = strchr(part, '.');
    *hadDot = dot != nullptr;
    if (dot != nullptr) {
        *dot = '\0';
        *cursor = dot + 1;
    } else {
        *cursor = part + strlen(part);
    }
    return part;
}

}  // namespace

extern "C" int UPDTVersionCompare(const char *szA, const char *szB) {
    if (szA == nullptr || szB == nullptr) return 0;
    if (szA[0] == '\0') return szB[0] == '\0' ? 0 : -1;
    if (szB[0] == '\0') return 1;
    char a[32] = {}, b[32] = {};
    strncpy(a, szA, sizeof(a) - 1);
    strncpy(b, szB, sizeof(b) - 1);
    char *curA = a, *curB = b;
    for (;;) {
        bool dotA, dotB;
        long va = PartValue(NextPart(&curA, &dotA));
        long vb = PartValue(NextPart(&curB, &dotB));
        if (va != vb) return va > vb ? 1 : -1;
        bool moreA = dotA && *curA != '\0', moreB = dotB && *curB != '\0';
        if (!moreA && !moreB) return 0;
        if (!dotA) return -1;          // szB goes on after a dot
        if (moreA && !dotB) return 1;  // szA goes on, szB has ended
        // Both go on (an empty next part of szA ranks 0).
    }
}
