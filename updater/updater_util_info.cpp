// The installed system's and the patch's identity, version and unpacked
// sizes, loaded from their key=value files. The loaders only read and
// validate; their callers compare.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include "updater.h"

namespace {

// These codes are stored in *pErr through Failed. The -1 return without a code is kept for bad
// parameters.
constexpr int kErrSysVersion = 6;
constexpr int kErrPatchVersion = 7;
constexpr int kErrSysUnique = 8;
constexpr int kErrPatchUnique = 9;

// The unpacked sizes are summed and doubled by the space checks and the
// staging; a size beyond this bound would overflow those sums.
constexpr int64_t kMaxExtractSizeKB = (INT64_MAX - 10240) / 8;

// Reads one value; true when the key has a value that fits the buffer.
template <size_t N>
bool ReadKey(const char *file, const char *key, char (&buf)[N], int *result = nullptr) {
    // The raw result is passed out so that callers can tell a read error (r < 0), which they log,
    // from a key with no value.
    int r = VLIBCFileGetKeyValue(file, key, buf, static_cast<int>(N), 0);
    if (result != nullptr) *result = r;
    return r > 0;
}

// A decimal in the manner of strtol on the 32-bit board: leading blanks and a
// sign, digits up to the first other character, 0 without digits, clamped to
// the int32 range.
int32_t ToInt32(const char *text) {
    // strtoll with no end pointer. For example, "99999999999" gives INT32_MAX, "-3x" gives -3, and
    // "abc" gives 0.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Major 7 and minor 1 give 701. Only the last two digits of minor count, so minor 123 gives 723.
int32_t OVXVersion(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

template <size_t N>
bool FormatPath(char (&buf)[N], const char *dir, const char *name) {
    // A result of len >= N means snprintf cut the path short.
    int len = snprintf(buf, N, "%s/%s", dir, name);
    if (len >= 0 && static_cast<size_t>(len) < N) return true;
    // Cut, it would name another file.
    syslog(LOG_ERR, "%s:%d the path [%s/%s] is too long", __FILE_NAME__, __LINE__, dir, name);
    return false;
}

// Stores the code and returns -1, so that failures return in one line.
int Failed(int *pErr, int code) {
    *pErr = code;
    return -1;
}

// The value of an unpacked size, refused when negative or beyond the bound
// (strtoll's saturation on overflow included).
bool ToExtractSize(const char *key, const char *text, const char *file, int64_t *size) {
    // errno is cleared so that ERANGE reflects only this call. "-1" is refused and "4096" is
    // accepted.
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < 0 || v > kMaxExtractSizeKB) {
        syslog(LOG_ERR, "%s:%d invalid %s [%s] in %s", __FILE_NAME__, __LINE__, key, text, file);
        return false;
    }
    *size = v;
    return true;
}

}  // namespace

// Null parameters return -1 without touching *pErr. The keys unique, majorversion, minorversion,
// buildphase and buildnumber are required. os_name falls back to "OVX". productversion is
// optional: if it is missing it is left empty, and a failure is logged only on a read error.
extern "C" int UPDTGetSysInfo(const char *szRoot, UPDT_SYS_INFO *pSys, int *pErr) {
    if (szRoot == nullptr || pSys == nullptr || pErr == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE_NAME__, __LINE__);
        return -1;
    }
    char szConf[128], szVersion[128];
    // The names begin with '/', so a root of "/" yields "//etc.defaults/..."; this still names the
    // same file. A root too long for 128 bytes fails with the code for its file.
    if (!FormatPath(szConf, szRoot, "/etc.defaults/zorvinfo.conf")) return Failed(pErr, kErrSysUnique);
    if (!FormatPath(szVersion, szRoot, "/etc.defaults/VERSION")) return Failed(pErr, kErrSysVersion);

    char szUnique[129] = {}, szOSName[9] = {}, szMajor[5] = {}, szMinor[5] = {}, szPhase[17] = {};
    char szProduct[33] = {}, szBuild[9] = {};
    if (!ReadKey(szConf, "unique", szUnique)) {
        syslog(LOG_ERR, "%s:%d fail to read company in %s", __FILE_NAME__, __LINE__, szConf);
        return Failed(pErr, kErrSysUnique);
    }
    if (!ReadKey(szConf, "os_name", szOSName)) snprintf(szOSName, sizeof(szOSName), "%s", "OVX");
    if (!ReadKey(szVersion, "majorversion", szMajor)) {
        syslog(LOG_ERR, "%s:%d fail to read major version in %s", __FILE_NAME__, __LINE__, szVersion);
        return Failed(pErr, kErrSysVersion);
    }
    if (!ReadKey(szVersion, "minorversion", szMinor)) {
        syslog(LOG_ERR, "%s:%d fail to read minor version in %s", __FILE_NAME__, __LINE__, szVersion);
        return Failed(pErr, kErrSysVersion);
    }
    if (!ReadKey(szVersion, "buildphase", szPhase)) {
        syslog(LOG_ERR, "%s:%d fail to read buildphase in %s", __FILE_NAME__, __LINE__, szVersion);
        return Failed(pErr, kErrSysVersion);
    }
    int r = 0;
    if (!ReadKey(szVersion, "productversion", szProduct, &r)) {
        if (r < 0) syslog(LOG_ERR, "%s:%d fail to read porduct version in %s", __FILE_NAME__, __LINE__, szVersion);
        szProduct[0] = '\0';
    }
    if (!ReadKey(szVersion, "buildnumber", szBuild)) {
        syslog(LOG_ERR, "%s:%d fail to read buildnumber in %s", __FILE_NAME__, __LINE__, szVersion);
        return Failed(pErr, kErrSysVersion);
    }

