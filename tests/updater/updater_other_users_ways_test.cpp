// Whole runs of the updater where another user (uid 1000) has entries on the
// way to what the run uses: the path of the volume given with -v, the way a
// link of the patch takes, and the dual-head markers in the shared /tmp.
// Nothing of theirs may decide where the run writes or what it answers.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fault_env.h"
#include "kept_backup_fixture.h"
#include "other_user.h"
#include "sample_run.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"

using namespace appliance;
using namespace update_run;

namespace {

// Where the run is asked to stage: the real directory, root's.
const std::string kVolume2 = "/volume1/vol2";

std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

struct VolumeWay {
    std::string label;
    std::function<void()> arrange;
    std::string volume;   // as given with -v
    std::string refused;  // the message's entry and why; empty: accepted
};

void PrintTo(const VolumeWay &w, std::ostream *os) { *os << w.label; }

class VolumePath : public KeptBackupRun, public ::testing::WithParamInterface<VolumeWay> {};

// The volume's path is judged along the way it takes, not only by where it
// leads: a link that another user may point elsewhere, or a directory of
// theirs on the way, would let them have the run stage (and keep backups)
// in a directory of theirs once the run has looked. Such a path is refused
// (3) before anything changes. An accepted one is used by its real path, so
// that the way no longer matters.
TEST_P(VolumePath, IsJudgedByTheWayItTakes) {
    const VolumeWay &w = GetParam();
    MakeBoard(true);
    MakeDirs(kVolume2);
    ASSERT_EQ(chmod(kVolume2.c_str(), 0755), 0);
    w.arrange();
    const Box before = Snapshot();
    RunResult r = RunOf(sample_, {"-v", w.volume});
    if (!w.refused.empty()) {
        ExpectFailedIn(r, 'A', 3);
        EXPECT_EQ(ReadFile("/tmp/update.message"), "extramsg=\"The update cannot run: " + w.refused + ".\"\n");
        ExpectBox(Snapshot(), before);
        EXPECT_EQ(Entries(kVolume2), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ChecksumDirVerify(kVolume2.c_str()), 0);
    EXPECT_EQ(BootVerifies(), 0);
}

void OtherUsersLink(const std::string &target, const std::string &link) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), other_user::kUid, other_user::kUid), 0);
}

void StickyDir(const std::string &dir) {
    MakeDirs(dir);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, VolumePath,
    ::testing::Values(
        VolumeWay{"ThroughAnotherUsersDirectory",
                  [] {
                      MakeDirs("/volume1/homes/u");
                      ASSERT_EQ(chown("/volume1/homes/u", other_user::kUid, other_user::kUid), 0);
                      OtherUsersLink(kVolume2, "/volume1/homes/u/v");
                  },
                  "/volume1/homes/u/v", "[/volume1/homes/u] belongs to user 1000, not to root"},
        VolumeWay{"ThroughAnotherUsersLinkInAStickyDirectory",
                  [] {
                      StickyDir("/volume1/pub");
                      OtherUsersLink(kVolume2, "/volume1/pub/v");
                  },
                  "/volume1/pub/v", "[/volume1/pub/v] belongs to user 1000, not to root"},
        VolumeWay{"ThroughRootsLinkInAStickyDirectory",
                  [] {
                      StickyDir("/volume1/pub");
                      ASSERT_EQ(symlink(kVolume2.c_str(), "/volume1/pub/v"), 0);
                  },
                  "/volume1/pub/v", ""},
        VolumeWay{"RelativeToThePatchDirectory", [] {}, "../vol2", ""}),
    [](const ::testing::TestParamInfo<VolumeWay> &info) { return info.param.label; });

