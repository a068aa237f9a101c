// System and patch information: the key tables of "/etc.defaults/VERSION",
// "/etc.defaults/zorvinfo.conf" and the patch's "VERSION".
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "appliance_support.h"
#include "updater.h"

using namespace appliance;

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Baseline system VERSION that loads cleanly: 6.0, build 42, giving the derived version 600. Tests
// alter it through With and Without.
KeyValues SystemVersion() {
    return {{"majorversion", "6"}, {"minorversion", "0"}, {"buildphase", "3"},
            {"productversion", "6.0"}, {"buildnumber", "42"}};
}

// Baseline patch VERSION, 6.1 build 7321, holding every key the loader requires plus
// productversion; the four sizes are small enough to pass the size check.
KeyValues PatchVersion() {
    return {{"unique", "ovx_alpine_ds416"}, {"majorversion", "6"}, {"minorversion", "1"},
            {"buildphase", "2"}, {"productversion", "6.1"}, {"buildnumber", "7321"},
            {"extractsize", "300000"}, {"packageextractsize", "5000"}, {"indexdbextractsize", "700"},
            {"zorvhdpackimgextractsize", "900"}};
}

// Works on a copy, so chained calls build variants without touching the baseline. The first
// matching key is changed in place, keeping the file's key order; a missing key is appended.
KeyValues With(KeyValues kv, const std::string &key, const std::string &value) {
    for (auto &[k, v] : kv)
        if (k == key) {
            v = value;
            return kv;
        }
    kv.emplace_back(key, value);
    return kv;
}

KeyValues Without(KeyValues kv, const std::string &key) {
    // Drops every pair with that key, so the loader sees it absent.
    std::erase_if(kv, [&](const auto &p) { return p.first == key; });
    return kv;
}

// An empty root writes the real /etc.defaults files. The default conf carries only unique, so
// os_name is absent unless given.
void WriteSystem(const std::string &root, const KeyValues &version,
                 const KeyValues &conf = {{"unique", "ovx_alpine_ds416"}}) {
    WriteKeyValues(root + "/etc.defaults/VERSION", version);
    WriteKeyValues(root + "/etc.defaults/zorvinfo.conf", conf);
}

// Keeps the return, the err code and the record together, since the loader reports through the
// return value and through both pointers.
struct SysLoad {
    int result;
    int err;
    UPDT_SYS_INFO info;
};

SysLoad LoadSystem(const std::string &root = "/") {
    // Zeroed first, so a test can tell which fields the loader wrote before failing.
    SysLoad l = {0, 0, {}};
    l.result = UPDTGetSysInfo(root.c_str(), &l.info, &l.err);
    return l;
}

struct PatchLoad {
    int result;
    int err;
    UPDT_PATCH_INFO info;
};

PatchLoad LoadPatch(const std::string &dir = "/volume1/upd@te") {
    // Zeroed for the same reason; the default directory is the one the patch tests write VERSION
    // into.
    PatchLoad l = {0, 0, {}};
    l.result = UPDTGetPatchInfo(dir.c_str(), &l.info, &l.err);
    return l;
}

}  // namespace

TEST(SysInfo, LoadsEveryField) {
    WriteSystem("", SystemVersion(), {{"unique", "ovx_alpine_ds416"}, {"os_name", "OVXNAS"}});
    SysLoad l = LoadSystem();
    // szOSName comes from zorvinfo.conf and the other fields from VERSION; 6.0 gives 600.
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(l.err, 0);
    EXPECT_EQ(l.info.iMajorVersion, 6);
    EXPECT_EQ(l.info.iMinorVersion, 0);
    EXPECT_EQ(l.info.iOVXVersion, 600);
    EXPECT_EQ(l.info.iBuildNumber, 42);
    EXPECT_EQ(l.info.iBuildPhase, 3);
    EXPECT_STREQ(l.info.szProductVersion, "6.0");
    EXPECT_STREQ(l.info.szUnique, "ovx_alpine_ds416");
    EXPECT_STREQ(l.info.szOSName, "OVXNAS");
}

