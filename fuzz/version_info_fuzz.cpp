// The system and patch VERSION loaders on arbitrary files: the platform
// configuration and version file under a system root of the harness's own,
// and a patch directory's "VERSION" of any kind (file, empty, unreadable,
// directory, link). Each answer, error code and loaded field is compared
// with what the key=value model reads from the same bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "key_value_model.h"
#include "updater.h"

using namespace fuzz::keyvalue;

namespace {

std::string gBase;
std::string gRoots[3];  // short, and with the longest paths that fit and one byte more
std::string gPatch;

// The value the loaders can read: the first line of the key, when its value
// fits a buffer of `cb` bytes with its NUL.
bool Read(const std::vector<ModelLine> &lines, const char *key, size_t cb, std::string *value) {
    GetResult r = ModelGet(lines, key, false);
    if (r.result <= 0 || r.result > static_cast<long long>(cb)) return false;
    *value = r.value;
    return true;
}

int32_t Int32(const std::string &text) {
    long long v = strtoll(text.c_str(), nullptr, 10);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

int32_t OVXVersion(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

// What UPDTGetSysInfo must answer: the error code (0 when loaded) and the
// record.
int ModelSys(const std::string &root, const std::string &conf, const std::string &version, UPDT_SYS_INFO *want) {
    if (root.size() + 1 + strlen("/etc.defaults/zorvinfo.conf") > 127) return 8;
    auto confLines = SplitLines(conf), versionLines = SplitLines(version);
    std::string unique, os, major, minor, phase, product, build;
    if (!Read(confLines, "unique", 129, &unique)) return 8;
    if (!Read(confLines, "os_name", 9, &os)) os = "OVX";
    if (!Read(versionLines, "majorversion", 5, &major) || !Read(versionLines, "minorversion", 5, &minor) ||
        !Read(versionLines, "buildphase", 17, &phase))
        return 6;
    if (!Read(versionLines, "productversion", 33, &product)) product.clear();
    if (!Read(versionLines, "buildnumber", 9, &build)) return 6;
    want->iMajorVersion = Int32(major);
    want->iMinorVersion = Int32(minor);
    want->iBuildNumber = Int32(build);
    want->iBuildPhase = Int32(phase);
    want->iOVXVersion = OVXVersion(want->iMajorVersion, want->iMinorVersion);
    snprintf(want->szProductVersion, sizeof(want->szProductVersion), "%s", product.c_str());
    snprintf(want->szUnique, sizeof(want->szUnique), "%s", unique.c_str());
    snprintf(want->szOSName, sizeof(want->szOSName), "%s", os.c_str());
    return want->iBuildNumber == 0 || want->iOVXVersion < 100 ? 6 : 0;
}

// An unpacked size: negative ones and those whose sums would overflow are
// refused.
bool ExtractSize(const std::string &text, int64_t *size) {
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < 0 || v > (INT64_MAX - 10240) / 8) return false;
    *size = v;
    return true;
}

int ModelPatch(bool readable, const std::string &content, UPDT_PATCH_INFO *want) {
    if (!readable) return 7;
    auto lines = SplitLines(content);
    std::string unique, major, minor, phase, product, build, sizes[4];
    if (!Read(lines, "unique", 129, &unique)) return 9;
    if (!Read(lines, "majorversion", 5, &major) || !Read(lines, "minorversion", 5, &minor) ||
        !Read(lines, "buildphase", 17, &phase))
        return 7;
    if (!Read(lines, "productversion", 33, &product)) product.clear();
    if (!Read(lines, "buildnumber", 9, &build)) return 7;
    const char *const keys[] = {"extractsize", "packageextractsize", "indexdbextractsize", "zorvhdpackimgextractsize"};
    for (int i = 0; i < 4; ++i)
        if (!Read(lines, keys[i], 128, &sizes[i])) return 7;
    int64_t values[4];
    for (int i = 0; i < 4; ++i)
        if (!ExtractSize(sizes[i], &values[i])) return 7;
    snprintf(want->szUnique, sizeof(want->szUnique), "%s", unique.c_str());
    snprintf(want->szProductVersion, sizeof(want->szProductVersion), "%s", product.c_str());
    want->iMajorVersion = Int32(major);
    want->iMinorVersion = Int32(minor);
    want->iBuildPhase = Int32(phase);
    want->iBuildNumber = Int32(build);
    want->iOVXVersion = OVXVersion(want->iMajorVersion, want->iMinorVersion);
    want->llExtractSize = values[0];
    want->llPackageExtractSize = values[1];
    want->llIndexdbExtractSize = values[2];
    want->llZorvhdpackImgExtractSize = values[3];
    return want->iBuildNumber == 0 || want->iOVXVersion < 100 ? 7 : 0;
}

// The patch's "VERSION" in one of its forms; true when it is a non-empty
// regular file its owner may read.
bool WritePatchVersion(int kind, const std::string &content) {
    std::string path = gPatch + "/VERSION";
    appliance::RemoveAll(path);
    appliance::RemoveAll(gBase + "/target");
    switch (kind) {
        case 0: appliance::MakeDirs(path); return false;
        case 1: fuzz::WriteBytes(path, content, 0044); return false;
        case 2:
            fuzz::WriteBytes(gBase + "/target", content);
            FUZZ_CHECK(symlink((gBase + "/target").c_str(), path.c_str()) == 0);
            return !content.empty();
        case 3: FUZZ_CHECK(symlink("missing", path.c_str()) == 0); return false;
        default: fuzz::WriteBytes(path, content, 0400); return !content.empty();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::RequireSandbox();
    gBase = fuzz::WorkDir("version_info");
    // A root whose configuration path has 127 characters, and one more.
    size_t fit = 127 - strlen("//etc.defaults/zorvinfo.conf");
    gRoots[0] = gBase + "/root";
    gRoots[1] = gBase + "/" + std::string(fit - gBase.size() - 1, 'r');
    gRoots[2] = gRoots[1] + "x";
    for (const auto &root : gRoots) appliance::MakeDirs(root + "/etc.defaults");
    gPatch = gBase + "/patch";
    appliance::MakeDirs(gPatch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string &root = gRoots[in.ConsumeIntegralInRange<int>(0, 7) % 3 == 0 ? in.ConsumeIntegralInRange<int>(1, 2) : 0];
    int patchKind = in.ConsumeIntegralInRange<int>(0, 15);
    std::string conf = in.ConsumeRandomLengthString(2048);
    std::string version = in.ConsumeRandomLengthString(2048);
    std::string patch = in.ConsumeRemainingBytesAsString();

    fuzz::WriteBytes(root + "/etc.defaults/zorvinfo.conf", conf);
    fuzz::WriteBytes(root + "/etc.defaults/VERSION", version);
    UPDT_SYS_INFO sys, wantSys;
    memset(&sys, 0, sizeof(sys));
    memset(&wantSys, 0, sizeof(wantSys));
    int err = -1;
    int wantErr = ModelSys(root, conf, version, &wantSys);
    int got = UPDTGetSysInfo(root.c_str(), &sys, &err);
    FUZZ_CHECK(got == (wantErr == 0 ? 0 : -1));
    if (wantErr != 0) FUZZ_CHECK(err == wantErr);
    // Written whole once every key was read (the final test fails after it),
    // else not at all: the model's record is still zero then.
    FUZZ_CHECK(memcmp(&sys, &wantSys, sizeof(sys)) == 0);
    if (got == 0) FUZZ_CHECK(sys.iBuildNumber != 0 && sys.iOVXVersion >= 100);

    bool readable = WritePatchVersion(patchKind, patch);
    UPDT_PATCH_INFO info, wantInfo;
    memset(&info, 0, sizeof(info));
    memset(&wantInfo, 0, sizeof(wantInfo));
    err = -1;
    wantErr = ModelPatch(readable, patch, &wantInfo);
    got = UPDTGetPatchInfo(gPatch.c_str(), &info, &err);
    FUZZ_CHECK(got == (wantErr == 0 ? 0 : -1));
    if (wantErr != 0) FUZZ_CHECK(err == wantErr);
    FUZZ_CHECK(memcmp(&info, &wantInfo, sizeof(info)) == 0);
    if (got == 0) FUZZ_CHECK(info.iBuildNumber != 0 && info.iOVXVersion >= 100);
    return 0;
}
