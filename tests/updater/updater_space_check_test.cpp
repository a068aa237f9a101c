// Space and identity checks, the analysis of an update run: the system
// partition (a RAID device's size, or the disk's partition lines through the
// sfdisk stand-in), identity, the data-volume rule on real volumes, the
// network-install re-check against "/tmpRoot", and whole update runs.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <utility>
#include <vector>

#include "appliance_support.h"
#include "updater.h"

using namespace appliance;

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Shared by the fixture's SetUp, Analyse, WritePatch and the UpdateRun argv0, so every check reads
// the same patch "VERSION".
constexpr const char *kPatchDir = "/tmp/patch";
constexpr uint64_t kKiB = 1024;
// Sizes given to MakeBlockDevice and MountVolume are in bytes, while the updater reports KB: 64 *
// kMiB shows up as 65536 in the log lines.
constexpr uint64_t kMiB = 1024 * kKiB;

// Only the build number varies in the tests. 7277 and 7278 straddle the data-volume rule, and 5000
// is old enough to get result 20.
KeyValues SystemVersion(int build) {
    return {{"majorversion", "5"}, {"minorversion", "2"}, {"buildphase", "1"}, {"buildnumber", std::to_string(build)}};
}

// supportraid decides where the system partition size is read. With "yes" it comes from /dev/md0's
// size; with "no" it comes from the sda partition lines that SystemDisk builds.
KeyValues PlatformConf(bool raid, const std::string &unique = "ovx_alpine_ds416") {
    return {{"unique", unique}, {"supportraid", raid ? "yes" : "no"}};
}

// extractKB is checked against the system partition size minus 10240 KB. packageKB is doubled and
// checked against the data volumes. The default build 7321 is newer than every installed build the
// tests use, except in the cases that set out to refuse it.
KeyValues PatchVersion(int64_t extractKB, int64_t packageKB, const std::string &unique = "ovx_alpine_ds416",
                       int build = 7321) {
    return {{"unique", unique}, {"majorversion", "6"}, {"minorversion", "0"}, {"buildphase", "0"},
            {"productversion", "6.0"}, {"buildnumber", std::to_string(build)},
            {"extractsize", std::to_string(extractKB)}, {"packageextractsize", std::to_string(packageKB)},
            {"indexdbextractsize", "10"}, {"zorvhdpackimgextractsize", "10"}};
}

// Writes both installed records together. Tests that need one of them missing or incomplete write
// the files directly instead.
void InstallSystem(int build, bool raid, const std::string &unique = "ovx_alpine_ds416") {
    WriteKeyValues("/etc.defaults/VERSION", SystemVersion(build));
    WriteKeyValues("/etc.defaults/zorvinfo.conf", PlatformConf(raid, unique));
}

void WritePatch(const KeyValues &version, const std::string &dir = kPatchDir) {
    WriteKeyValues(dir + "/VERSION", version);
}

// A non-RAID system disk whose partition 1 has `sda1Sectors` sectors and
// whose partition 3 starts at `sda3Start`.
void SystemDisk(uint64_t sda1Sectors, uint64_t sda3Start) {
    // For SystemDisk(530082, 1333332), partition 1 spans sectors 2048..532129. Partition 2 takes
    // the 801202 sectors up to 1333332, and partition 3 has 2048 sectors there, inside a disk of
    // 1337428 sectors.
    MakeDisk("/dev/sda", sda3Start + 4096,
             {{2048, sda1Sectors, "83"}, {2048 + sda1Sectors, sda3Start - 2048 - sda1Sectors, "82"}, {sda3Start, 2048}});
}

// A missing message file reads as "", so a passing run and a run that writes nothing look the
// same.
std::string ExtraMessage() { return ReadFileIfExists("/tmp/update.message").value_or(""); }

// The message file holds one extramsg line, quoted, with a trailing newline.
std::string MessageLine(const std::string &text) { return "extramsg=\"" + text + "\"\n"; }

// Matching the mount point with a space on each side keeps "/tmpRoot" from matching a longer path
// that starts with it.
bool Mounted(const std::string &dir) { return ReadFile("/proc/mounts").find(" " + dir + " ") != std::string::npos; }

