// The soft check: "/tmp/customized_reason" for an installed system too old
// to upgrade directly, enabled packages that the new release does not run,
// data volumes without room for the packages, each alone and together; the
// update's texts, its templates and languages; -p through the program.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "appliance_support.h"
#include "updater.h"

using namespace appliance;

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// SetUp points the updater path at a program in this directory; the tests write the patch's
// VERSION and its texts under it, and the check reads them from here.
constexpr const char *kUpdateDir = "/tmp/update";
// The verdict the check leaves behind: a can_continue line and a reason line. Each run replaces
// the whole file, so extra keys from an earlier file do not survive.
constexpr const char *kReason = "/tmp/customized_reason";
// Each reported package becomes one list item that opens with this tag.
const std::string kItemOpen = "<li style=\"list-style-position: inside;\">";

// Expected HTML for one package's display name: Item("X") gives kItemOpen + "X</li>".
std::string Item(const char *display) { return kItemOpen + display + "</li>"; }

// Default English strings. Tests drop or replace single keys with Without and With to see how the
// check treats a missing, empty or overlong text.
KeyValues Texts() {
    return {{"not_enough_version", "Please install %s first."},
            {"incompatible_desc", "<b>Incompatible:</b>"},
            {"never_support_desc", "<b>Never supported:</b>"},
            {"full_volume_desc", "No room on the volumes."},
            {"confirm_continue", "Continue?"}};
}

// Takes the list by value, so the caller's copy is left as it was. Every pair with the key is
// erased, duplicates included.
KeyValues Without(KeyValues kv, const std::string &key) {
    std::erase_if(kv, [&](const auto &p) { return p.first == key; });
    return kv;
}

// The key is dropped first so the written file holds one entry for it. The new pair goes last, and
// the other keys keep their order.
KeyValues With(KeyValues kv, const std::string &key, const std::string &value) {
    kv = Without(kv, key);
    kv.emplace_back(key, value);
    return kv;
}

// The default "enu" matches the language that SetUp selects.
void WriteTexts(const KeyValues &texts, const std::string &language = "enu") {
    WriteKeyValues(std::string(kUpdateDir) + "/texts/" + language + "/strings", texts);
}

// The running system: OVX version major x 100 + minor, and its build.
void WriteSystem(int major, int minor, int build, const char *osName = nullptr) {
    // The installed system's version record. The build number matters as well as major and minor:
    // 6.2 at build 5564 still counts as too old in TooOldSystemCannotGoOn.
    WriteKeyValues("/etc.defaults/VERSION", {{"majorversion", std::to_string(major)},
                                             {"minorversion", std::to_string(minor)},
                                             {"buildphase", "1"},
                                             {"buildnumber", std::to_string(build)}});
    // Same unique value as the patch record that WritePatch writes.
    KeyValues conf = {{"unique", "ovx_alpine_ds416"}};
    // os_name is written only when given. Without it the expected label begins with "OVX"; with it
    // the given name is used, so 2.1 with "N" yields "N 4.3".
    if (osName != nullptr) conf.emplace_back("os_name", osName);
    WriteKeyValues("/etc.defaults/zorvinfo.conf", conf);
}

// Patch record for release 6.1 build 9000. packageKB is the package size in KB that the
// full-volume check weighs against free space: 1024 KB needs more than 2048 KB available.
void WritePatch(const std::string &packageKB = "1024") {
    WriteKeyValues(std::string(kUpdateDir) + "/VERSION",
                   {{"unique", "ovx_alpine_ds416"}, {"majorversion", "6"}, {"minorversion", "1"},
                    {"buildphase", "2"}, {"productversion", "6.1"}, {"buildnumber", "9000"},
                    {"extractsize", "300000"}, {"packageextractsize", packageKB}, {"indexdbextractsize", "700"},
                    {"zorvhdpackimgextractsize", "900"}});
}

// A package counts as enabled when /var/packages/<id>/enabled exists as a file. A directory of
// that name does not count (EnabledPackages).
void Enable(const UPDT_ADDON_PACKAGE &pkg) { WriteFile("/var/packages/" + std::string(pkg.szId) + "/enabled", ""); }

