// Whole runs of the updater on the sample MTD appliance while another user
// (uid 1000) works against the progress file "/tmp/update.progress", which
// every user may read: a file of that user's with an earlier run's success
// at the name, before the run and whenever the run frees or replaces the
// name; that user holding the lock of the line an earlier run left, or of
// whatever stands at the name. The progress file then always ends with the
// run's own result, in a file of the run's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
    hold::Release();
    EXPECT_EQ(hold::WaitForExit(run), ending.status);

    relocker.reset();  // a reader could not take the lock
    ExpectRunsOwnFile(UPDT_PROGRESS_FILE);
    EXPECT_EQ(ProgressLine(), ending.line);
    // Written into a new file: the locked one is still open, so its inode
    // is not another's.
    EXPECT_NE(InodeAtTheName(), runsFile);
}

INSTANTIATE_TEST_SUITE_P(Endings, RelockedRun,
                         ::testing::Values(Ending{"Failed", "cat > /dev/null\nexit 1\n", 26, "C:-26:      "},
                                           Ending{"Completed", "exec /usr/libexec/ovx-sandbox/xz \"$@\"\n", 0,
                                                  "R:0:      "}),
                         [](const testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });
