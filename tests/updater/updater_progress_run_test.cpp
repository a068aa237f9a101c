// Whole runs of the updater on the sample MTD appliance while another user
// (uid 1000) works against the progress file "/tmp/update.progress", which
// every user may read: a file of that user's with an earlier run's success
// at the name, before the run and whenever the run frees or replaces the
// name; that user holding the lock of the line an earlier run left, or of
// whatever stands at the name. The progress file then always ends with the
// run's own result, in a file of the run's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hold_point.h"
#include "other_user.h"
#include "sample_run.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;
using other_user::ExpectRunsOwnFile;

namespace {

// What an earlier successful run leaves: the line a reader takes for success.
constexpr const char *kEarlierSuccess = "R:0:        ";

// The line at the name, read under its lock as a reader does; never waits
// on what is not a regular file.
std::string ProgressLine() {
    struct stat st;
    if (lstat(UPDT_PROGRESS_FILE, &st) != 0) return "<none>";
    if (!S_ISREG(st.st_mode)) return "<not a regular file>";
    return ReadProgress();
}

// The sandbox's own /tmp, its limits changed (a file system mounted over
// it would hide the project's folders when they lie under /tmp).
int RemountTmp(const std::string &options) { return mount(nullptr, "/tmp", nullptr, MS_REMOUNT, options.c_str()); }

ino_t InodeAtTheName() {
    struct stat st;
    return lstat(UPDT_PROGRESS_FILE, &st) == 0 ? st.st_ino : 0;
}

// The other user's lock on the regular file now at the name, reported by
// its inode (0 when there is none), and kept; a file it holds already is
// only reported again.
void LockWhatStandsThere(int report, ino_t &held) {
    int fd = open(UPDT_PROGRESS_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    ino_t locked = 0;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_ino == held || flock(fd, LOCK_EX) == 0))
        locked = st.st_ino;
    if (locked != 0 && locked == held) close(fd);
    if (locked != 0) held = locked;
    if (write(report, &locked, sizeof(locked)) != sizeof(locked)) _exit(1);
}

class ProgressRun : public ::testing::Test {
protected:
    SampleUpdate sample_;

    void SetUp() override { sample_ = MakeSampleUpdate(); }
    RunResult Run() { return sample_run::Run(sample_); }
    // A patch for another model: the analysis fails at once with 12, and its
    // failure report is the run's one progress line.
    void ForAnotherModel() {
        SampleOptions other = sample_.options;
        other.unique = "ovx_alpine_ds416";
        sample_ = MakeSamplePatch(other);
    }
};

class OtherUsersEntry : public ProgressRun, public ::testing::WithParamInterface<other_user::Entry> {};

}  // namespace

TEST_P(OtherUsersEntry, NeverOutlivesTheRunsFirstLine) {
    ForAnotherModel();
    // Whether a run leaves the name free for a moment is a race with the
    // planter: each run is one more chance for it.
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        RemoveAll(UPDT_PROGRESS_FILE);
        ASSERT_TRUE(other_user::Plant(GetParam(), UPDT_PROGRESS_FILE, kEarlierSuccess));
        RunResult r;
        {
            other_user::Planter planter(GetParam(), UPDT_PROGRESS_FILE, "", kEarlierSuccess);
            r = Run();
            EXPECT_EQ(planter.Planted(), 0);
        }
        EXPECT_EQ(r.status, 12) << r.err;
        ExpectRunsOwnFile(UPDT_PROGRESS_FILE);
        EXPECT_EQ(ProgressLine(), "A:-12:      ");
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, OtherUsersEntry,
                         ::testing::Values(other_user::Entry::kFile, other_user::Entry::kFifo),
                         [](const auto &info) { return other_user::Name(info.param); });

TEST_F(ProgressRun, EarlierLineWhoseLockAnotherUserHoldsGoesAtTheRunsFirstLine) {
    ForAnotherModel();
    WriteFile(UPDT_PROGRESS_FILE, kEarlierSuccess, 0644);  // as a run left it, root's own
    std::optional<other_user::Process> holder;
    holder.emplace([](int report) {
        ino_t held = 0;
        LockWhatStandsThere(report, held);
    });
    ino_t held = 0;
    ASSERT_TRUE(holder->Read(held));
    ASSERT_EQ(held, InodeAtTheName());

    RunResult r = Run();
    EXPECT_EQ(r.status, 12) << r.err;
    holder.reset();  // a reader could not take the lock
    ExpectRunsOwnFile(UPDT_PROGRESS_FILE);
    EXPECT_EQ(ProgressLine(), "A:-12:      ");
}

namespace {

// How the run held in its decompression goes on once let go.
struct Ending {
    const char *name;
    const char *xzThen;  // the rest of the stand-in xz
    int status;
    const char *line;    // the run's result
    bool noInode;        // /tmp has no inode left once the run is held
};

void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }

class RelockedRun : public ProgressRun, public ::testing::WithParamInterface<Ending> {};

}  // namespace