TEST(SysInfo, DerivedVersionAndNumberConversions) {
    struct Case {
        std::string major, minor, build;
        int ovx, buildNumber;
    } cases[] = {
        {"6", "105", "42", 605, 42},
        {"6", "-1", "42", 599, 42},
        {"5", "2", "5565", 502, 5565},
        {" 6", "+2", "42abc", 602, 42},  // strtol: blanks, a sign, trailing junk
    };
    // The expected values fit 100 × major plus the minor's remainder by 100: 6 and 105 give 605, 6
    // and -1 give 599, and 5 and 2 give 502.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.major + "." + c.minor + " " + c.build);
        WriteSystem("", With(With(With(SystemVersion(), "majorversion", c.major), "minorversion", c.minor),
                             "buildnumber", c.build));
        SysLoad l = LoadSystem();
        ASSERT_EQ(l.result, 0);
        EXPECT_EQ(l.info.iOVXVersion, c.ovx);
        EXPECT_EQ(l.info.iBuildNumber, c.buildNumber);
    }
}

TEST(SysInfo, MissingOrUnreadableKeys) {
    struct Case {
        std::string name;
        KeyValues version;
        KeyValues conf;
        int err;
        std::string logged;
    } cases[] = {
        {"no unique", SystemVersion(), {{"os_name", "OVX"}}, 8, "fail to read company in ///etc.defaults/zorvinfo.conf"},
        {"long unique", SystemVersion(), {{"unique", std::string(129, 'u')}}, 8, "fail to read company"},
        {"no major", Without(SystemVersion(), "majorversion"), {{"unique", "u"}}, 6,
         "fail to read major version in ///etc.defaults/VERSION"},
        {"5-character major", With(SystemVersion(), "majorversion", "10000"), {{"unique", "u"}}, 6,
         "fail to read major version"},
        {"no minor", Without(SystemVersion(), "minorversion"), {{"unique", "u"}}, 6, "fail to read minor version"},
        {"no build phase", Without(SystemVersion(), "buildphase"), {{"unique", "u"}}, 6, "fail to read buildphase"},
        {"no build", Without(SystemVersion(), "buildnumber"), {{"unique", "u"}}, 6, "fail to read buildnumber"},
        {"9-character build", With(SystemVersion(), "buildnumber", "123456789"), {{"unique", "u"}}, 6,
         "fail to read buildnumber"},
        {"build 0", With(SystemVersion(), "buildnumber", "0"), {{"unique", "u"}}, 6,
         "bad buildnumber or version of system in [/]: 0, 6, 0"},
        {"version 99", With(With(SystemVersion(), "majorversion", "0"), "minorversion", "99"), {{"unique", "u"}}, 6,
         "bad buildnumber or version of system in [/]: 42, 0, 99"},
    };
    // Problems in zorvinfo.conf give err 8 and problems in VERSION give 6. Values too long for
    // their buffers (a 129-character unique, 5-character major or 9-character build) count as
    // missing. Build 0 and version 0.99 are read but fail the validity test, which logs build,
    // major and minor.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogClear();
        WriteSystem("", c.version, c.conf);
        SysLoad l = LoadSystem();
        EXPECT_EQ(l.result, -1);
        EXPECT_EQ(l.err, c.err);
        EXPECT_TRUE(SyslogContains(c.logged));
    }
}

TEST(SysInfo, RecordStaysAsSetUntilTheFinalTest) {
    WriteSystem("", Without(SystemVersion(), "buildnumber"));
    // With buildnumber missing the record stays zeroed. With build 0 it is filled before the check
    // fails, so after a -1 the record can be taken neither as empty nor as valid.
    SysLoad l = LoadSystem();
    EXPECT_EQ(l.err, 6);
    EXPECT_EQ(l.info.iMajorVersion, 0);
    EXPECT_STREQ(l.info.szUnique, "");
    // The validity test fails after the fields were written.
    WriteSystem("", With(SystemVersion(), "buildnumber", "0"));
    l = LoadSystem();
    EXPECT_EQ(l.err, 6);
    EXPECT_EQ(l.info.iOVXVersion, 600);
    EXPECT_STREQ(l.info.szUnique, "ovx_alpine_ds416");
}