const std::string kSysPartitionMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

std::string VolumeMessage(const char *mb) {
    return std::string("Insufficient capacity for update. Please make sure the volume has at least ") + mb +
           " MB available.";
}

class SpaceCheck : public ::testing::Test {
protected:
    // gblNetInstall and gszPatchDir are process globals, so each test starts from a known state.
    void SetUp() override {
        gblNetInstall = 0;
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatchDir);
    }
    // The same flag goes to the global and to the call, so both views of the network install
    // agree.
    int Analyse(int netInstall = 0) {
        gblNetInstall = netInstall;
        // The run reads the patch from its working directory.
        MakeDirs(kPatchDir);
        // Returns -1 on a failed chdir, a value none of the expected updater results use.
        if (chdir(kPatchDir) != 0) return -1;
        UPDT_PATCH_INFO patch;
        // The struct is filled with a non-zero byte pattern, so no expected result can come from
        // fields that happen to start as zero.
        memset(&patch, 0x5A, sizeof(patch));
        return CheckPackageSize(netInstall, &patch);
    }
};

}  // namespace

// 64 MiB is 65536 KB, so any request up to 55296 KB passes. 55297 fails, and the log shows 55297 +
// 10240 = 65537 against 65536.
TEST_F(SpaceCheck, RaidSystemDeviceSize) {
    InstallSystem(7300, true);
    MakeBlockDevice("/dev/md0", 64 * kMiB);  // 65536 KB
    EXPECT_EQ(UPDTCheckSysPartitionSize(65536 - 10240), 1);
    EXPECT_EQ(UPDTCheckSysPartitionSize(0), 1);
    SyslogClear();
    EXPECT_EQ(UPDTCheckSysPartitionSize(65536 - 10240 + 1), 0);
    EXPECT_TRUE(SyslogContains("System Partition is not sufficient. (65536 < 65537)"));
    EXPECT_EQ(UPDTCheckSysPartitionSize(INT64_MAX), 0);  // no overflow into a pass
}

// Both failures return 0. The first is no node at all, so open fails; the second is a regular
// file, which opens but has no block size to query.
TEST_F(SpaceCheck, RaidSystemDeviceMissing) {
    InstallSystem(7300, true);
    EXPECT_EQ(UPDTCheckSysPartitionSize(0), 0);
    EXPECT_TRUE(SyslogContains("Failed to open [/dev/md0]"));
    WriteFile("/dev/md0", "not a block device");
    EXPECT_EQ(UPDTCheckSysPartitionSize(0), 0);
    EXPECT_TRUE(SyslogContains("Failed to ioctl get size [BLKGETSIZE64]"));
}

// Non-resizeable sizes are half the sector count, e.g. 530082 / 2 = 265041. The two resizeable
// sizes count as 361431 only when partition 3 starts at 1333332; one sector earlier, the real size
// is used and the start is logged.
TEST_F(SpaceCheck, DiskPartitionSizes) {
    struct Case {
        uint64_t sda1, sda3Start, sizeKB;
        bool notResizeableLogged;
    } cases[] = {
        {530082, 1333332, 361431, false},  // resizeable: counted as the resized size
        {273042, 1333332, 361431, false},
        {530082, 1333331, 265041, true},   // partition 3 starts too early
        {300000, 1333332, 150000, false},  // not one of the resizeable sizes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sda1) + "@" + std::to_string(c.sda3Start));
        // One sandbox per disk: a new disk takes the nodes of the old one.
        SystemDisk(c.sda1, c.sda3Start);
        SyslogClear();
        // The pass and fail pair pins the boundary at exactly sizeKB - 10240.
        EXPECT_EQ(UPDTCheckSysPartitionSize(static_cast<int64_t>(c.sizeKB) - 10240), 1);
        EXPECT_EQ(UPDTCheckSysPartitionSize(static_cast<int64_t>(c.sizeKB) - 10239), 0);
        EXPECT_TRUE(SyslogContains("System Partition is not sufficient. (" + std::to_string(c.sizeKB) + " < " +
                                   std::to_string(c.sizeKB + 1) + ")"));
        EXPECT_EQ(SyslogContains("System Partition is not resizeable. (1333331)"), c.notResizeableLogged);
        // The resizeable test takes only partition 1's size but still reads the disk. Case three
        // returns 0 because of partition 3's start.
        EXPECT_EQ(UPDTIsSysPartitionResizeable(c.sda1), c.sizeKB == 361431 ? 1 : 0);
    }
}