TEST_P(RelockedRun, ResultLandsThoughAnotherUserKeepsLockingWhatStandsAtTheName) {
    const Ending &ending = GetParam();
    hold::MakeFifos();
    InstallStandIn("/usr/bin/xz", std::string("#!/bin/sh\necho reached > ") + hold::kReached + "\nread go < " +
                                      hold::kRelease + "\n" + ending.xzThen);
    // From the first line on, the other user locks every file the run makes
    // or puts at the name, at once, for good.
    std::optional<other_user::Process> relocker;
    relocker.emplace([](int report) {
        int notify = inotify_init1(IN_CLOEXEC);
        if (notify < 0 || inotify_add_watch(notify, "/tmp", IN_CREATE | IN_MOVED_TO) < 0) _exit(1);
        ino_t held = 0;
        LockWhatStandsThere(report, held);  // and the test knows it is watching
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(notify, buf, sizeof(buf))) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if (e->len > 0 && strcmp(e->name, "update.progress") == 0) LockWhatStandsThere(report, held);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
    });

    ino_t locked = 0;
    ASSERT_TRUE(relocker->Read(locked));

    pid_t run = fork();
    if (run == 0) _exit(Run().status);
    ASSERT_FALSE(hold::WaitUntilReached(run).empty());
    // The lines the run writes from here find its file locked.
    const ino_t runsFile = InodeAtTheName();
    while (locked != runsFile) ASSERT_TRUE(relocker->Read(locked));
    struct statvfs room;
    ASSERT_EQ(statvfs("/tmp", &room), 0);
    if (ending.noInode) {
        ASSERT_EQ(RemountTmp("nr_inodes=" + std::to_string(room.f_files - room.f_ffree)), 0);
    }
    hold::Release();
    EXPECT_EQ(hold::WaitForExit(run), ending.status);
    if (ending.noInode) {
        ASSERT_EQ(RemountTmp("nr_inodes=" + std::to_string(room.f_files)), 0);
    }

    relocker.reset();  // a reader could not take the lock
    ExpectRunsOwnFile(UPDT_PROGRESS_FILE);
    EXPECT_EQ(ProgressLine(), ending.line);
    // Written into a new file: the locked one is still open, so its inode
    // is not another's. Without an inode for one, over the run's own line
    // despite the lock: the name was never free.
    if (ending.noInode)
        EXPECT_EQ(InodeAtTheName(), runsFile);
    else
        EXPECT_NE(InodeAtTheName(), runsFile);
}

INSTANTIATE_TEST_SUITE_P(Endings, RelockedRun,
                         ::testing::Values(Ending{"Failed", "cat > /dev/null\nexit 1\n", 26, "C:-26:      ", false},
                                           Ending{"FailedOnATmpWithoutInodes", "cat > /dev/null\nexit 1\n", 26,
                                                  "C:-26:      ", true},
                                           Ending{"Completed", "exec /usr/libexec/ovx-sandbox/xz \"$@\"\n", 0,
                                                  "R:0:      ", false}),
                         [](const testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

// An earlier run's success ends when this run starts, not with its first
// line, which comes only after the patch's own tool: while the tool runs,
// and after the updater was killed there, the file at the name is an empty
// one of the run's own.
TEST_F(ProgressRun, AnEarlierSuccessEndsWhenTheRunStarts) {
    WriteFile(UPDT_PROGRESS_FILE, kEarlierSuccess, 0644);
    hold::MakeFifos();
    WriteFile(sample_.options.patchDir + "/updater_manutil",
              std::string("#!/bin/sh\necho $PPID > ") + hold::kReached + "\nread go < " + hold::kRelease + "\n", 0755);
    pid_t run = fork();
    if (run == 0) _exit(Run().status);
    const pid_t updater = atoi(hold::WaitUntilReached(run).c_str());
    ASSERT_GT(updater, 0) << "the run ended before its manufacturing tool";
    EXPECT_EQ(ProgressLine(), "");
    ExpectRunsOwnFile(UPDT_PROGRESS_FILE);
    ASSERT_EQ(kill(updater, SIGKILL), 0);
    EXPECT_EQ(hold::WaitForExit(run), 128 + SIGKILL);
    EXPECT_EQ(ProgressLine(), "");
    hold::Release();
}

// A /tmp without room: the earlier run's file has a second name, so
// replacing it frees nothing, yet the earlier run's success does not stay at
// the name after the run failed. Without room for a line, a file of the
// run's own without one takes its place; without an inode for that, the
// name is freed, which gives the run's result line its room. The sandbox's
// own /tmp is shrunk to what it holds (a file system mounted over it would
// hide the project's folders when they lie under /tmp).
TEST_F(ProgressRun, AnEarlierSuccessNeverOutlivesAFailedRunOnAFullTmp) {
    struct Case {
        const char *name;
        bool noInode;      // else no room for data
        const char *left;  // what the name then holds
    } cases[] = {
        {"no room for a line", false, ""},
        {"no inode", true, "A:-12:      "},
    };
    ForAnotherModel();
    struct statvfs full;
    ASSERT_EQ(statvfs("/tmp", &full), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(UPDT_PROGRESS_FILE, kEarlierSuccess, 0644);
        ASSERT_EQ(link(UPDT_PROGRESS_FILE, "/tmp/earlier"), 0);
        struct statvfs now;
        ASSERT_EQ(statvfs("/tmp", &now), 0);
        const std::string tight =
            c.noInode ? "nr_inodes=" + std::to_string(now.f_files - now.f_ffree)
                      : "size=" + std::to_string((now.f_blocks - now.f_bfree) * now.f_frsize);
        ASSERT_EQ(RemountTmp(tight), 0) << tight;
        RunResult r = Run();
        EXPECT_EQ(r.status, 12) << r.err;
        EXPECT_EQ(ProgressLine(), c.left);
        ASSERT_EQ(RemountTmp("size=" + std::to_string(full.f_blocks * full.f_frsize) +
                          ",nr_inodes=" + std::to_string(full.f_files)),
                  0);
        unlink("/tmp/earlier");
    }
}