    // Values are converted only after every required key was read, so a failure leaves *pSys
    // unchanged.
    pSys->iMajorVersion = ToInt32(szMajor);
    pSys->iMinorVersion = ToInt32(szMinor);
    pSys->iBuildNumber = ToInt32(szBuild);
    pSys->iBuildPhase = ToInt32(szPhase);
    pSys->iOVXVersion = OVXVersion(pSys->iMajorVersion, pSys->iMinorVersion);
    memcpy(pSys->szProductVersion, szProduct, sizeof(pSys->szProductVersion));
    memcpy(pSys->szUnique, szUnique, sizeof(pSys->szUnique));
    memcpy(pSys->szOSName, szOSName, sizeof(pSys->szOSName));

    // A build of 0 (from "0" or non-numeric text) or a version below 100 is refused. For example,
    // major "0" with minor "99" gives 99.
    if (pSys->iBuildNumber == 0 || pSys->iOVXVersion < 100) {
        syslog(LOG_ERR, "%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s", __FILE_NAME__, __LINE__,
               szRoot, szBuild, szMajor, szMinor);
        return Failed(pErr, kErrSysVersion);
    }
    return 0;
}

// Null parameters return -1 without touching *pErr. VERSION must be a non-empty regular file with
// the owner-read bit set. Since this is stat, a symlink is judged by its target.
extern "C" int UPDTGetPatchInfo(const char *szDir, UPDT_PATCH_INFO *pPatch, int *pErr) {
    if (szDir == nullptr || pPatch == nullptr || pErr == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE_NAME__, __LINE__);
        return -1;
    }
    char szFile[512];
    if (!FormatPath(szFile, szDir, "VERSION")) return Failed(pErr, kErrPatchVersion);
    struct stat st;
    // Masking with S_IFMT|S_IRUSR checks the file type and the owner-read bit in one comparison.
    if (stat(szFile, &st) != 0 || st.st_size <= 0 || (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) {
        syslog(LOG_ERR, "%s:%d the file [%s]", __FILE_NAME__, __LINE__, szFile);
        return Failed(pErr, kErrPatchVersion);
    }

    char szUnique[129] = {}, szMajor[5] = {}, szMinor[5] = {}, szPhase[17] = {}, szProduct[33] = {};
    char szBuild[9] = {};
    // The order of the four rows matches the fields assigned at the end (sizes[0] to sizes[3]).
    struct SizeKey {
        const char *key;
        const char *failure;
        char text[128];
        int64_t value;
    } sizes[] = {
        {"extractsize", "Fail to get patch size", {}, 0},
        {"packageextractsize", "Fail to get package size", {}, 0},
        {"indexdbextractsize", "Fail to get indexdb size", {}, 0},
        {"zorvhdpackimgextractsize", "Fail to get zorvhdpack size", {}, 0},
    };
    // A missing unique fails with the unique code and is not logged here.
    if (!ReadKey(szFile, "unique", szUnique)) return Failed(pErr, kErrPatchUnique);
    const struct {
        const char *key;
        char *buf;
        int cb;
        const char *failure;
    } numbers[] = {
        {"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version"},
        {"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version"},
        {"buildphase", szPhase, sizeof(szPhase), "Fail to read new build phase"},
    };
    for (const auto &n : numbers) {
        // A result of 0, meaning no value, fails in the same way as a read error.
        if (VLIBCFileGetKeyValue(szFile, n.key, n.buf, n.cb, 0) <= 0) {
            syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, n.failure);
            return Failed(pErr, kErrPatchVersion);
        }
    }
    int r = 0;
    if (!ReadKey(szFile, "productversion", szProduct, &r)) {
        if (r < 0) syslog(LOG_ERR, "%s:%d Fail to read new product version", __FILE_NAME__, __LINE__);
        szProduct[0] = '\0';
    }
    if (!ReadKey(szFile, "buildnumber", szBuild)) {
        syslog(LOG_ERR, "%s:%d Fail to read new build number", __FILE_NAME__, __LINE__);
        return Failed(pErr, kErrPatchVersion);
    }
    for (auto &s : sizes) {
        if (!ReadKey(szFile, s.key, s.text)) {
            syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, s.failure);
            return Failed(pErr, kErrPatchVersion);
        }
    }
    // Every size is read before any is parsed. Any negative or out-of-range size fails the whole
    // load with the version code, and *pPatch stays untouched.
    for (auto &s : sizes)
        if (!ToExtractSize(s.key, s.text, szFile, &s.value)) return Failed(pErr, kErrPatchVersion);

    memcpy(pPatch->szUnique, szUnique, sizeof(pPatch->szUnique));
    memcpy(pPatch->szProductVersion, szProduct, sizeof(pPatch->szProductVersion));
    pPatch->iMajorVersion = ToInt32(szMajor);
    pPatch->iMinorVersion = ToInt32(szMinor);
    pPatch->iBuildPhase = ToInt32(szPhase);
    pPatch->iBuildNumber = ToInt32(szBuild);
    pPatch->iOVXVersion = OVXVersion(pPatch->iMajorVersion, pPatch->iMinorVersion);
    pPatch->llExtractSize = sizes[0].value;
    pPatch->llPackageExtractSize = sizes[1].value;
    pPatch->llIndexdbExtractSize = sizes[2].value;
    pPatch->llZorvhdpackImgExtractSize = sizes[3].value;

    // This is the same check as for the system. Here it runs after the fields have been copied, so
    // a refused patch leaves *pPatch filled in.
    if (pPatch->iBuildNumber == 0 || pPatch->iOVXVersion < 100) {
        syslog(LOG_ERR, "%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s", __FILE_NAME__, __LINE__,
               szFile, szBuild, szMajor, szMinor);
        return Failed(pErr, kErrPatchVersion);
    }
    return 0;
}
