// The version gate: major versions, the direct-upgrade threshold and its
// messages, blocking add-on packages, the build order and the update log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance_support.h"
#include "updater.h"

using namespace appliance;

namespace {

// Every blocking-package message starts with this red header; the size check further down pins its
// length at 176 characters, so any change to the wording must also change that number.
const std::string kBlockHeader =
    "<span style=\"color:red\">The following installed packages are not supported in OVX 6.0. You must "
    "uninstall/disable the packages below before upgrading to OVX 6.0.</span><br><br>";

// Builds the installed-system record with iOVXVersion = major * 100 + minor % 100, so (4, 99)
// gives 499 and (5, 2) gives 502. The product string is copied through snprintf, which cuts it to
// the field's size. The update-log test expects a different "from" text when it is empty.
UPDT_SYS_INFO System(int major, int minor, int build, const char *product = "") {
    UPDT_SYS_INFO s = {};
    s.iMajorVersion = major;
    s.iMinorVersion = minor;
    s.iOVXVersion = major * 100 + minor % 100;
    s.iBuildNumber = build;
    s.iBuildPhase = 1;
    snprintf(s.szProductVersion, sizeof(s.szProductVersion), "%s", product);
    return s;
}

// The patch side always has minor 0, so its OVX version is major * 100, for example 600 for major
// 6.
UPDT_PATCH_INFO Patch(int major, int build, const char *product = "6.0") {
    UPDT_PATCH_INFO p = {};
    p.iMajorVersion = major;
    p.iMinorVersion = 0;
    p.iOVXVersion = major * 100;
    p.iBuildNumber = build;
    snprintf(p.szProductVersion, sizeof(p.szProductVersion), "%s", product);
    return p;
}

// Collects what UPDTCheckVersion returns, the error code it writes through its pointer, and the
// message file's contents.
struct Outcome {
    int result;
    int err;
    std::string extramsg;  // empty: no message file
};

// The message file is removed first, so a message left by an earlier call cannot show up in this
// outcome. It is read back only if the call created it.
Outcome Check(const UPDT_SYS_INFO &sys, const UPDT_PATCH_INFO &patch, int skip = 0, int allowSame = 0) {
    RemoveAll("/tmp/update.message");
    Outcome o = {0, 0, ""};
    o.result = UPDTCheckVersion(&sys, &patch, skip, allowSame, &o.err);
    auto msg = ReadFileIfExists("/tmp/update.message");
    if (msg) o.extramsg = *msg;
    return o;
}

// The message file holds one line of the form extramsg="text", ending in a newline.
std::string MessageLine(const std::string &text) { return "extramsg=\"" + text + "\"\n"; }

// A package counts as enabled only when its directory holds a regular file named "enabled"; the
// test below shows a directory of that name does not count.
void Enable(const std::string &id) { WriteFile("/var/packages/" + id + "/enabled", ""); }

}  // namespace

// A major version below 2 on either side fails with error 13, even when skip is set. This covers
// 0, 1 and -3. The check stops before the build comparison, so no orgBuildNumber line is logged.
TEST(VersionGate, MajorVersionBelow2) {
    struct Case {
        int sysMajor, patchMajor, skip;
    } cases[] = {{1, 6, 0}, {1, 6, 1}, {6, 1, 0}, {0, 6, 1}, {6, -3, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sysMajor) + "/" + std::to_string(c.patchMajor));
        SyslogClear();
        Outcome o = Check(System(c.sysMajor, 0, 4000), Patch(c.patchMajor, 9000), c.skip);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, 13);
        EXPECT_EQ(o.extramsg, "");
        EXPECT_TRUE(SyslogContains("orgMajorVersion=" + std::to_string(c.sysMajor) +
                                   ", patch version: " + std::to_string(c.patchMajor)));
        EXPECT_FALSE(SyslogContains("orgBuildNumber"));
    }
}

