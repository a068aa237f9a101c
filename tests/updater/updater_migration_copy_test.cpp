// The system-migration copy as functions, on a real ext4 system partition
// (or md0 on a RAID platform): the patch files and their checksum lines
// copied, every failure failing the copy with the partition unmounted and
// the copy of before kept, and how the post-action takes a failed copy on
// each kind of product, up to the whole step with the copy made.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "post_action_fixture.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;
using namespace post_action;

namespace {

// A patch directory of files to copy, the excluded ones, and a checksum file
// with a line for each.
class MigrationCopy : public PostAction {
protected:
    std::vector<std::string> copied_ = {"VERSION", "zImage", "zImage-1", "rd.bin", "$(touch${IFS}hacked)"};

    void SetUp() override {
        PostAction::SetUp();
        WriteFile(patch_ + "/VERSION", "buildnumber=7321\n");
        WriteFile(patch_ + "/zImage", std::string(70000, 'k'));
        WriteFile(patch_ + "/zImage-1", "a name that holds another");
        WriteFile(patch_ + "/rd.bin", std::string(90000, 'r'));
        WriteFile(patch_ + "/$(touch${IFS}hacked)", "a name with shell syntax");
        WriteFile(patch_ + "/indexdb.txz", "excluded");
        MakeDirs(patch_ + "/packages");
        std::vector<std::string> listed = copied_;
        listed.push_back("indexdb.txz");
        WriteChecksumFile(patch_, listed);
    }
    // The system partition as the appliance has it: ext4 on a block device.
    static void SystemPartition(const std::string &device) {
        MakeBlockDevice(device, 32 * kMiB);
        FormatExt4(device, {{"/.zorv/patch/stale", "from an earlier copy"}});
    }
    // A patch file that its checksum file does not list, and the tarball.
    void PatchWithAnOrphan() {
        SystemPartition("/dev/sda1");
        WriteFile(patch_ + "/orphan", "no line for me");
        Tarball();
    }
    // The copy as the partition holds it, once mounted for a look.
    static std::string Look(const std::string &device) {
        MountDevice(device, "/mnt/look", "ext4");
        return "/mnt/look/.zorv/patch";
    }
};

TEST_F(MigrationCopy, PatchFilesAndTheirLinesOnTheSystemPartition) {
    Platform(false, false);
    SystemPartition("/dev/sda1");
    ASSERT_EQ(UPDTSystemMigrationBackup(), 0);
    EXPECT_TRUE(SyslogContains("successfully backup image for System Migration in path (/tmpRoot/.zorv/patch)."));
    EXPECT_FALSE(Mounted("/tmpRoot"));
    std::string copy = Look("/dev/sda1");
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(copy)) names.push_back(e.path().filename());
    std::vector<std::string> expected = copied_;
    expected.push_back("checksum.zorv");
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);  // the stale file and the excluded ones are not there
    for (const auto &name : copied_) EXPECT_EQ(ReadFile(copy + "/" + name), ReadFile(patch_ + "/" + name));
    // Exactly one line per copied file, the same line as the patch's.
    auto lines = Lines(ReadFile(copy + "/checksum.zorv"));
    auto patchLines = Lines(ReadFile(patch_ + "/checksum.zorv"));
    ASSERT_EQ(lines.size(), copied_.size());
    for (const auto &line : lines) {
        EXPECT_EQ(std::count(patchLines.begin(), patchLines.end(), line), 1) << line;
        EXPECT_NE(Fields(line)[2], "indexdb.txz");
    }
    EXPECT_EQ(ChecksumDirVerify(copy.c_str()), 0);
    EXPECT_FALSE(Exists(patch_ + "/hacked"));
    EXPECT_FALSE(Exists("/hacked"));
}

TEST_F(MigrationCopy, RaidPlatformCopiesToMd0) {
    Platform(false, false, /*raid=*/true);
    SystemPartition("/dev/md0");
    ASSERT_EQ(UPDTSystemMigrationBackup(), 0);
    EXPECT_EQ(ChecksumDirVerify(Look("/dev/md0").c_str()), 0);
}