// A run killed after it moved the tarball onto a volume given relative to
// the patch directory, before its checksum line, is completed by the next
// run: the record names the volume the run staged on, whatever directory
// the run was in when it recorded it. The volume named whole is the control.
class KilledOnAVolume : public KeptBackupRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(KilledOnAVolume, IsCompletedByTheNextRun) {
    SampleOptions o;
    o.patchDir = "/volume1/a/b/upd@te";
    MakeBoard(false, o);
    MakeDirs("/volume1/a/v2");
    MakeDirs("/volume1/v2");
    FillVolume();  // the tarball is moved, not decompressed
    const std::vector<std::string> args = {"-v", GetParam()};
    RunResult k = RunOf(sample_, args,
                        FaultEnv(Fault(Fault::kCreate).Path("/volume1/a/v2/checksum.zorv.zorvpart.*").Do(
                            Fault::kKillBefore)));
    ASSERT_EQ(k.status, 128 + 9) << k.err;
    ASSERT_FALSE(Exists(Patch() + "/hda1.tgz"));
    ASSERT_TRUE(Exists("/volume1/a/v2/ZorvUpgrade.tar.gz"));
    SyslogClear();
    RunResult r = RunOf(sample_, args);
    EXPECT_EQ(r.status, 0) << ReadProgress();
    EXPECT_EQ(ChecksumDirVerify("/volume1/a/v2"), 0);
    EXPECT_EQ(Entries("/volume1/v2"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Volumes, KilledOnAVolume, ::testing::Values("../../v2", "/volume1/a/v2"),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                             return i.param[0] == '/' ? std::string("Absolute") : std::string("Relative");
                         });

// A link of the patch is followed only along a way that root alone
// controls: another user's link on it, even in a sticky directory of
// root's, is theirs to point elsewhere once the run has looked.
class PatchLinkWay : public KeptBackupRun {};

TEST_F(PatchLinkWay, ThroughAnotherUsersLinkIsRefused) {
    MakeBoard(true);
    const std::string images = "/volume1/images";
    StickyDir(images);
    const std::string link = Patch() + "/zImage";
    ASSERT_EQ(rename(link.c_str(), (images + "/zImage").c_str()), 0);
    OtherUsersLink(images, images + "/up");
    ASSERT_EQ(symlink((images + "/up/zImage").c_str(), link.c_str()), 0);
    const Box before = Snapshot();
    RunResult r = RunOf(sample_);
    ExpectFailedIn(r, 'A', 3);
    EXPECT_EQ(ReadFile("/tmp/update.message"),
              "extramsg=\"The update cannot run: [" + link + "] is a link whose way passes [" + images +
                  "/up], which belongs to user 1000, not to root.\"\n");
    ExpectBox(Snapshot(), before);
}

struct MarkerEntry {
    std::string label;
    std::function<bool()> plant;  // as the other user
    bool dualHead;
    int status;
};

void PrintTo(const MarkerEntry &m, std::ostream *os) { *os << m.label; }

class DualHeadMarker : public KeptBackupRun, public ::testing::WithParamInterface<MarkerEntry> {};

// The dual-head markers in /tmp answer for every process of the box; one
// that another user made there decides nothing (a failed migration copy on
// a dual-head box still fails the run and rolls it back), and none is made
// through another user's link.
TEST_P(DualHeadMarker, OfAnotherUserDecidesNothing) {
    const MarkerEntry &m = GetParam();
    MakeBoard(false);
    sample_run::SetDualHead(m.dualHead);
    RemoveAll("/tmp/.dualhead");
    RemoveAll("/tmp/.not.dualhead");
    ASSERT_TRUE(other_user::Does(m.plant));
    // A patch file without a checksum line: the migration copy fails.
    WriteFile(Patch() + "/release-notes.txt", "a patch file without a checksum line");
    const Box before = Snapshot();
    RunResult r = RunOf(sample_);
    EXPECT_TRUE(SyslogContains("fail to back up image to /tmpRoot/.zorv/patch"));
    EXPECT_EQ(r.status, m.status) << ReadProgress();
    if (m.status != 0) ExpectBox(Snapshot(), before);
    EXPECT_FALSE(Exists("/etc/made-through-a-link"));
    struct stat st;
    ASSERT_EQ(lstat("/tmp/.not.dualhead", &st), 0);
    EXPECT_EQ(st.st_uid, other_user::kUid);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DualHeadMarker,
    ::testing::Values(MarkerEntry{"AnEmptyFile",
                                  [] { return other_user::WriteNewFile("/tmp/.not.dualhead", ""); }, true, 61},
                      MarkerEntry{"ADanglingLink",
                                  [] { return symlink("/etc/made-through-a-link", "/tmp/.not.dualhead") == 0; },
                                  false, 0}),
    [](const ::testing::TestParamInfo<MarkerEntry> &info) { return info.param.label; });

}  // namespace
