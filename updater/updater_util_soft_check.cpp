// The soft check (-p): run from an unpacked update before the user starts it,
// it tells the calling program what would block or hinder that update, in
// the user's language, through "/tmp/customized_reason". It changes nothing
// else and never blocks anything itself.
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>

#include "updater.h"
#include "updater_file.h"
#include "vlibc_raii.h"

// Product data of the release that the update brings: which add-on packages
// it no longer runs. These rows are placeholders of our own until that list
// is known.
const UPDT_ADDON_PACKAGE rgIncompatiblePackage[11] = {
    {"PlaceholderIncompatible1", "PlaceholderIncompatible1"},
    {"PlaceholderIncompatible2", "PlaceholderIncompatible2"},
    {"PlaceholderIncompatible3", "PlaceholderIncompatible3"},
    {"PlaceholderIncompatible4", "PlaceholderIncompatible4"},
    {"PlaceholderIncompatible5", "PlaceholderIncompatible5"},
    {"PlaceholderIncompatible6", "PlaceholderIncompatible6"},
    {"placeholder-incompatible-7", "Placeholder Incompatible 7"},
    {"placeholder-incompatible-8", "Placeholder Incompatible 8"},
    {"placeholder-incompatible-9", "Placeholder Incompatible 9"},
    {"placeholder-incompatible-10", "Placeholder Incompatible 10"},
    {nullptr, nullptr},
};

const UPDT_ADDON_PACKAGE rgNeverSupportPackage[3] = {
    {"PlaceholderNeverSupported1", "PlaceholderNeverSupported1"},
    {"PlaceholderNeverSupported2", "PlaceholderNeverSupported2"},
    {nullptr, nullptr},
};

namespace {

constexpr int kErrSoftCheck = 62;
constexpr int kTooOldBuild = 5565;
constexpr int kTextBytes = 512;
constexpr int kReasonBytes = 4096;
constexpr int kJoinedListBytes = 2048;
constexpr const char *kItemFormat = "<li style=\"list-style-position: inside;\">%s</li>";

const char *LastErrorFile() {
    const char *file = VLIBCErrorGetFile();
    return file != nullptr ? file : "(null)";
}

using CString = vlibc::HeapPtr<char>;

struct ListHolder {
    VLIBC_LIST *p = nullptr;
    ~ListHolder() { VLIBCListFree(p); }
};

// The texts one after the other, cut to the buffer.
template <size_t N>
void Concat(char (&buf)[N], std::initializer_list<const char *> texts) {
    size_t n = 0;
    for (const char *text : texts)
        for (const char *p = text; *p != '\0' && n + 1 < N; ++p) buf[n++] = *p;
    buf[n] = '\0';
}

// The update's own texts in the chosen language.
class Texts {
public:
    bool Locate(const char *updateDir, const char *language) {
        int len = snprintf(szPath_, sizeof(szPath_), "%s/texts/%s/strings", updateDir, language);
        // Cut, it would name another file.
        return len >= 0 && static_cast<size_t>(len) < sizeof(szPath_);
    }
    const char *Path() const { return szPath_; }
    // The text of `key`; empty when it is missing or longer than 511.
    void Read(const char *key, char (&buf)[kTextBytes]) const {
        if (VLIBCFileGetKeyValue(szPath_, key, buf, kTextBytes, 0) > 0) return;
        buf[0] = '\0';
        syslog(LOG_ERR, "%s:%d Failed to find key [0x%04X %s:%d]", __FILE_NAME__, __LINE__, VLIBCErrorGet(),
               LastErrorFile(), VLIBCErrorGetLine());
    }

private:
    char szPath_[1024] = {};
};

// Expands a template of the update: its first "%s" receives `arg` and "%%"
// is one '%'. The template comes from a file of the update, so nothing else
// in it is ever read as a conversion: a second "%s", "%n" or "%x" stays as
// written.
void ExpandTemplate(const char *tmpl, const char *arg, char *out, size_t cbOut) {
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < cbOut) out[n++] = c;
    };
    bool argUsed = false;
    for (const char *p = tmpl; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            put('%');
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !argUsed) {
            for (const char *a = arg; *a != '\0'; ++a) put(*a);
            argUsed = true;
            ++p;
        } else {
            put(*p);
        }
    }
    out[n] = '\0';
}

void SetReasonKey(const char *key, const char *value) {
    if (VLIBCFileSetKeyValue(UPDT_REASON_FILE, key, value, nullptr) < 0)
        syslog(LOG_ERR, "%s:%d Failed to set key value [0x%04X %s:%d]", __FILE_NAME__, __LINE__, VLIBCErrorGet(),
               LastErrorFile(), VLIBCErrorGetLine());
}

// The reason for an installed system too old for a direct upgrade; empty
// when the update carries no text for it.
void TooOldReason(const Texts &texts, const UPDT_SYS_INFO &sys, char (&reason)[kReasonBytes]) {
    syslog(LOG_ERR, "%s:%d orgOVXVersion=%d", __FILE_NAME__, __LINE__, sys.iOVXVersion);
    char tmpl[kTextBytes];
    texts.Read("not_enough_version", tmpl);
    char label[128];
    snprintf(label, sizeof(label), "%s %s", sys.szOSName, UPDTIntermediateRelease(sys.iOVXVersion));
    ExpandTemplate(tmpl, label, reason, sizeof(reason));
}

// Appends a list item for every enabled package of the table.
void CollectEnabled(const UPDT_ADDON_PACKAGE *table, VLIBC_LIST **list) {
    for (const UPDT_ADDON_PACKAGE *pkg = table; pkg->szId != nullptr; ++pkg) {
        if (!UPDTAddonPackageEnabled(pkg)) continue;
        char item[1024];
        snprintf(item, sizeof(item), kItemFormat, pkg->szDisplay);
        if (VLIBCListAppend(list, item) < 0)
            syslog(LOG_ERR, "%s:%d Failed to append %s to list", __FILE_NAME__, __LINE__, item);
    }
}

void JoinItems(const VLIBC_LIST *list, char (&buf)[kJoinedListBytes], const char *failure) {
    if (VLIBCListDump2Str(list, "", buf, kJoinedListBytes) < 0)
        syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, failure);  // keeps the items that fit
}

// The packages part of the reason: each non-empty list after its heading.
void PackagePart(const Texts &texts, const VLIBC_LIST *incompatible, const VLIBC_LIST *never,
                 char (&part)[kReasonBytes]) {
    part[0] = '\0';
    if (incompatible->nItem == 0 && never->nItem == 0) return;
    char incompatibleHead[kTextBytes], neverHead[kTextBytes];
    texts.Read("incompatible_desc", incompatibleHead);
    texts.Read("never_support_desc", neverHead);
    char incompatibleItems[kJoinedListBytes], neverItems[kJoinedListBytes];
    JoinItems(incompatible, incompatibleItems, "Failed to dump incompatible list to string");
    JoinItems(never, neverItems, "Failed to dump never_support list to string");
    if (incompatible->nItem > 0 && never->nItem > 0)
        Concat(part, {incompatibleHead, incompatibleItems, "<br>", neverHead, neverItems, "<br>"});
    else if (incompatible->nItem > 0)
        Concat(part, {incompatibleHead, incompatibleItems, "<br>"});
    else
        Concat(part, {neverHead, neverItems, "<br>"});
}

// Steps after the too-old test: packages and data volumes. The reason is
// empty when there is nothing to tell; false when the check itself failed.
bool PackagesAndVolumes(const Texts &texts, const char *updateDir, char (&reason)[kReasonBytes]) {
    ListHolder incompatible, never;
    incompatible.p = VLIBCListAlloc(512);
    never.p = VLIBCListAlloc(512);
    if (incompatible.p == nullptr || never.p == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to allocate list", __FILE_NAME__, __LINE__);
        return false;
    }
    CollectEnabled(rgIncompatiblePackage, &incompatible.p);
    CollectEnabled(rgNeverSupportPackage, &never.p);
    char part[kReasonBytes];
    PackagePart(texts, incompatible.p, never.p, part);

    UPDT_PATCH_INFO patch = {};
    int err = 0;
    if (UPDTGetPatchInfo(updateDir, &patch, &err) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get patch info, errorNum = %d", __FILE_NAME__, __LINE__, err);
        return false;
    }
    char fullVolume[kTextBytes] = "";
    bool full = CheckPackageSizeFullVolume(&patch) != 0;
    if (full) texts.Read("full_volume_desc", fullVolume);

    reason[0] = '\0';
    if (part[0] != '\0' || full) {
        char question[kTextBytes];
        texts.Read("confirm_continue", question);
        Concat(reason, {part, fullVolume, "<br>", question});
    }
    return true;
}

}  // namespace

extern "C" int CheckPackageSizeFullVolume(const UPDT_PATCH_INFO *pPatch) {
    if (pPatch == nullptr) return -1;
    // The loader bounds the size, so the double fits.
    uint64_t neededKB = 2 * static_cast<uint64_t>(pPatch->llPackageExtractSize);
    return UPDTDataVolumeRule("CheckPackageSizeFullVolume", neededKB) == 1 ? 0 : -1;
}

extern "C" int UPDTSoftCheck(void) {
    CString copy(strdup(gszUpdaterPath));
    if (copy == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to strdup, err=%m", __FILE_NAME__, __LINE__);
        return kErrSoftCheck;
    }
    const char *updateDir = dirname(copy.get());
    Texts texts;
    bool located = texts.Locate(updateDir, gszLanguage);

    // The earlier verdict goes at once, and from then on the name holds a
    // file of the run's own, empty until the verdict is written: another
    // user who made a file there meanwhile would own the verdict, and a
    // FIFO there would block its readers.
    if (!updt::ReplaceWithOwnFile(UPDT_REASON_FILE))
        syslog(LOG_ERR, "%s:%d Failed to remove %s, err=%m", __FILE_NAME__, __LINE__, UPDT_REASON_FILE);

    if (!located || !VLIBCFileExist(texts.Path())) {
        syslog(LOG_ERR, "%s:%d Failed to get strings! %s[0x%04X %s:%d]", __FILE_NAME__, __LINE__, texts.Path(),
               VLIBCErrorGet(), LastErrorFile(), VLIBCErrorGetLine());
        return kErrSoftCheck;
    }

    UPDT_SYS_INFO sys = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get system info, errorNum = %d", __FILE_NAME__, __LINE__, err);
        syslog(LOG_ERR, "%s:%d Failed to parse version to update", __FILE_NAME__, __LINE__);
        return kErrSoftCheck;
    }

    char reason[kReasonBytes] = "";
    if (sys.iBuildNumber < kTooOldBuild) {
        TooOldReason(texts, sys, reason);
        // Only the reason's write is reported here: the result follows the
        // reason text either way.
        VLIBCFileSetKeyValue(UPDT_REASON_FILE, "can_continue", "no", nullptr);
        SetReasonKey("reason", reason);
        if (reason[0] != '\0') {
            syslog(LOG_ERR, "%s:%d Version not enough", __FILE_NAME__, __LINE__);
            return kErrSoftCheck;
        }
        // Without a text to show, the check goes on as for a newer system.
    }

    if (!PackagesAndVolumes(texts, updateDir, reason)) {
        syslog(LOG_ERR, "%s:%d soft check failed", __FILE_NAME__, __LINE__);
        return kErrSoftCheck;
    }
    SetReasonKey("can_continue", "yes");
    SetReasonKey("reason", reason);
    if (reason[0] == '\0') return 0;
    syslog(LOG_ERR, "%s:%d Inform user or block update flow", __FILE_NAME__, __LINE__);
    return kErrSoftCheck;
}