// Build 5564 sits just under 5565, so every case takes the threshold path with error 20. The
// message depends on the installed version: for example, 499 (4.99) asks for 5.0, and 602 asks for
// 5.2-5565.
TEST(VersionGate, InstalledBuildTooOldForADirectUpgrade) {
    struct Case {
        int major, minor;
        std::string message;
    } cases[] = {
        {2, 0, "Please upgrade to OVX 2.1 first."},  {2, 1, "Please upgrade to OVX 4.3 first."},
        {4, 2, "Please upgrade to OVX 4.3 first."},  {4, 3, "Please upgrade to OVX 5.0 first."},
        {4, 99, "Please upgrade to OVX 5.0 first."}, {5, 0, "Please upgrade to OVX 5.2-5565 first."},
        {6, 2, "Please upgrade to OVX 5.2-5565 first."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message + " from " + std::to_string(c.major * 100 + c.minor));
        SyslogClear();
        Outcome o = Check(System(c.major, c.minor, 5564), Patch(6, 9000));
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, 20);
        EXPECT_EQ(o.extramsg, MessageLine(c.message));
        EXPECT_TRUE(SyslogContains("orgOVXVersion=" + std::to_string(c.major * 100 + c.minor)));
    }
}

// A directory at the message path makes the write fail. The refusal still returns -1 with error 20
// and logs the failed write.
TEST(VersionGate, FailedMessageWriteKeepsTheCode) {
    MakeDirs("/tmp/update.message");  // cannot be rewritten
    UPDT_SYS_INFO sys = System(5, 0, 4000);
    UPDT_PATCH_INFO patch = Patch(6, 9000);
    int err = 0;
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, &err), -1);
    EXPECT_EQ(err, 20);
    EXPECT_TRUE(SyslogContains("Failed to VLIBCFileSetKeyValue[0x"));
}

// Builds 5565 and 7277 both block, while 7278 does not, so the blocking range includes both of its
// ends. The names shown are the display names, joined by "<br>".
TEST(VersionGate, EnabledPackagesBlock) {
    // Both show their display names, which differ from their directories.
    Enable("PlaceholderBlocked3");
    Enable("placeholderblocked6");
    MakeDirs("/var/packages/PlaceholderBlocked8/enabled");  // a directory is not "enabled"
    WriteFile("/var/packages/PlaceholderBlocked5/INFO", "");  // installed, not enabled
    for (int build : {5565, 7277}) {
        SCOPED_TRACE(build);
        Outcome o = Check(System(5, 2, build), Patch(6, 9000));
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, 20);
        EXPECT_EQ(o.extramsg, MessageLine(kBlockHeader + "Placeholder Blocked 3<br>PlaceholderBlocked6"));
    }
    EXPECT_EQ(kBlockHeader.size(), 176u);
    // One package alone: no separator.
    RemoveAll("/var/packages/placeholderblocked6");
    EXPECT_EQ(Check(System(5, 2, 6000), Patch(6, 9000)).extramsg,
              MessageLine(kBlockHeader + "Placeholder Blocked 3"));
    // Above 7277, or with the thresholds skipped, packages do not block.
    Outcome above = Check(System(5, 2, 7278), Patch(6, 9000));
    EXPECT_EQ(above.result, 0);
    EXPECT_EQ(above.extramsg, "");
    EXPECT_EQ(Check(System(5, 2, 6000), Patch(6, 9000), 1).result, 0);
}

// Enables every entry of rgBlockedPackage and expects the names in table order, with "<br>"
// between them and none before the first.
TEST(VersionGate, EveryBlockingPackageInTableOrder) {
    std::string names;
    for (const auto &pkg : rgBlockedPackage) {
        Enable(pkg.szId);
        names += (names.empty() ? "" : "<br>") + std::string(pkg.szDisplay);
    }
    Outcome o = Check(System(5, 2, 6000), Patch(6, 9000));
    EXPECT_EQ(o.err, 20);
    EXPECT_EQ(o.extramsg, MessageLine(kBlockHeader + names));
    int differ = 0;
    for (const auto &pkg : rgBlockedPackage) differ += std::string(pkg.szId) != pkg.szDisplay;
    // Exactly four table entries have a display name that differs from their directory id.
    EXPECT_EQ(differ, 4);
}