// The exact expected file: two lines in this order, each ending in a line feed.
std::string ReasonFile(const std::string &canContinue, const std::string &reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// Gives nullopt when the file is missing, so a comparison with "" separates an empty file from an
// absent one.
std::optional<std::string> ReasonNow() { return ReadFileIfExists(kReason); }

class SoftCheck : public ::testing::Test {
protected:
    // Every test starts from system 6.0 build 7321, patch 6.1 with 1024 KB of packages, and
    // English texts. In that state there is nothing to report.
    void SetUp() override {
        snprintf(gszUpdaterPath, sizeof(gszUpdaterPath), "%s/updater", kUpdateDir);
        // Selects texts/<language>/strings.
        snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");
        WriteSystem(6, 0, 7321);
        WritePatch();
        WriteTexts(Texts());
    }
};

}  // namespace

TEST_F(SoftCheck, NothingToReport) {
    // A stale file with an extra key is written first to show that the whole file is rewritten.
    WriteFile(kReason, "can_continue=no\nreason=old\nother=1\n");  // an earlier run's file goes
    EXPECT_EQ(UPDTSoftCheck(), 0);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", ""));
    EXPECT_FALSE(SyslogContains("Inform user or block update flow"));
    EXPECT_FALSE(SyslogContains("Failed to find key"));
}

TEST_F(SoftCheck, TooOldSystemCannotGoOn) {
    // Packages and volumes that would be reported are not looked at.
    Enable(rgIncompatiblePackage[0]);
    // A full volume and an enabled incompatible package are both present. The too-old verdict wins
    // alone, and the volume check never runs (no CheckPackageSizeFullVolume log).
    MountVolume("/volume1", 1ull << 20);
    struct Case {
        int major, minor;
        const char *osName;
        std::string label;
    } cases[] = {
        {4, 2, "OVXNAS", "OVXNAS 4.3"}, {2, 0, nullptr, "OVX 2.1"},   {2, 1, "N", "N 4.3"},
        {4, 3, "OVX", "OVX 5.0"},       {5, 0, "OVX", "OVX 5.2-5565"}, {6, 2, nullptr, "OVX 5.2-5565"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        WriteSystem(c.major, c.minor, 5564, c.osName);
        SyslogClear();
        EXPECT_EQ(UPDTSoftCheck(), 62);
        EXPECT_EQ(ReasonNow(), ReasonFile("no", "Please install " + c.label + " first."));
        // The installed version is logged as major x 100 + minor, so 4.2 appears as 402.
        EXPECT_TRUE(SyslogContains("orgOVXVersion=" + std::to_string(c.major * 100 + c.minor)));
        EXPECT_TRUE(SyslogContains("Version not enough"));
        EXPECT_FALSE(SyslogContains("CheckPackageSizeFullVolume"));
    }
}

TEST_F(SoftCheck, TooOldWithoutItsTextGoesOnAsForANewerSystem) {
    WriteSystem(4, 2, 5564);
    // Missing, empty and 512-character texts are all treated as no text. The check then goes on as
    // for a newer system.
    for (const KeyValues &texts : {Without(Texts(), "not_enough_version"), With(Texts(), "not_enough_version", ""),
                                   With(Texts(), "not_enough_version", std::string(512, 'x'))}) {
        WriteTexts(texts);
        SyslogClear();
        EXPECT_EQ(UPDTSoftCheck(), 0);
        EXPECT_EQ(ReasonNow(), ReasonFile("yes", ""));
        EXPECT_TRUE(SyslogContains("Failed to find key [0x"));
        EXPECT_FALSE(SyslogContains("Version not enough"));
    }
    // ... and reports what a newer system would.
    Enable(rgNeverSupportPackage[1]);
    // The package section ends in "<br>", and the confirm text follows after another "<br>", which
    // gives the doubled "<br><br>".
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", "<b>Never supported:</b>" + Item(rgNeverSupportPackage[1].szDisplay) +
                                                 "<br><br>Continue?"));
}