// When partition 1 cannot be read, the check fails at once and partition 3 is never looked at.
TEST_F(SpaceCheck, DiskWithoutItsPartitions) {
    EXPECT_EQ(UPDTCheckSysPartitionSize(0), 0);
    EXPECT_TRUE(SyslogContains("RCPartitionConfigs(/dev/sda1) failed"));
    EXPECT_TRUE(SyslogContains("RCPartitionConfigs(/dev/sda3) failed") == false);
    // Partition 1 alone: the resizeable test cannot read partition 3.
    MakeDisk("/dev/sda", 600000, {{2048, 530082}});
    // A missing partition 3 does not fail the check. The size falls back to 530082 / 2 = 265041
    // KB.
    EXPECT_EQ(UPDTCheckSysPartitionSize(265041 - 10240), 1);
    EXPECT_TRUE(SyslogContains("RCPartitionConfigs(/dev/sda3) failed"));
}

TEST_F(SpaceCheck, SystemPartitionTooSmallSetsTheMessage) {
    InstallSystem(7300, true);
    MakeBlockDevice("/dev/md0", 64 * kMiB);
    WritePatch(PatchVersion(65536 - 10239, 10));
    EXPECT_EQ(Analyse(), 16);
    EXPECT_EQ(ExtraMessage(), MessageLine(kSysPartitionMessage));
    WritePatch(PatchVersion(65536 - 10240, 10));
    // Removing the file first proves that the passing run writes no message.
    RemoveAll("/tmp/update.message");
    EXPECT_EQ(Analyse(), 0);
    EXPECT_EQ(ExtraMessage(), "");
}

// Each step adds the one thing the step before refused, so each return code shows which check ran
// next.
TEST_F(SpaceCheck, StepsInOrder) {
    MakeBlockDevice("/dev/md0", 64 * kMiB);
    // No patch: 7, before anything else is looked at.
    WriteKeyValues("/etc.defaults/zorvinfo.conf", PlatformConf(true));
    EXPECT_EQ(Analyse(), 7);
    WritePatch(PatchVersion(100, 10, ""));
    EXPECT_EQ(Analyse(), 9);
    // The system partition comes before the installed system's record.
    WritePatch(PatchVersion(1 << 20, 10));
    // 1 << 20 KB is far above 65536 - 10240. Since this gives 16 while no installed "VERSION"
    // exists yet, the partition check comes before that file is read.
    EXPECT_EQ(Analyse(), 16);
    WritePatch(PatchVersion(100, 10));
    EXPECT_EQ(Analyse(), 6);
    WriteKeyValues("/etc.defaults/VERSION", SystemVersion(7400));
    WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"supportraid", "yes"}});
    // An installed platform record without "unique" gives 8.
    EXPECT_EQ(Analyse(), 8);
    InstallSystem(7400, true);
    WritePatch(PatchVersion(100, 10, "ovx_alpine_ds416", 7400));
    // A patch build equal to the installed 7400 is refused with 10.
    EXPECT_EQ(Analyse(), 10);
    InstallSystem(5000, true);
    EXPECT_EQ(Analyse(), 20);
    EXPECT_EQ(ExtraMessage(), MessageLine("Please upgrade to OVX 5.2-5565 first."));
}

TEST_F(SpaceCheck, Identity) {
    MakeBlockDevice("/dev/md0", 64 * kMiB);
    InstallSystem(7300, true, "ovx_alpine_DS416");
    WritePatch(PatchVersion(100, 10, "OVX_alpine_ds416"));
    EXPECT_EQ(Analyse(), 0);  // letter case does not count
    WritePatch(PatchVersion(100, 10, "ovx_armada_ds215"));
    // A real mismatch gives 12, and both identities are logged as written, with their case.
    EXPECT_EQ(Analyse(), 12);
    EXPECT_TRUE(SyslogContains("Org Unique = [ovx_alpine_DS416], New Unique=[ovx_armada_ds215]"));
}