// The patch build must be higher than the installed one. allowSame or skip also lets an equal
// build through, but a lower build fails with error 10 even with both set. With skip, build 4000
// passes without a threshold message.
TEST(VersionGate, BuildOrder) {
    struct Case {
        int sysBuild, patchBuild, skip, allowSame, result, err;
    } cases[] = {
        {6000, 6001, 0, 0, 0, 0},  {6000, 6000, 0, 0, -1, 10}, {6000, 5999, 0, 0, -1, 10},
        {6000, 6000, 0, 1, 0, 0},  {6000, 6000, 1, 0, 0, 0},   {6000, 5999, 1, 1, -1, 10},
        {4000, 4000, 1, 0, 0, 0},  // thresholds skipped: no upgrade message either
        {7300, 7301, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sysBuild) + "->" + std::to_string(c.patchBuild));
        SyslogClear();
        Outcome o = Check(System(5, 2, c.sysBuild), Patch(6, c.patchBuild), c.skip, c.allowSame);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.extramsg, "");
        EXPECT_TRUE(SyslogContains("orgBuildNumber = " + std::to_string(c.sysBuild) +
                                   ", newBuildNumber=" + std::to_string(c.patchBuild)));
    }
}

// Each accepted check appends one line to the update log.
TEST(VersionGate, SuccessLineInTheUpdateLog) {
    ASSERT_EQ(Check(System(5, 2, 7300), Patch(6, 7321, "6.0")).result, 0);
    EXPECT_EQ(LastUpdateLogLine(), "Upgrade from version 5.2.1.7300 to version 6.0.7321");
    ASSERT_EQ(Check(System(5, 2, 7300, "5.2"), Patch(6, 7321, "6.0")).result, 0);
    EXPECT_EQ(LastUpdateLogLine(), "Upgrade from version 5.2.7300 to version 6.0.7321");
    ASSERT_EQ(Check(System(5, 2, 7300, "5.2"), Patch(6, 7321, "")).result, 0);
    EXPECT_EQ(LastUpdateLogLine(), "Upgrade from version 5.2.7300 to version .7321");
    // A refusal writes no line.
    Check(System(5, 2, 7300), Patch(6, 7300));
    EXPECT_EQ(LastUpdateLogLine(), "Upgrade from version 5.2.7300 to version .7321");
}

// Any null argument returns -1 and leaves err untouched, so it keeps 55.
TEST(VersionGate, NullArguments) {
    UPDT_SYS_INFO sys = System(6, 0, 7300);
    UPDT_PATCH_INFO patch = Patch(6, 7400);
    int err = 55;
    EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, nullptr, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, nullptr), -1);
    EXPECT_EQ(err, 55);
    EXPECT_TRUE(SyslogContains("bad parameters"));
}

// Parts are compared dot by dot. Words are compared without regard to case, and beta ranks below
// rc. An empty or missing part equals 0, but a trailing word ranks above nothing, so "6.0.alpha"
// beats "6.0". Only the first 31 characters count, so these two long strings compare equal.
TEST(VersionCompare, Table) {
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {
        {"6.0", "6.0", 0},         {"6.1", "6.0", 1},        {"6.0", "6.0.1", -1},    {"6.0.1", "6.0", 1},
        {"6.0.beta", "6.0.rc", -1}, {"6.0.alpha", "6.0", 1}, {"6", "6.", 0},          {"6.", "6", 0},
        {"6.0.Beta", "6.0.beta", 0}, {"6.0.RC", "6.0.beta", 1}, {"6..1", "6.0.1", 0}, {"6.", "6.0.1", -1},
        {"", "", 0},               {"", "1", -1},            {"1", "", 1},            {"10", "9", 1},
        {"6.0.x", "6.0.0", 0},
        // Only the first 31 characters take part.
        {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.2", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.3", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(UPDTVersionCompare(c.a, c.b), c.result);
    }
    // A null string on either side gives 0.
    EXPECT_EQ(UPDTVersionCompare(nullptr, "1"), 0);
    EXPECT_EQ(UPDTVersionCompare("1", nullptr), 0);
}