// Worked example: "%%s is %s" gives "%s is OVX 4.3". The "%%" becomes "%", its "s" stays literal,
// and the single real "%s" takes the label. Any other directive, and a trailing lone "%", is
// copied as written.
TEST_F(SoftCheck, TemplateTakesOnlyTheLabelAndPercentSigns) {
    // The template is the update's text, never a format: only its first
    // "%s" and "%%" mean anything.
    WriteSystem(4, 2, 5564);
    struct Case {
        std::string tmpl, reason;
    } cases[] = {
        {"100%% sure: %s, not %s", "100% sure: OVX 4.3, not %s"},
        {"%n%x%d%p%1$s %.9999s %", "%n%x%d%p%1$s %.9999s %"},
        {"%%s is %s", "%s is OVX 4.3"},
        {"Upgrade first.", "Upgrade first."},
        {"%s%s%s%s%s%s%s%s", "OVX 4.3%s%s%s%s%s%s%s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpl);
        WriteTexts(With(Texts(), "not_enough_version", c.tmpl));
        EXPECT_EQ(UPDTSoftCheck(), 62);
        EXPECT_EQ(ReasonNow(), ReasonFile("no", c.reason));
    }
}

TEST_F(SoftCheck, EnabledPackages) {
    // Indices 0 and 6 are far apart in the table, which lets the test check the listing order.
    const UPDT_ADDON_PACKAGE &a = rgIncompatiblePackage[0], &b = rgIncompatiblePackage[6];
    const UPDT_ADDON_PACKAGE &n = rgNeverSupportPackage[0];
    std::string incompatible = "<b>Incompatible:</b>" + Item(a.szDisplay) + Item(b.szDisplay) + "<br>";
    std::string never = "<b>Never supported:</b>" + Item(n.szDisplay) + "<br>";
    // Not enabled: a directory named "enabled", an installed package.
    MakeDirs("/var/packages/" + std::string(rgIncompatiblePackage[1].szId) + "/enabled");
    WriteFile("/var/packages/" + std::string(rgNeverSupportPackage[1].szId) + "/INFO", "");

    // b is enabled before a, yet the expected list has a then b.
    Enable(b);  // list order is table order, not the order of enabling
    Enable(a);
    EXPECT_EQ(UPDTSoftCheck(), 62);
    // Layout: each nonempty package section is a title, its items and "<br>"; then the full-volume
    // text; then "<br>" and the confirm text.
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", incompatible + "<br>Continue?"));
    EXPECT_TRUE(SyslogContains("Inform user or block update flow"));

    Enable(n);
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", incompatible + never + "<br>Continue?"));

    // Once both incompatible packages are removed, that whole section goes, its title included.
    RemoveAll("/var/packages/" + std::string(a.szId));
    RemoveAll("/var/packages/" + std::string(b.szId));
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", never + "<br>Continue?"));

    // Reported for every installed build from 5565 on.
    for (int build : {5565, 7277, 7278, 99999}) {
        // On 6.0 every build from 5565 up reaches the package check. The result stays 62 because n
        // is still enabled.
        WriteSystem(6, 0, build);
        EXPECT_EQ(UPDTSoftCheck(), 62) << build;
    }
}

TEST_F(SoftCheck, EveryPackageOfBothTables) {
    std::string incompatible, never;
    int differ = 0;
    // Each table ends at an entry whose szId is null.
    for (const UPDT_ADDON_PACKAGE *p = rgIncompatiblePackage; p->szId != nullptr; ++p) {
        Enable(*p);
        incompatible += Item(p->szDisplay);
        // Counts packages whose display name differs from their id. The expected items use the
        // display name.
        differ += std::string(p->szId) != p->szDisplay;
    }
    for (const UPDT_ADDON_PACKAGE *p = rgNeverSupportPackage; p->szId != nullptr; ++p) {
        Enable(*p);
        never += Item(p->szDisplay);
    }
    // The incompatible table holds 10 packages and the never-supported table holds 2.
    EXPECT_EQ(rgIncompatiblePackage[10].szId, nullptr);
    EXPECT_EQ(rgNeverSupportPackage[2].szId, nullptr);
    EXPECT_EQ(differ, 4);
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", "<b>Incompatible:</b>" + incompatible + "<br><b>Never supported:</b>" +
                                                 never + "<br><br>Continue?"));
}

TEST_F(SoftCheck, FullVolume) {
    // 1024 KB of packages need more than 2048 KB available.
    MountVolume("/volume1", 1ull << 20);
    // This large share is external, so its room does not clear the shortage on /volume1.
    MountVolume("/volumeUSB1/usbshare", 64ull << 20);  // external: never counts
    for (int build : {7321, 5565}) {  // whatever the installed build
        SCOPED_TRACE(build);
        WriteSystem(6, 0, build);
        SyslogClear();
        EXPECT_EQ(UPDTSoftCheck(), 62);
        EXPECT_EQ(ReasonNow(), ReasonFile("yes", "No room on the volumes.<br>Continue?"));
        // The log reports the internal and external counts as the check found them.
        EXPECT_TRUE(SyslogContains("[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]"));
        EXPECT_TRUE(SyslogContains("CheckPackageSizeFullVolume, err=-1"));
        // The soft check writes only the reason file, not the update's message file.
        EXPECT_FALSE(Exists("/tmp/update.message"));
    }
    // The condition stays marked without its text.
    WriteTexts(Without(Texts(), "full_volume_desc"));
    // Without its text the shortage still makes the result 62. Only the text's place is empty,
    // leaving "<br>Continue?".
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", "<br>Continue?"));
    // A second internal volume with room: nothing to report.
    MountVolume("/volume2", 64ull << 20);
    SyslogClear();
    EXPECT_EQ(UPDTSoftCheck(), 0);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", ""));
    EXPECT_TRUE(SyslogContains("CheckPackageSizeFullVolume, err=0"));
}