TEST(SysInfo, OptionalKeys) {
    struct Case {
        std::string name;
        KeyValues version;
        KeyValues conf;
        std::string product, os;
        bool productMessage;
    } cases[] = {
        {"absent", Without(SystemVersion(), "productversion"), {{"unique", "u"}}, "", "OVX", false},
        {"too long", With(SystemVersion(), "productversion", std::string(33, 'p')),
         {{"unique", "u"}, {"os_name", std::string(9, 'o')}}, "", "OVX", true},
        {"longest", With(SystemVersion(), "productversion", std::string(32, 'p')),
         {{"unique", "u"}, {"os_name", std::string(8, 'o')}}, std::string(32, 'p'), std::string(8, 'o'), false},
    };
    // productversion and os_name are optional, and the load returns 0 in every case. A
    // 33-character product version is dropped and logged. A 9-character os_name falls back to OVX,
    // as when it is absent. Values of 32 and 8 characters are kept whole.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogClear();
        WriteSystem("", c.version, c.conf);
        SysLoad l = LoadSystem();
        ASSERT_EQ(l.result, 0);
        EXPECT_EQ(l.info.szProductVersion, c.product);
        EXPECT_EQ(l.info.szOSName, c.os);
        EXPECT_EQ(SyslogContains("fail to read porduct version"), c.productMessage);
    }
}

TEST(SysInfo, OtherRootAndPathsThatDoNotFit) {
    // A root other than / is used as given and appears in the validity message.
    WriteSystem("/tmpRoot", With(SystemVersion(), "buildnumber", "0"));
    SysLoad l = LoadSystem("/tmpRoot");
    EXPECT_EQ(l.err, 6);
    EXPECT_TRUE(SyslogContains("bad buildnumber or version of system in [/tmpRoot]"));

    // 127 characters fit; one more would be cut to another file: refused.
    std::string root = "/" + std::string(127 - 1 - std::string("//etc.defaults/zorvinfo.conf").size(), 'r');
    // The root is 1 + 98 = 99 characters, and adding the 28 of //etc.defaults/zorvinfo.conf makes
    // a 127-character path, which loads. The 100-character root makes 128 and fails with err 8.
    WriteSystem(root, SystemVersion());
    EXPECT_EQ(LoadSystem(root).result, 0);
    std::string longer = root + "x";
    WriteSystem(longer, SystemVersion());
    l = LoadSystem(longer);
    EXPECT_EQ(l.result, -1);
    EXPECT_EQ(l.err, 8);
    EXPECT_TRUE(SyslogContains("is too long"));
}

TEST(SysInfo, NullArgumentsLeaveTheCode) {
    UPDT_SYS_INFO info = {};
    int err = 77;
    // Any null argument returns -1 at once; err keeps 77, so it is not written.
    EXPECT_EQ(UPDTGetSysInfo(nullptr, &info, &err), -1);
    EXPECT_EQ(UPDTGetSysInfo("/", nullptr, &err), -1);
    EXPECT_EQ(UPDTGetSysInfo("/", &info, nullptr), -1);
    EXPECT_EQ(err, 77);
    EXPECT_TRUE(SyslogContains("bad parameters"));
}

TEST(PatchInfo, LoadsEveryField) {
    WriteKeyValues("/volume1/upd@te/VERSION", PatchVersion());
    PatchLoad l = LoadPatch();
    ASSERT_EQ(l.result, 0);
    EXPECT_STREQ(l.info.szUnique, "ovx_alpine_ds416");
    EXPECT_STREQ(l.info.szProductVersion, "6.1");
    EXPECT_EQ(l.info.iMajorVersion, 6);
    EXPECT_EQ(l.info.iMinorVersion, 1);
    EXPECT_EQ(l.info.iBuildPhase, 2);
    EXPECT_EQ(l.info.iBuildNumber, 7321);
    // 6.1 gives 601; the sizes are held as 64-bit values.
    EXPECT_EQ(l.info.iOVXVersion, 601);
    EXPECT_EQ(l.info.llExtractSize, 300000);
    EXPECT_EQ(l.info.llPackageExtractSize, 5000);
    EXPECT_EQ(l.info.llIndexdbExtractSize, 700);
    EXPECT_EQ(l.info.llZorvhdpackImgExtractSize, 900);
}

