// What a run leaves of its scratch work on the volume when it is killed,
// or when the disk fails it, seen through whole update runs on the sample
// appliance: a scratch directory is listed before it is made, so that the
// next run removes it, and only it; a move keeps its source until the
// target is on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fault_env.h"
#include "kept_backup_fixture.h"
#include "other_user.h"
#include "sample_update.h"
#include "staged_files.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"

using namespace appliance;
using namespace update_run;
using staged_files::Digests;

namespace {

constexpr const char *kScratchList = UPDT_KEPT_RECORD_DIR "/scratch";

// The entries of `dir` whose names begin with `prefix`.
std::vector<std::string> Beginning(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> paths;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) paths.push_back(e.path());
    return paths;
}

// ---- A scratch directory made just before a kill ---------------------------

struct ScratchCase {
    std::string label;
    bool emmc;
    std::string name;  // the name on the volume the scratch directory is made beside
    bool theirs;       // another user's directory stands at its name since
};

void PrintTo(const ScratchCase &c, std::ostream *os) { *os << c.label; }

class KilledAtAScratchDirectory : public KeptBackupRun, public ::testing::WithParamInterface<ScratchCase> {};

const std::string kTheirFile(32u << 10, 't');

// The run is killed right after it made a scratch directory beside a name
// on the volume (where it decompresses the tarball, builds the boot-file
// backup or the flash backup): the directory was listed before it was
// made. The next run removes it, empty as the kill left it; another user's
// directory that took its name since (on the sticky volume, once it was
// gone) is left to them, whole. Either way the list no longer names it,
// and the run completes: the box is the new one, verifying.
TEST_P(KilledAtAScratchDirectory, TheNextRunRemovesItOrLeavesWhatStandsThereSince) {
    const ScratchCase &c = GetParam();
    MakeBoard(c.emmc);
    ASSERT_EQ(chmod(sample_.options.volume.c_str(), 01777), 0);
    const Box before = Snapshot();
    const std::string prefix = c.name + ".zorvpart.";
    RunResult r = RunOf(sample_, {},
                        FaultEnv(Fault(Fault::kCreate)
                                     .Path(sample_.options.volume + "/" + prefix + "*")
                                     .Do(Fault::kKillAfter)));
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    if (Mounted("/tmpRoot")) Unmount("/tmpRoot");
    if (Mounted(UPDT_BOOT_MOUNT)) Unmount(UPDT_BOOT_MOUNT);
    const std::vector<std::string> left = Beginning(sample_.options.volume, prefix);
    ASSERT_EQ(left.size(), 1u);
    const std::string scratch = left[0];
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
    EXPECT_NE(ReadFileIfExists(kScratchList).value_or("").find(" " + scratch + "\n"), std::string::npos)
        << "the directory was made before it was listed";
    if (c.theirs) {
        RemoveAll(scratch);
        ASSERT_TRUE(other_user::Does([&] {
            return mkdir(scratch.c_str(), 0755) == 0 && chmod(scratch.c_str(), 0755) == 0 &&
                   other_user::WriteNewFile(scratch + "/theirs", kTheirFile);
        }));
    }
    SyslogClear();

    r = RunOf(sample_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    if (c.theirs) {
        EXPECT_TRUE(SyslogContains(scratch + " is no remainder of a run's own: it is left"));
        struct stat st;
        ASSERT_EQ(lstat(scratch.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, other_user::kUid);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(Contents(scratch), (std::map<std::string, std::string>{{"theirs", kTheirFile}}));
        RemoveAll(scratch);
    } else {
        EXPECT_TRUE(SyslogContains("removing " + scratch + ", left by an earlier run"));
        EXPECT_FALSE(Exists(scratch));
    }
    EXPECT_EQ(ReadFileIfExists(kScratchList).value_or("").find(scratch), std::string::npos);
    EXPECT_EQ(Beginning(sample_.options.volume, prefix), std::vector<std::string>{});
    const Box now = Snapshot();
    ExpectTheCompletedBox(sample_, before, now);
    EXPECT_EQ(now.stagedVerifies, 0);
    if (c.emmc) {
        EXPECT_EQ(BootVerifies(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scratch, KilledAtAScratchDirectory,
    ::testing::Values(ScratchCase{"OfTheDecompressionLeftAsItWas", false, "ZorvUpgrade.tar", false},
                      ScratchCase{"OfTheDecompressionTakenByAnotherUser", false, "ZorvUpgrade.tar", true},
                      ScratchCase{"OfTheBootFileBackupLeftAsItWas", true, "zorvb@ckup", false},
                      ScratchCase{"OfTheBootFileBackupTakenByAnotherUser", true, "zorvb@ckup", true},
                      ScratchCase{"OfTheFlashBackupLeftAsItWas", false, "b@ckup", false},
                      ScratchCase{"OfTheFlashBackupTakenByAnotherUser", false, "b@ckup", true}),
    [](const ::testing::TestParamInfo<ScratchCase> &info) { return info.param.label; });

// ---- A move whose target's directory cannot be synced ------------------------

// The run stages on "/volume2", another file system than the patch's. Its
// tarball and checksum line are staged and synced; then every sync of the
// volume's directory fails, so that the name each move (the packages and
// the two data files) took by its rename may not be on disk. A power cut
// could still lose the target: the source stays whole in the patch
// directory, beside the target whole at its name, and no scratch directory
// is left. The move itself is only logged, so the run completes.
TEST_F(KeptBackupRun, AMoveWhoseTargetsDirectoryCannotBeSyncedKeepsItsSource) {
    MakeBoard(false);
    MountVolume("/volume2", 64ull << 20);
    const std::string patch = Patch();
    const auto packages = Digests(patch + "/packages");
    const std::string indexdb = ReadFile(patch + "/indexdb.txz"), images = ReadFile(patch + "/zorvhdpack_img.txz");
    // The fourth sync of the volume's directory is the first of the moves'.
    RunResult r = RunOf(sample_, {"-v", "/volume2"}, FaultEnv(Fault(Fault::kSync).Path("/volume2").Nth(4).Count(0)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_EQ(CksumOf("/volume2/ZorvUpgrade.tar"), sample_.tarCksum);
    EXPECT_EQ(ChecksumDirVerify("/volume2"), 0);
    for (const char *target : {"ZorvUpgradePackages", "ZorvUpgradeIndexdb.txz", "ZorvUpgradeZorvhdpackImg.txz"})
        EXPECT_TRUE(SyslogContains(std::string("/volume2/") + target + " may not be on disk")) << target;
    EXPECT_EQ(Digests(patch + "/packages"), packages);
    EXPECT_EQ(Digests("/volume2/ZorvUpgradePackages"), packages);
    EXPECT_EQ(ReadFile(patch + "/indexdb.txz"), indexdb);
    EXPECT_EQ(ReadFile("/volume2/ZorvUpgradeIndexdb.txz"), indexdb);
    EXPECT_EQ(ReadFile(patch + "/zorvhdpack_img.txz"), images);
    EXPECT_EQ(ReadFile("/volume2/ZorvUpgradeZorvhdpackImg.txz"), images);
    for (const std::string &dir : {patch, std::string("/volume2")})
        for (const char *side : {".zorvpart.", ".zorvdrop."})
            for (const auto &e : std::filesystem::directory_iterator(dir))
                EXPECT_EQ(e.path().filename().string().find(side), std::string::npos) << e.path();
}

}  // namespace