TEST_F(SoftCheck, RoomIsMoreThanTwiceThePackages) {
    MountVolume("/volume1", 8ull << 20);
    UPDT_PATCH_INFO patch = {};
    uint64_t availKB = 0;
    {
        // What the volume has available, in KB.
        patch.llPackageExtractSize = 0;
        // With a package size of zero the check passes, and the test uses it only to measure the
        // volume.
        ASSERT_EQ(CheckPackageSizeFullVolume(&patch), 0);
        availKB = ZORVFSGetFSAvailSize("/volume1") / 1024;
        ASSERT_GT(availKB, 2u);
        // An even count makes availKB / 2 exact, so the boundary below is hit exactly.
        ASSERT_EQ(availKB % 2, 0u);  // whole tmpfs pages
    }
    // Exactly twice the packages available: not enough.
    patch.llPackageExtractSize = static_cast<int64_t>(availKB / 2);
    EXPECT_EQ(CheckPackageSizeFullVolume(&patch), -1);
    patch.llPackageExtractSize = static_cast<int64_t>((availKB - 1) / 2);
    EXPECT_EQ(CheckPackageSizeFullVolume(&patch), 0);
    // A null patch record is rejected with -1.
    EXPECT_EQ(CheckPackageSizeFullVolume(nullptr), -1);
}

TEST_F(SoftCheck, EverythingTogether) {
    MountVolume("/volume1", 1ull << 20);
    Enable(rgIncompatiblePackage[9]);
    Enable(rgNeverSupportPackage[0]);
    EXPECT_EQ(UPDTSoftCheck(), 62);
    // Sections appear in a fixed order: incompatible, never supported, no room, confirm.
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", "<b>Incompatible:</b>" + Item(rgIncompatiblePackage[9].szDisplay) +
                                                 "<br><b>Never supported:</b>" +
                                                 Item(rgNeverSupportPackage[0].szDisplay) +
                                                 "<br>No room on the volumes.<br>Continue?"));
}

TEST_F(SoftCheck, MissingTextsEmptyTheirPart) {
    MountVolume("/volume1", 1ull << 20);
    Enable(rgIncompatiblePackage[0]);
    Enable(rgNeverSupportPackage[0]);
    KeyValues texts = Without(Without(Texts(), "incompatible_desc"), "confirm_continue");
    // A 512-character text counts as missing, just as an absent key does. Items and "<br>"
    // separators stay in place.
    WriteTexts(With(texts, "never_support_desc", std::string(512, 'n')));  // too long counts as missing
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", Item(rgIncompatiblePackage[0].szDisplay) + "<br>" +
                                                 Item(rgNeverSupportPackage[0].szDisplay) +
                                                 "<br>No room on the volumes.<br>"));
    EXPECT_TRUE(SyslogContains("Failed to find key [0x"));
    // 511 characters are read whole.
    WriteTexts(With(Texts(), "confirm_continue", std::string(511, 'q')));
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_NE(ReasonNow().value_or("").find("<br>" + std::string(511, 'q') + "\n"), std::string::npos);
}

TEST_F(SoftCheck, WithoutTextsAnEmptyReasonFile) {
    Enable(rgIncompatiblePackage[0]);
    struct Case {
        const char *language;
        bool asDirectory;  // the strings path is a directory
    } cases[] = {{"fra", false}, {"enu", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        RemoveAll(std::string(kUpdateDir) + "/texts");
        // The strings path exists but is a directory, so it cannot be read as strings.
        if (c.asDirectory) MakeDirs(std::string(kUpdateDir) + "/texts/enu/strings");
        snprintf(gszLanguage, sizeof(gszLanguage), "%s", c.language);
        // An earlier verdict is written first; afterwards the file is empty, not kept.
        WriteFile(kReason, "can_continue=yes\nreason=\n");
        SyslogClear();
        EXPECT_EQ(UPDTSoftCheck(), 62);
        EXPECT_EQ(ReasonNow(), "");  // the earlier verdict is gone
        EXPECT_TRUE(SyslogContains(std::string("Failed to get strings! ") + kUpdateDir + "/texts/" + c.language +
                                   "/strings[0x"));
    }
}

TEST_F(SoftCheck, UnreadableSystemRecord) {
    // Without the system record no reason lines are written, yet the file is emptied and the
    // result is 62.
    RemoveAll("/etc.defaults/VERSION");
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), "");
    EXPECT_TRUE(SyslogContains("Failed to get system info, errorNum = 6"));
    EXPECT_TRUE(SyslogContains("Failed to parse version to update"));
}

TEST_F(SoftCheck, UnreadablePatchRecord) {
    RemoveAll(std::string(kUpdateDir) + "/VERSION");
    Enable(rgIncompatiblePackage[0]);
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), "");
    EXPECT_TRUE(SyslogContains("Failed to get patch info, errorNum = 7"));
    EXPECT_TRUE(SyslogContains("soft check failed"));
    // Too old without its text: the lines written before the failure stay.
    WriteSystem(4, 2, 5564);
    WriteTexts(Without(Texts(), "not_enough_version"));
    EXPECT_EQ(UPDTSoftCheck(), 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("no", ""));
}

TEST_F(SoftCheck, ResultFollowsTheReasonNotTheFile) {
    // A directory with content sits at the reason path, so every write to it fails.
    MakeDirs(std::string(kReason) + "/x");  // neither removed nor rewritten
    EXPECT_EQ(UPDTSoftCheck(), 0);
    EXPECT_TRUE(SyslogContains("Failed to set key value [0x"));
    Enable(rgIncompatiblePackage[0]);
    // The result still comes from the enabled package, even though no verdict could be written.
    EXPECT_EQ(UPDTSoftCheck(), 62);
    // Too old: only the failed write of the reason is reported.
    WriteSystem(4, 2, 5564);
    SyslogClear();
    EXPECT_EQ(UPDTSoftCheck(), 62);
    int failedWrites = 0;
    // Exactly one failed write is logged when the system is too old, not one per line.
    for (const auto &line : Syslog()) failedWrites += line.message.find("Failed to set key value [0x") != std::string::npos;
    EXPECT_EQ(failedWrites, 1);
    EXPECT_TRUE(SyslogContains("Version not enough"));
}

TEST_F(SoftCheck, UpdateDirectoryOfAnArgv0WithoutSlash) {
    // The texts and "VERSION" are looked up in the current directory.
    Enable(rgNeverSupportPackage[0]);
    RunOptions opt;
    opt.argv0 = "updater";
    opt.cwd = kUpdateDir;
    // -p runs only the soft check. The program's directory is taken as the current one.
    RunResult r = RunUpdater({"-p"}, opt);
    EXPECT_EQ(r.status, 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", "<b>Never supported:</b>" + Item(rgNeverSupportPackage[0].szDisplay) +
                                                 "<br><br>Continue?"));
}

TEST_F(SoftCheck, ThroughTheProgram) {
    // German texts exist, but without -l the default language is used. Here there is nothing to
    // report anyway.
    WriteTexts(With(Texts(), "confirm_continue", "Weiter?"), "ger");
    RunOptions opt;
    opt.argv0 = std::string(kUpdateDir) + "/updater";
    RunResult r = RunUpdater({"-p"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", ""));

    MountVolume("/volume1", 1ull << 20);
    r = RunUpdater({"-p", "-l", "ger"}, opt);
    EXPECT_EQ(r.status, 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("yes", "No room on the volumes.<br>Weiter?"));
    // The soft check leaves no progress file and makes no sys405 calls.
    EXPECT_FALSE(Exists("/tmp/update.progress"));
    EXPECT_TRUE(r.sys405.empty());

    // 5.2 at build 5000 is below 5565, so the check asks for 5.2-5565 and blocks the update.
    WriteSystem(5, 2, 5000);
    r = RunUpdater({"-p"}, opt);
    EXPECT_EQ(r.status, 62);
    EXPECT_EQ(ReasonNow(), ReasonFile("no", "Please install OVX 5.2-5565 first."));
    EXPECT_FALSE(Exists("/tmp/update.progress"));
}