TEST(PatchInfo, SizesAsStrtollReadsThem) {
    struct Case {
        std::string text;
        int64_t size;
    } cases[] = {{"12abc", 12}, {"abc", 0}, {" 7", 7}, {"0", 0}, {"9000000000", 9000000000LL}};
    // Sizes follow strtoll. Leading blanks are skipped, reading stops at the first non-digit, and
    // text without digits gives 0; 9000000000 is kept beyond the 32-bit range.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        WriteKeyValues("/volume1/upd@te/VERSION", With(PatchVersion(), "extractsize", c.text));
        PatchLoad l = LoadPatch();
        ASSERT_EQ(l.result, 0);
        EXPECT_EQ(l.info.llExtractSize, c.size);
    }
}

TEST(PatchInfo, SizesThatWouldOverflowTheSpaceSumsAreRefused) {
    const char *keys[] = {"extractsize", "packageextractsize", "indexdbextractsize", "zorvhdpackimgextractsize"};
    const char *values[] = {"-1", "9223372036854775807", "99999999999999999999", "1152921504606845696"};
    // All four size keys are checked alike. A negative size, the int64 maximum, a 20-digit value
    // that strtoll caps at that maximum, and 1152921504606845696 are refused with err 7.
    // llExtractSize stays 0 even when another key is the bad one.
    for (const char *key : keys) {
        for (const char *value : values) {
            SCOPED_TRACE(std::string(key) + "=" + value);
            SyslogClear();
            WriteKeyValues("/volume1/upd@te/VERSION", With(PatchVersion(), key, value));
            PatchLoad l = LoadPatch();
            EXPECT_EQ(l.result, -1);
            EXPECT_EQ(l.err, 7);
            EXPECT_EQ(l.info.llExtractSize, 0);  // nothing stored
            EXPECT_TRUE(SyslogContains(std::string("invalid ") + key));
        }
    }
    // The largest size whose sums still fit is taken.
    WriteKeyValues("/volume1/upd@te/VERSION", With(PatchVersion(), "extractsize", "1152921504606845695"));
    // 1152921504606845695, one below the first refused value, is accepted, so the bound lies
    // exactly between the two.
    EXPECT_EQ(LoadPatch().info.llExtractSize, 1152921504606845695LL);
}

TEST(PatchInfo, VersionFileMustBeAnOwnerReadableNonEmptyFile) {
    struct Case {
        std::string name;
        std::function<void()> make;
    } cases[] = {
        {"missing", [] {}},
        {"empty", [] { WriteFile("/volume1/upd@te/VERSION", ""); }},
        {"directory", [] { MakeDirs("/volume1/upd@te/VERSION/x"); }},
        {"mode 0044", [] { WriteKeyValues("/volume1/upd@te/VERSION", PatchVersion()); chmod("/volume1/upd@te/VERSION", 0044); }},
    };
    // Each case starts from an empty directory. A missing, empty or directory VERSION, or one
    // readable by group and others only (0044), gives err 7 and names the file in the log.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll("/volume1/upd@te");
        MakeDirs("/volume1/upd@te");
        c.make();
        SyslogClear();
        PatchLoad l = LoadPatch();
        EXPECT_EQ(l.result, -1);
        EXPECT_EQ(l.err, 7);
        EXPECT_TRUE(SyslogContains("the file [/volume1/upd@te/VERSION]"));
    }
    // A symbolic link to a good file is followed.
    RemoveAll("/volume1/upd@te");
    WriteKeyValues("/volume1/real/VERSION", PatchVersion());
    MakeDirs("/volume1/upd@te");
    // A symbolic link's target is what gets checked, so the load succeeds.
    ASSERT_EQ(symlink("/volume1/real/VERSION", "/volume1/upd@te/VERSION"), 0);
    EXPECT_EQ(LoadPatch().result, 0);
}

