// Reset of the upgrade reason: on installed build "7135" a failed update run
// takes "ovx-upgrade" out of the add-on packages' "custom" lists.
#include <gtest/gtest.h>

#include "../platform/servicecfg_fixture.h"
#include "appliance_support.h"
#include "updater.h"

using namespace appliance;
using namespace servicecfg_fixture;

namespace {

using Strings = std::vector<std::string>;

class ResetUpgradeReason : public ::testing::Test {
protected:
    void SetUp() override {
        WriteDefault("marked", R"("is_package":"yes","custom":["ovx-upgrade","keep"])");
        WriteDefault("inruntime", R"("is_package":"yes")");
        WriteLayer(SERVICECFG_TYPE_RUNTIME, "inruntime", R"({"x":1,"custom":["a","ovx-upgrade"]})");
        WriteDefault("clean", R"("is_package":"yes","custom":["OVX-UPGRADE","ovx-upgrade2"])");
        WriteDefault("system", R"("custom":["ovx-upgrade","keep"])");
        WriteDefault("offpackage", R"("is_package":"no","custom":["ovx-upgrade"])");
    }
    static void Build(const std::string &number) {
        WriteKeyValues("/etc.defaults/VERSION", {{"majorversion", "6"}, {"buildnumber", number}});
    }
    // Nothing but the fixture: no runtime layer was written.
    static void ExpectUntouched() {
        for (const char *service : {"marked", "clean", "system", "offpackage"}) {
            EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, service), "<none>") << service;
        }
        EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "inruntime"), R"({"x":1,"custom":["a","ovx-upgrade"]})");
    }
};

}  // namespace

TEST_F(ResetUpgradeReason, RemovesTheMarkFromPackagesOnly) {
    Build("7135");
    UPDTResetUpgradeReason();
    EXPECT_TRUE(SyslogContains("Start reset reason for v.7135 "));
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "marked"), R"({"custom":["keep"]})");
    EXPECT_EQ(Custom("marked"), Strings{"keep"});
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "inruntime"), R"({"x":1,"custom":["a"]})");
    EXPECT_EQ(Custom("inruntime"), Strings{"a"});
    // No exact mark: not written. Not a package: left alone.
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "clean"), "<none>");
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "system"), "<none>");
    EXPECT_EQ(Custom("system"), (Strings{"ovx-upgrade", "keep"}));
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "offpackage"), "<none>");
    EXPECT_FALSE(SyslogContains("Failed to reset"));
}

TEST_F(ResetUpgradeReason, OtherBuildsAreNotTouched) {
    for (std::string build : {"71350", "713", "7136", "", "7135x"}) {
        SCOPED_TRACE(build);
        Build(build);
        SyslogClear();
        UPDTResetUpgradeReason();
        EXPECT_FALSE(SyslogContains("Start reset reason"));
        ExpectUntouched();
    }
    EXPECT_TRUE(SyslogContains("No need to reset reason for v.7135x "));
    // No build number in the file.
    WriteKeyValues("/etc.defaults/VERSION", {{"majorversion", "6"}});
    SyslogClear();
    UPDTResetUpgradeReason();
    EXPECT_TRUE(SyslogContains("No need to reset reason for v. "));
    ExpectUntouched();
}

TEST_F(ResetUpgradeReason, UnreadableBuildNumberIsLogged) {
    RemoveAll("/etc.defaults/VERSION");
    UPDTResetUpgradeReason();
    EXPECT_TRUE(SyslogContains("Failed to get build number [0x0900 "));
    ExpectUntouched();
}

TEST_F(ResetUpgradeReason, MarkFromALowerLayerThatStaysIsAFailure) {
    // The default layer's list holds only the mark: the runtime layer gets no
    // "custom" at all, so the default's shows through again.
    WriteDefault("onlymark", R"("is_package":"yes","custom":["ovx-upgrade"])");
    Build("7135");
    UPDTResetUpgradeReason();
    EXPECT_EQ(Custom("onlymark"), Strings{"ovx-upgrade"});
    EXPECT_TRUE(SyslogContains("Failed to reset onlymark: [ovx-upgrade] is still set by a lower layer"));
    EXPECT_EQ(Custom("marked"), Strings{"keep"});  // the others are done all the same
}

TEST_F(ResetUpgradeReason, PackageThatCannotBeResetIsLoggedAndSkipped) {
    // The runtime file cannot be parsed: rewriting it would lose its members.
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "broken", "{\"custom\":");
    WriteDefault("broken", R"("is_package":"yes","custom":["ovx-upgrade"])");
    Build("7135");
    UPDTResetUpgradeReason();
    EXPECT_TRUE(SyslogContains("Failed to reset broken [0x4000 "));
    EXPECT_EQ(ReadFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "broken")), "{\"custom\":");
    EXPECT_EQ(Custom("marked"), Strings{"keep"});
}

TEST_F(ResetUpgradeReason, FailedUpdateRunResetsBeforeItsReport) {
    Build("7135");
    MountVolume("/volume1", 64ull << 20);
    MakeDirs("/volume1/upd@te");
    RunOptions opt;
    opt.argv0 = "/volume1/upd@te/updater";
    RunResult r = RunUpdater({"-g"}, opt);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Custom("marked"), Strings{"keep"});
    EXPECT_EQ(Custom("system"), (Strings{"ovx-upgrade", "keep"}));
    // The reset comes first in the failure report.
    int reset = -1, failed = -1, i = 0;
    for (const auto &line : Syslog()) {
        if (line.message.find("Start reset reason for v.7135") != std::string::npos) reset = i;
        if (line.message.find("Failed to accomplish the update!") != std::string::npos) failed = i;
        ++i;
    }
    EXPECT_GE(reset, 0);
    EXPECT_GT(failed, reset);
}
