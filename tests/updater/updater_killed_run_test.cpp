// Whole runs of the updater on the sample MTD appliance in which the
// updater alone is killed (SIGKILL) while its decompression child waits for
// a slow xz: a new run started at once is not refused as if an update still
// ran, and stages its own tarball, which nothing the killed run left behind
// writes into, however long that goes on writing.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hold_point.h"
#include "other_user.h"
#include "sample_run.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;

namespace {

// Created by the test once the new run is over.
constexpr const char *kMore = "/mnt/hold/more";

// What the killed run's xz does once it told the test where it is.
struct LeftBehind {
    const char *name;
    const char *then;
    bool waitsForMore;
    bool termBlocked = false;  // the updater was started with SIGTERM blocked
};

void PrintTo(const LeftBehind &l, std::ostream *os) { *os << l.name; }

const LeftBehind kLeftBehind[] = {
    // Writes more once the new run is over.
    {"WritesMoreLater",
     "until [ -e /mnt/hold/more ]; do sleep 0.1; done\nyes leftover | head -c 1048576\nexit 0\n", true},
    // Never ends by itself: only the end of the run that started it ends it.
    {"NeverEnds", "while :; do echo leftover; sleep 0.1; done\n", false},
    // The same when whoever started the updater blocked SIGTERM.
    {"NeverEndsThoughSigtermWasBlocked", "while :; do echo leftover; sleep 0.1; done\n", false, true},
};

// The signals of a process's line of /proc/<pid>/status, such as "ShdPnd".
uint64_t SignalSet(pid_t pid, const std::string &line) {
    std::string status = ReadFileIfExists("/proc/" + std::to_string(pid) + "/status").value_or("");
    size_t at = status.find("\n" + line + ":");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + line.size() + 2, nullptr, 16);
}

// The process group of a process.
pid_t GroupOf(pid_t pid) {
    std::string stat = ReadFileIfExists("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t close = stat.rfind(')');
    int group = 0;
    char state = 0;
    int parent = 0;
    if (close != std::string::npos) sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group);
    return group;
}

// The first xz of the sandbox writes something that is no tarball, tells
// the test its pid, and goes on as the case says; every later one is the
// real xz.
std::string StandInXz(const LeftBehind &l) {
    return std::string("#!/bin/sh\nif mkdir /mnt/hold/taken 2>/dev/null; then\n") +
           "  yes killed | head -c 65536\n  echo $$ > " + hold::kReached + "\n" + l.then + "fi\n" +
           "exec /usr/libexec/ovx-sandbox/xz \"$@\"\n";
}

void WaitForEnd(int pidfd) {
    pollfd p = {pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// The name, state and parent of a process.
struct ProcessStat {
    std::string name;
    char state = 0;
    pid_t parent = 0;
};

bool ReadStat(pid_t pid, ProcessStat &ps) {
    auto stat = ReadFileIfExists("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    ps.name = stat->substr(open + 1, close - open - 1);
    return sscanf(stat->c_str() + close + 1, " %c %d", &ps.state, &ps.parent) == 2;
}

// Until the process has stopped, however long a busy machine takes.
void WaitUntilStopped(pid_t pid) {
    for (ProcessStat ps; ReadStat(pid, ps) && ps.state != 'T';) usleep(1000);
}

// Of the updater processes above `pid`, the nearest (the decompression
// child) and the top-most (the updater itself).
bool FindUpdaters(pid_t pid, pid_t &child, pid_t &updater) {
    child = updater = 0;
    for (ProcessStat ps; pid > 1 && ReadStat(pid, ps); pid = ps.parent) {
        if (ps.name == "updater") {
            if (child == 0) child = pid;
            updater = pid;
        } else if (child != 0) {
            return true;
        }
    }
    return false;
}

class KilledRun : public ::testing::TestWithParam<LeftBehind> {
protected:
    SampleUpdate sample_;

    void SetUp() override {
        sample_ = MakeSampleUpdate();
        hold::MakeFifos();
    }
    std::string Staged(const std::string &name) const { return sample_.options.volume + "/" + name; }
    // The new run's tarball, a file of its own that no one else may write,
    // and its checksum line.
    void ExpectOwnStaging() {
        EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
        EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
        struct stat st;
        ASSERT_EQ(lstat(Staged("ZorvUpgrade.tar").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 022, 0u);
    }
};

}  // namespace

TEST_P(KilledRun, NewRunAtOnceIsNotRefusedAndStagesItsOwnTarball) {
    const LeftBehind &left = GetParam();
    InstallStandIn("/usr/bin/xz", StandInXz(left));
    pid_t first = fork();
    if (first == 0) {
        if (left.termBlocked) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            sigprocmask(SIG_BLOCK, &term, nullptr);
        }
        _exit(sample_run::Run(sample_).status);
    }
    const pid_t xz = atoi(hold::WaitUntilReached(first).c_str());
    ASSERT_GT(xz, 0) << "the first run ended before its decompression";
    const int xzEnd = hold::PidfdOpen(xz);
    ASSERT_GE(xzEnd, 0);
    pid_t child = 0, updater = 0;
    ASSERT_TRUE(FindUpdaters(xz, child, updater));
    ASSERT_NE(child, updater);
    const int childFd = hold::PidfdOpen(child);
    ASSERT_GE(childFd, 0);

    // The decompression child still lives when the new run starts, however
    // the machine schedules it: it is stopped until then.
    ASSERT_EQ(syscall(SYS_pidfd_send_signal, childFd, SIGSTOP, nullptr, 0), 0);
    WaitUntilStopped(child);
    ASSERT_EQ(kill(updater, SIGKILL), 0);
    EXPECT_EQ(hold::WaitForExit(first), 128 + SIGKILL);
    // The updater's end has asked the stopped child to end, and that child
    // leads the group xz is in: once it goes on, it takes the group along.
    // (Its blocked signals are no sign here: a busy machine may stop it
    // before it has restored its mask after starting the shell, when every
    // signal is blocked for a moment. A SIGTERM that stayed blocked shows at
    // the end instead, as an xz that never ends.)
    const uint64_t term = 1ull << (SIGTERM - 1);
    const bool asked = ((SignalSet(child, "ShdPnd") | SignalSet(child, "SigPnd")) & term) != 0 &&
                       GroupOf(xz) == child;
    EXPECT_TRUE(asked) << "the left-behind decompression is not ended with the updater";
    // Else nothing would end it: the case ends it itself rather than hang.
    if (!asked) kill(xz, SIGKILL);

    RunResult r = sample_run::Run(sample_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    other_user::ExpectRunsOwnFile(UPDT_PROGRESS_FILE);
    ExpectOwnStaging();

    syscall(SYS_pidfd_send_signal, childFd, SIGCONT, nullptr, 0);  // it may have ended since
    if (left.waitsForMore) WriteFile(kMore, "");
    // The child, once it goes on, ends and takes xz along: an xz that never
    // ends by itself hangs here, until the suite's timeout, when it does not.
    WaitForEnd(childFd);
    WaitForEnd(xzEnd);
    ExpectOwnStaging();
    close(xzEnd);
    close(childFd);
}

INSTANTIATE_TEST_SUITE_P(LeftBehind, KilledRun, ::testing::ValuesIn(kLeftBehind),
                         [](const testing::TestParamInfo<LeftBehind> &info) { return std::string(info.param.name); });