TEST(PatchInfo, MissingKeys) {
    struct Case {
        std::string key;
        int err;
        std::string logged;  // empty: none of the loader's own
    } cases[] = {
        {"unique", 9, ""},
        {"majorversion", 7, "Fail to read new major version"},
        {"minorversion", 7, "Fail to read new minor version"},
        {"buildphase", 7, "Fail to read new build phase"},
        {"buildnumber", 7, "Fail to read new build number"},
        {"extractsize", 7, "Fail to get patch size"},
        {"packageextractsize", 7, "Fail to get package size"},
        {"indexdbextractsize", 7, "Fail to get indexdb size"},
        {"zorvhdpackimgextractsize", 7, "Fail to get zorvhdpack size"},
    };
    // A missing unique gives err 9 and no message from the loader, which the test checks by
    // searching the whole log for updater_util_info. Every other missing key gives err 7 with its
    // own message. szUnique is empty in every case, so unique is not in the record after these
    // failures.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        SyslogClear();
        WriteKeyValues("/volume1/upd@te/VERSION", Without(PatchVersion(), c.key));
        PatchLoad l = LoadPatch();
        EXPECT_EQ(l.result, -1);
        EXPECT_EQ(l.err, c.err);
        EXPECT_STREQ(l.info.szUnique, "");
        if (c.logged.empty()) {
            for (const auto &line : Syslog()) EXPECT_EQ(line.message.find("updater_util_info"), std::string::npos);
        } else {
            EXPECT_TRUE(SyslogContains(c.logged));
        }
    }
}

TEST(PatchInfo, ValuesThatDoNotFitTheirBuffers) {
    struct Case {
        std::string key, value;
        int result, err;
    } cases[] = {
        {"majorversion", "10000", -1, 7},
        {"majorversion", "1000", 0, 0},
        {"buildnumber", "123456789", -1, 7},
        {"buildphase", std::string(17, '1'), -1, 7},
        {"unique", std::string(129, 'u'), -1, 9},
        {"unique", std::string(128, 'u'), 0, 0},
        {"extractsize", std::string(128, '1'), -1, 7},
        {"productversion", std::string(33, 'p'), 0, 0},
    };
    // The buffer limits shown: majorversion takes 4 characters but not 5, and unique takes 128 but
    // not 129 (err 9). A 9-character build, 17-character phase or 128-digit size fails with err 7.
    // A 33-character productversion still loads.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key + " of " + std::to_string(c.value.size()));
        WriteKeyValues("/volume1/upd@te/VERSION", With(PatchVersion(), c.key, c.value));
        PatchLoad l = LoadPatch();
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.err, c.err);
        if (c.result == 0 && c.key == "unique") {
            EXPECT_EQ(l.info.szUnique, c.value);
        }
    }
    SyslogClear();
    WriteKeyValues("/volume1/upd@te/VERSION", With(PatchVersion(), "productversion", std::string(33, 'p')));
    // Unlike the keys that fail the load, a too long product version leaves the field empty and is
    // only logged.
    PatchLoad l = LoadPatch();
    EXPECT_STREQ(l.info.szProductVersion, "");
    EXPECT_TRUE(SyslogContains("Fail to read new product version"));
}

TEST(PatchInfo, InvalidVersionAfterTheRecordWasFilled) {
    WriteKeyValues("/volume1/upd@te/VERSION", With(PatchVersion(), "buildnumber", "0"));
    // Build 0 fails the check after the record is filled, as extractsize 300000 shows, and the
    // message lists build, major and minor. Version 0.99 is refused the same way.
    PatchLoad l = LoadPatch();
    EXPECT_EQ(l.err, 7);
    EXPECT_EQ(l.info.llExtractSize, 300000);
    EXPECT_TRUE(SyslogContains("bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 6, 1"));
    WriteKeyValues("/volume1/upd@te/VERSION", With(With(PatchVersion(), "majorversion", "0"), "minorversion", "99"));
    EXPECT_EQ(LoadPatch().err, 7);
}

TEST(PatchInfo, DirectoryPathThatDoesNotFitIsRefused) {
    std::string dir = "/volume1";
    while (dir.size() + 1 + 7 < 511) dir += "/d";
    // The loop stops at 504 characters, and resize trims the path to 503. Adding the 8 of /VERSION
    // makes 511, which loads; one more character gives 512, which is refused with err 7.
    dir.resize(511 - 8);  // "/VERSION" makes exactly 511 characters
    WriteKeyValues(dir + "/VERSION", PatchVersion());
    EXPECT_EQ(LoadPatch(dir).result, 0);
    std::string longer = dir + "x";
    WriteKeyValues(longer + "/VERSION", PatchVersion());
    PatchLoad l = LoadPatch(longer);
    EXPECT_EQ(l.result, -1);
    EXPECT_EQ(l.err, 7);
    EXPECT_TRUE(SyslogContains("is too long"));
}