TEST_F(MigrationCopy, FailuresFailTheCopyAndUnmount) {
    struct Case {
        std::string name, logged;
        bool device;
    } cases[] = {
        {"a file without a checksum line", "failed to get checksum, file(orphan), Error[1]", true},
        {"no system partition", "fail to mount root partition at /tmpRoot", false},
        {"no checksum file", "failed to get checksum, file(", true},
        {"nothing to copy", "failed to update recover patch checksum", true},
    };
    Platform(false, false);
    SystemPartition("/dev/sda1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "a file without a checksum line") WriteFile(patch_ + "/orphan", "no line for me");
        if (c.name == "no system partition") rename("/dev/sda1", "/dev/sda1.away");
        if (c.name == "no checksum file") {
            rename("/dev/sda1.away", "/dev/sda1");
            unlink((patch_ + "/orphan").c_str());
            unlink((patch_ + "/checksum.zorv").c_str());
        }
        if (c.name == "nothing to copy") {
            for (const auto &name : copied_) unlink((patch_ + "/" + name).c_str());
            WriteFile(patch_ + "/checksum.zorv", "");
        }
        SyslogClear();
        EXPECT_EQ(UPDTSystemMigrationBackup(), -1);
        EXPECT_TRUE(SyslogContains(c.logged));
        if (c.device) {
            EXPECT_TRUE(SyslogContains("fail to back up image to /tmpRoot/.zorv/patch"));
        }
        EXPECT_FALSE(Mounted("/tmpRoot"));
    }
    // The copy in place before stays as it was, with no partial one beside it.
    std::string copy = Look("/dev/sda1");
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::recursive_directory_iterator(copy + "/.."))
        left.push_back(e.path().lexically_relative(copy + "/.."));
    EXPECT_EQ(left, (std::vector<std::string>{"patch", "patch/stale"}));
    EXPECT_EQ(ReadFile(copy + "/stale"), "from an earlier copy");
}

TEST_F(MigrationCopy, FailedCopyOnADualHeadSystemIs61) {
    Platform(false, true);
    PatchWithAnOrphan();
    EXPECT_EQ(Run(Sizes(256)), 61);
    EXPECT_TRUE(SyslogContains("Failed to backup image"));
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar")));  // nothing staged after it
    EXPECT_EQ(ReadProgress(), "C:0:      ");
}

TEST_F(MigrationCopy, FailedCopyElsewhereIsOnlyLogged) {
    Platform(false, false);
    PatchWithAnOrphan();
    EXPECT_EQ(Run(Sizes(256)), 0);
    EXPECT_TRUE(SyslogContains("fail to back up image to /tmpRoot/.zorv/patch"));
    EXPECT_FALSE(SyslogContains("Failed to backup image"));
    EXPECT_TRUE(Exists(Staged("ZorvUpgrade.tar")));
}

TEST_F(MigrationCopy, QuilletProductsMakeNoCopy) {
    Platform(true, true);  // no system partition either: nothing may try it
    Tarball();
    EXPECT_EQ(Run(Sizes(256)), 0);
    EXPECT_FALSE(SyslogContains("root partition"));
    EXPECT_FALSE(SyslogContains("System Migration"));
    EXPECT_TRUE(Exists(Staged("ZorvUpgrade.tar")));
}

// ---- The copy in the whole step -----------------------------------------

TEST_F(MigrationCopy, PostActionCopiesStagesAndMoves) {
    Platform(false, false);
    SystemPartition("/dev/sda1");
    std::string tar = Tarball();
    WriteFile(patch_ + "/packages/A.spk", "a");
    WriteFile(patch_ + "/zorvhdpack_img.txz", "images");
    ASSERT_EQ(Run(Sizes(256, 1, 1, 1)), 0);
    EXPECT_EQ(ReadProgress(), "C:100:      ");
    EXPECT_TRUE(SyslogContains("==== Finish updater post-action ===="));
    EXPECT_TRUE(SyslogContains("successfully backup image for System Migration"));
    EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), tar);
    ExpectChecksumLineFor("ZorvUpgrade.tar");
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradePackages/A.spk")), "a");
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "excluded");
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeZorvhdpackImg.txz")), "images");
    EXPECT_EQ(ChecksumDirVerify(Look("/dev/sda1").c_str()), 0);
}

}  // namespace