// The data volume must have more than twice packageKB available. With 4096 KB, 2047 needs 4094 and
// passes, while 2048 needs 4096 and is refused. The message rounds 4096 / 1024 + 1 = 5.
TEST_F(SpaceCheck, DataVolumeRuleAtItsBoundaries) {
    MakeBlockDevice("/dev/md0", 64 * kMiB);
    MountVolume("/volume1", 4 * kMiB);  // 4096 KB available
    struct Case {
        int build;
        int64_t packageKB;
        int result;
        const char *mb;  // the message, when refused
    } cases[] = {
        {7277, 2047, 0, nullptr},  // needs 4094 KB: less than available
        {7277, 2048, 16, "5.00"},  // needs exactly what is available: refused
        {7278, 2048, 0, nullptr},  // newer installed builds skip the rule
        {7278, 1 << 30, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.build) + " " + std::to_string(c.packageKB));
        InstallSystem(c.build, true);
        WritePatch(PatchVersion(100, c.packageKB));
        RemoveAll("/tmp/update.message");
        SyslogClear();
        EXPECT_EQ(Analyse(), c.result);
        EXPECT_EQ(ExtraMessage(), c.mb ? MessageLine(VolumeMessage(c.mb)) : "");
        // The rule and its log lines appear only for installed builds up to 7277.
        if (c.build <= 7277) {
            EXPECT_TRUE(SyslogContains("[CheckPackageSize] Find [1] internal volume, external volume count= [0]"));
            EXPECT_TRUE(SyslogContains(std::string("CheckPackageSize, err=") + (c.result ? "-1" : "0")));
        } else {
            EXPECT_FALSE(SyslogContains("CheckPackageSize, err="));
        }
    }
}

TEST_F(SpaceCheck, DataVolumeMessageRoundsUpToWholeMegabytes) {
    MakeBlockDevice("/dev/md0", 64 * kMiB);
    MountVolume("/volume1", 512 * kKiB);
    InstallSystem(7000, true);
    // The MB figure is the needed KB divided by 1024, dropping the remainder, plus one. So 1022
    // gives 1, 1024 gives 2, and 3072 gives 4, even when the division is exact.
    for (auto [packageKB, mb] : {std::pair<int64_t, const char *>{511, "1.00"}, {512, "2.00"}, {1536, "4.00"}}) {
        SCOPED_TRACE(packageKB);
        WritePatch(PatchVersion(100, packageKB));
        EXPECT_EQ(Analyse(), 16);
        EXPECT_EQ(ExtraMessage(), MessageLine(VolumeMessage(mb)));
    }
}

TEST_F(SpaceCheck, WhichVolumesCount) {
    MakeBlockDevice("/dev/md0", 64 * kMiB);
    InstallSystem(7000, true);
    // Twice 2048 is 4096 KB, more than any 1 MiB volume here.
    WritePatch(PatchVersion(100, 2048));  // needs more than 4096 KB
    // No volume at all, or only external ones, or only read-only ones: passes.
    EXPECT_EQ(Analyse(), 0);
    MountVolume("/volumeUSB1/usbshare", 1 * kMiB);
    MountVolume("/volumeSATA1/satashare", 1 * kMiB);
    EXPECT_EQ(Analyse(), 0);
    EXPECT_FALSE(SyslogContains("internal volume"));
    // A read-only internal volume is not listed: it neither fails nor counts.
    MountVolume("/volume3", 1 * kMiB);
    // MS_REMOUNT with MS_RDONLY changes only the flags of the existing mount, so the source and
    // type are ignored.
    ASSERT_EQ(mount("none", "/volume3", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(Analyse(), 0);
    EXPECT_FALSE(SyslogContains("internal volume"));
    // A small internal volume: refused; a second, large one: passes.
    MountVolume("/volume1", 1 * kMiB);
    EXPECT_EQ(Analyse(), 16);
    EXPECT_TRUE(SyslogContains("[CheckPackageSize] Find [3] internal volume, external volume count= [2]"));
    // One internal volume with room is enough, even beside a small one that refused the run alone.
    MountVolume("/volume2", 8 * kMiB);
    SyslogClear();
    EXPECT_EQ(Analyse(), 0);
    EXPECT_TRUE(SyslogContains("[CheckPackageSize] Find [4] internal volume, external volume count= [2]"));
    // Paths under "/volume" that are no volume path count as external.
    Unmount("/volume1");
    Unmount("/volume2");
    // This 1 MiB volume would be refused if it counted as internal, so the pass shows it does not.
    MountVolume("/volumeBackup", 1 * kMiB);
    EXPECT_EQ(Analyse(), 0);
}

TEST_F(SpaceCheck, NetworkInstallChecksTheDisksSystem) {
    SetInstallerEnvironment(true);
    // An installed build of 4000 would otherwise give 20.
    InstallSystem(4000, false);  // thresholds are skipped in the installer
    // The disk's own system sits on /dev/sda1 of a non-RAID layout and is mounted at /tmpRoot to
    // be compared with the patch.
    SystemDisk(530082, 1333332);
    struct Case {
        std::string name;
        KeyValues diskVersion;  // empty: no system on the disk
        int result;
    } cases[] = {
        {"older system on the disk", SystemVersion(7000), 0},
        {"same build on the disk", SystemVersion(7321), 0},
        {"newer system on the disk", SystemVersion(7400), 10},
        {"no readable system", {}, 0},
    };
    WritePatch(PatchVersion(100, 10));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The platform record is always on the disk, while "VERSION" is added only for cases that
        // have one.
        std::vector<std::pair<std::string, std::string>> files = {
            {"/etc.defaults/zorvinfo.conf", "unique=ovx_alpine_ds416\n"}};
        if (!c.diskVersion.empty()) {
            std::string text;
            for (const auto &[k, v] : c.diskVersion) text += k + "=" + v + "\n";
            files.emplace_back("/etc.defaults/VERSION", text);
        }
        FormatExt4("/dev/sda1", files);
        SyslogClear();
        EXPECT_EQ(Analyse(1), c.result);
        EXPECT_FALSE(Mounted("/tmpRoot"));
        // The logged build is the installer's own 4000, not the disk's.
        EXPECT_TRUE(SyslogContains("orgBuildNumber = 4000"));
    }
}

TEST_F(SpaceCheck, NetworkInstallFailuresLeaveTmpRootUnmounted) {
    SetInstallerEnvironment(true);
    InstallSystem(7000, false);
    SystemDisk(530082, 1333332);
    // The system partition holds no filesystem: it cannot be mounted.
    WritePatch(PatchVersion(100, 10));
    // /dev/sda1 holds no filesystem, so the mount at /tmpRoot fails and the check returns 5.
    EXPECT_EQ(Analyse(1), 5);
    EXPECT_TRUE(SyslogContains("fail to mount root partition at /tmpRoot"));
    EXPECT_FALSE(Mounted("/tmpRoot"));
    FormatExt4("/dev/sda1", {{"/etc.defaults/VERSION", "majorversion=5\n"}});
    // 400000 KB is over 361431 - 10240 = 351191 KB, which gives 16. "u" with build 6000 returns 10
    // rather than 12, so the build comparison runs before the identity check here.
    for (auto [version, code] : {std::pair<KeyValues, int>{PatchVersion(400000, 10), 16},
                                 {PatchVersion(100, 10, "other"), 12}, {PatchVersion(100, 10, "u", 6000), 10}}) {
        SCOPED_TRACE(code);
        WritePatch(version);
        EXPECT_EQ(Analyse(1), code);
        EXPECT_FALSE(Mounted("/tmpRoot"));
    }
}

namespace {

// A whole update run of the installed system from the patch directory.
class UpdateRun : public ::testing::Test {
protected:
    RunResult Run() {
        RunOptions opt;
        // argv0 places the updater inside kPatchDir, beside the "VERSION" that WritePatch writes.
        opt.argv0 = std::string(kPatchDir) + "/updater";
        return RunUpdater({}, opt);
    }
    // "" when the run wrote no log.
    static std::string UpdateLog() { return ReadFileIfExists("/var/log/zorvupdate.log").value_or(""); }
};

}  // namespace

TEST_F(UpdateRun, FullSystemPartitionFailsWith16) {
    InstallSystem(7000, true);
    MakeBlockDevice("/dev/md0", 64 * kMiB);
    MountVolume("/volume1", 64 * kMiB);
    // 65536 KB is above the 55296 KB that the 64 MiB md0 allows.
    WritePatch(PatchVersion(65536, 10));
    RunResult r = Run();
    EXPECT_EQ(r.status, 16);
    // The progress file reports the analysis stage with the negated result.
    EXPECT_EQ(ReadProgress(), "A:-16:      ");
    EXPECT_EQ(ExtraMessage(), MessageLine(kSysPartitionMessage));
    EXPECT_TRUE(SyslogContains("fail to analyze, error = 16"));
    EXPECT_NE(UpdateLog().find("Failed to accomplish the update! (errno = 16)"), std::string::npos);
    EXPECT_EQ(r.sys405, (std::vector<long>{0}));
}

TEST_F(UpdateRun, FullVolumeFailsWith16) {
    InstallSystem(7000, false);
    SystemDisk(530082, 1333332);
    MountVolume("/volume1", 8 * kMiB);
    // The 6 MiB file leaves about 2 MiB free, under the 4096 KB that a 2048 KB package needs.
    // Installed build 7000 keeps the rule in force, and 100000 KB fits the resizeable 361431 KB
    // partition.
    WriteFile("/volume1/full", std::string(6 * kMiB, 'x'));
    WritePatch(PatchVersion(100000, 2048));
    RunResult r = Run();
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(ReadProgress(), "A:-16:      ");
    EXPECT_EQ(ExtraMessage(), MessageLine(VolumeMessage("5.00")));
    EXPECT_NE(UpdateLog().find("Failed to accomplish the update! (errno = 16)"), std::string::npos);
}

TEST_F(UpdateRun, AnalysisRunsComplete) {
    InstallSystem(7000, false);
    SystemDisk(530082, 1333332);
    MountVolume("/volume1", 64 * kMiB);
    WritePatch(PatchVersion(100000, 2048));
    RunResult r = Run();
    // The analysis passed; whatever the later stages do is theirs.
    EXPECT_FALSE(SyslogContains("fail to analyze"));
    EXPECT_TRUE(SyslogContains("CheckPackageSize, err=0"));
    // The installed version prints as major.minor.phase.build, and the patch version as
    // productversion.build.
    EXPECT_NE(UpdateLog().find("Upgrade from version 5.2.1.7000 to version 6.0.7321"), std::string::npos);
    EXPECT_NE(ReadProgress().substr(0, 2), "A:");
    EXPECT_EQ(ExtraMessage(), "");
    // An empty list maps to -1, so the test fails instead of calling back() on nothing.
    EXPECT_EQ(r.sys405.empty() ? -1L : r.sys405.back(), 0L);  // the run went on to its end sequence
}

TEST_F(UpdateRun, NetworkInstallAnalysisRunsCompleteAndUnmounts) {
    SetInstallerEnvironment(true);
    InstallSystem(7000, true);
    MakeBlockDevice("/dev/md0", 64 * kMiB);
    // With RAID, the disk's system is read from /dev/md0's filesystem rather than from /dev/sda1.
    FormatExt4("/dev/md0", {{"/etc.defaults/VERSION", "majorversion=5\nminorversion=2\nbuildphase=1\nbuildnumber=7000\n"},
                            {"/etc.defaults/zorvinfo.conf", "unique=ovx_alpine_ds416\n"}});
    MountVolume("/volume1", 64 * kMiB);
    WritePatch(PatchVersion(1000, 2048));
    RunResult r = Run();
    EXPECT_FALSE(SyslogContains("fail to analyze"));
    EXPECT_TRUE(SyslogContains("orgBuildNumber = 7000, newBuildNumber=7321"));
    EXPECT_FALSE(Mounted("/tmpRoot"));
    EXPECT_NE(ReadProgress().substr(0, 2), "A:");
    EXPECT_EQ(r.sys405.empty() ? -1L : r.sys405.back(), 0L);
}
