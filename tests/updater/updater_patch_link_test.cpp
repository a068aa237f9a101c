// Whole runs of the updater on the sample eMMC board whose patch holds a
// link to its kernel image elsewhere: the run follows the link only where
// no other user can change what it leads to between the run's look and its
// open, so that no FIFO swapped in for the image holds the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fifo_wait_watch.h"
#include "kept_backup_fixture.h"
#include "other_user.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"

using namespace appliance;
using namespace update_run;

namespace {

// The directory that holds the image the link leads to, and how the link
// names the image there.
struct ImageDir {
    std::string label;
    uid_t owner;
    mode_t mode;
    std::string way;
    bool refused;  // the run refuses the link before anything changes
};

void PrintTo(const ImageDir &d, std::ostream *os) { *os << d.label; }

const std::string kImageDir = "/volume1/images";

class LinkedImage : public KeptBackupRun, public ::testing::WithParamInterface<ImageDir> {
protected:
    // The first cp that the run starts lets the other user first swap the
    // image the link leads to for a FIFO of theirs, where they may.
    void FirstCopySwapsTheImage() {
        const std::string realCp = InstallStandIn("/usr/bin/cp", "#!/bin/sh\nexit 1\n");
        InstallStandIn("/usr/bin/cp", "#!/bin/sh\nif mkdir /tmp/cp-started 2>/dev/null; then\n"
                                      "  /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups -- /bin/sh -c "
                                      "'cd " + kImageDir + " && mv zImage zImage.moved && mkfifo zImage' "
                                      ">/dev/null 2>&1\nfi\nexec " + realCp + " \"$@\"\n");
    }
};

// The patch's "zImage" is root's link to root's own image, root-only, in a
// directory of the volume, named whole, from the patch directory, or through
// a link to that directory. Where another user may rename what that
// directory holds (theirs, or root's open to all without the sticky bit),
// they could swap the image for a FIFO between the run's look and its copy
// of it, which would then wait for ever: the run refuses the patch (3)
// before anything changes, its message naming the link, the other user's
// attempt never made. In a sticky directory of root's they cannot: the run
// never meets a FIFO, and completes.
TEST_P(LinkedImage, IsFollowedOnlyWhereNoOtherUserCanSwapIt) {
    const ImageDir &d = GetParam();
    MakeBoard(true);
    MakeDirs(kImageDir, d.mode);
    ASSERT_EQ(chmod(kImageDir.c_str(), d.mode), 0);
    ASSERT_EQ(chown(kImageDir.c_str(), d.owner, d.owner), 0);
    const std::string image = kImageDir + "/zImage", link = Patch() + "/zImage";
    ASSERT_EQ(rename(link.c_str(), image.c_str()), 0);
    ASSERT_EQ(symlink("/volume1/images", "/volume1/hop"), 0);
    ASSERT_EQ(symlink(d.way.c_str(), link.c_str()), 0);
    const Box before = Snapshot();
    FirstCopySwapsTheImage();

    RunResult r;
    {
        FifoWaitWatch watch(image);
        r = RunOf(sample_);
        EXPECT_FALSE(watch.Waited()) << "the run waited at a FIFO swapped in for its image";
    }
    InstallStandIn("/usr/bin/cp", kPlainCp);
    struct stat st;
    ASSERT_EQ(lstat(kImageDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, d.owner);
    EXPECT_EQ(st.st_mode & 07777, d.mode);
    if (d.refused) {
        ExpectFailedIn(r, 'A', 3);
        EXPECT_EQ(ReadFile("/tmp/update.message"),
                  "extramsg=\"The update cannot run: [" + link + "] is a link whose way passes [" + kImageDir +
                      "], which " + (d.owner == 0 ? "may be written by other users, without the sticky bit"
                                                  : "belongs to user 1000, not to root") +
                      ".\"\n");
        EXPECT_FALSE(Exists("/tmp/cp-started"));
        ExpectBox(Snapshot(), before);
        EXPECT_EQ(ReadFile(image), sample_.newZImage);
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists("/tmp/cp-started"));
    EXPECT_FALSE(Exists(kImageDir + "/zImage.moved"));
    ExpectTheCompletedBox(sample_, before, Snapshot());
    EXPECT_EQ(BootVerifies(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Dirs, LinkedImage,
    ::testing::Values(
        ImageDir{"InADirectoryOfAnotherUsers", other_user::kUid, 0755, "/volume1/images/zImage", true},
        ImageDir{"InADirectoryOfAnotherUsersFromThePatch", other_user::kUid, 0755, "../images/zImage", true},
        ImageDir{"InADirectoryOfAnotherUsersThroughALink", other_user::kUid, 0755, "/volume1/hop/zImage", true},
        ImageDir{"InADirectoryOpenToAll", 0, 0777, "/volume1/images/zImage", true},
        ImageDir{"InAStickyDirectoryOfRoots", 0, 01777, "/volume1/images/zImage", false},
        ImageDir{"InAStickyDirectoryOfRootsThroughALink", 0, 01777, "/volume1/hop/zImage", false}),
    [](const ::testing::TestParamInfo<ImageDir> &info) { return info.param.label; });

}  // namespace
