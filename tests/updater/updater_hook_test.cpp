// The hook tables: the built-in pre- and post-hooks, the runner over tables
// of test actions (hard and soft failures, the build filter, a crash, a
// failing fork or wait), and -k pre / -k post through the program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "../core/child_report.h"
#include "appliance_support.h"
#include "updater.h"

using namespace appliance;

namespace {

constexpr const char *kRanFile = "/tmp/hooks.ran";

// Each test action notes its name in kRanFile: the children's own record of
// having run.
void Ran(const char *name) {
    std::string line = std::string(name) + "\n";
    // O_APPEND keeps one line per action in the order the actions ran. A failed open is ignored,
    // so that action leaves no trace and the string checks fail instead.
    int fd = open(kRanFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    // A failed write ends the process with status 120, which no test action returns, rather than
    // letting the action report its own result.
    if (write(fd, line.data(), line.size()) < 0) _exit(120);
    close(fd);
}

// A missing file reads as empty, which is what the tests expect when no action ran.
std::string WhatRan() { return ReadFileIfExists(kRanFile).value_or(""); }

// Each action returns through the comma operator: it records its name, then yields the status the
// runner sees (0 here, 3 or 4 below).
int ActionA() { return Ran("A"), 0; }
int ActionB() { return Ran("B"), 0; }
int Fails3() { return Ran("fails3"), 3; }
int Fails4() { return Ran("fails4"), 4; }
// Records its name before SIGKILL so a test can show the child started; the return is never
// reached.
int Crashes() {
    Ran("crashes");
    raise(SIGKILL);
    return 0;
}
// atoi turns text without leading digits into 0, so the file must hold a number for the case to
// mean anything.
int ReturnsValue() {
    // The value to return is left in the file by the test.
    return atoi(ReadFile("/tmp/hooks.value").c_str());
}
// Returns 0 only when descriptors 0, 1 and 2 all link to /dev/null. Run as a hook action, it
// checks the streams the runner hands the child.
int StreamsOnDevNull() {
    for (int fd = 0; fd <= 2; ++fd) {
        // readlink adds no terminator, so the zeroed buffer and the size minus one keep target a C
        // string; a longer target is cut and fails the compare.
        char target[64] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof(target) - 1) < 0 || std::string(target) != "/dev/null") return 1;
    }
    return 0;
}

// Writes a VERSION holding only buildnumber; the runner's build filter reads this file.
void Build(const std::string &number) { WriteKeyValues("/etc.defaults/VERSION", {{"buildnumber", number}}); }

}  // namespace

// The pre table holds a single no-op hard hook before its null terminator and the post table is
// empty, so every run here returns 0 and logs no failure.
TEST(HookTables, BuiltInTables) {
    EXPECT_EQ(rgPreHook[0].iVersion, 0);
    EXPECT_EQ(rgPreHook[0].pfnAction, UPDTHookNop);
    EXPECT_EQ(rgPreHook[0].iType, UPDT_HOOK_TYPE_HARD);
    EXPECT_EQ(rgPreHook[1].pfnAction, nullptr);
    EXPECT_EQ(rgPostHook[0].pfnAction, nullptr);
    EXPECT_EQ(UPDTHookNop(), 0);
    Build("7321");
    EXPECT_EQ(UPDTHookRun(1), 0);
    EXPECT_EQ(UPDTHookRun(0), 0);
    EXPECT_EQ(UPDTHookRun(2), 0);  // any value but 1: the post-hooks
    EXPECT_FALSE(SyslogContains("failed"));
}

TEST(HookTables, HardPreHookFailureStopsTheWalkWithItsStatus) {
    Build("7321");
    const UPDT_HOOK table[] = {
        {0, ActionA, 0},
        {0, Fails4, 1},  // soft: passed over
        {0, Fails3, UPDT_HOOK_TYPE_HARD},
        {0, ActionB, UPDT_HOOK_TYPE_HARD},
        {0, nullptr, 0},
    };
    // The walk returns the first hard failure's status, 3, and ActionB after it never runs. The
    // soft Fails4 before it ran and returned 4 but left no err=4 line.
    EXPECT_EQ(UPDTHookRunTable(table, 1), 3);
    EXPECT_EQ(WhatRan(), "A\nfails4\nfails3\n");
    EXPECT_TRUE(SyslogContains("upgrade flow is interruptted by hard type pre-hook, err=3"));
    EXPECT_FALSE(SyslogContains("err=4"));
    EXPECT_TRUE(SyslogContains("failed to execute action: 0"));
}

TEST(HookTables, SoftPreHookFailuresArePassedOver) {
    Build("7321");
    const UPDT_HOOK table[] = {
        {0, Fails3, 0},
        {0, Fails4, 3},
        {0, ActionA, UPDT_HOOK_TYPE_HARD},
        {0, nullptr, 0},
    };
    // Types 0 and 3 both count as soft here: their failures 3 and 4 are passed over and the hard
    // ActionA still runs, so the walk returns 0.
    EXPECT_EQ(UPDTHookRunTable(table, 1), 0);
    EXPECT_EQ(WhatRan(), "fails3\nfails4\nA\n");
    EXPECT_FALSE(SyslogContains("interruptted"));
}

TEST(HookTables, PostHookFailuresAreLoggedAndNeverChangeTheResult) {
    Build("600");
    const UPDT_HOOK table[] = {
        {700, Fails3, UPDT_HOOK_TYPE_HARD},
        {0, Fails4, 0},
        {0, ActionB, 0},
        {0, nullptr, 0},
    };
    // With build 600 the hook bounded at 700 runs (600 ≤ 700). As a post-hook its hard type does
    // not stop the walk: each failure is logged with its version and code, and the result stays 0.
    EXPECT_EQ(UPDTHookRunTable(table, 0), 0);
    EXPECT_EQ(WhatRan(), "fails3\nfails4\nB\n");
    EXPECT_TRUE(SyslogContains("post-hook of version 700 failed, err=3"));
    EXPECT_TRUE(SyslogContains("post-hook of version 0 failed, err=4"));
    EXPECT_FALSE(SyslogContains("interruptted"));
}

TEST(HookTables, BuildFilter) {
    const UPDT_HOOK table[] = {
        {700, ActionA, UPDT_HOOK_TYPE_HARD},
        {-1, ActionB, 0},  // 0xFFFFFFFF as unsigned: every build
        {0, nullptr, 0},
    };
    struct Case {
        const char *build;  // nullptr: no version file
        std::string ran;
    } cases[] = {
        {"700", "A\nB\n"},
        {"1", "A\nB\n"},
        {"701", "B\n"},
        {"4294967295", "B\n"},  // saturates to 2147483647
        {"-5", "B\n"},          // 0xFFFFFFFB as unsigned
        {"", "A\nB\n"},         // empty: build 0
        {"x1", "A\nB\n"},       // no digits: build 0
        {nullptr, "A\nB\n"},    // unreadable: build 0
    };
    // A hook runs when the build, read as unsigned, is at most its version. Builds 700 and 1 run
    // A, 701 does not; 4294967295 is capped at 2147483647 and -5 becomes 4294967291, both above
    // 700. Empty, digitless or unreadable builds count as 0 and run A. Only the unreadable file
    // logs the buildnum failure.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.build ? c.build : "<no file>");
        RemoveAll("/etc.defaults/VERSION");
        if (c.build) Build(c.build);
        RemoveAll(kRanFile);
        SyslogClear();
        EXPECT_EQ(UPDTHookRunTable(table, 1), 0);
        EXPECT_EQ(WhatRan(), c.ran);
        EXPECT_EQ(SyslogContains("execute hook action for version: 700"), c.ran == "A\nB\n");
        EXPECT_TRUE(SyslogContains("execute hook action for version: -1"));
        EXPECT_EQ(SyslogContains("Failed to get buildnum from /etc.defaults/VERSION"), c.build == nullptr);
    }
    // A build number too long for its buffer cannot be read either.
    Build(std::string(16, '9'));
    RemoveAll(kRanFile);
    // Sixteen nines are treated as build 0, so A runs just as with an empty value.
    EXPECT_EQ(UPDTHookRunTable(table, 1), 0);
    EXPECT_EQ(WhatRan(), "A\nB\n");
}

TEST(HookTables, ExecuteAppliesTheVersionBound) {
    // Unlike the runner, Execute takes the build as an argument. At 701 the 700-bounded hook is
    // skipped and returns 0; at 700 it runs. Version 0 runs even at 0xFFFFFFFF and returns 3
    // without the per-version log line. A null hook or table gives -1.
    UPDT_HOOK hook = {700, ActionA, 0};
    EXPECT_EQ(UPDTHookExecute(&hook, 701), 0);
    EXPECT_EQ(WhatRan(), "");
    EXPECT_EQ(UPDTHookExecute(&hook, 700), 0);
    EXPECT_EQ(WhatRan(), "A\n");
    UPDT_HOOK failing = {0, Fails3, UPDT_HOOK_TYPE_HARD};
    EXPECT_EQ(UPDTHookExecute(&failing, 0xFFFFFFFFu), 3);
    EXPECT_FALSE(SyslogContains("execute hook action for version: 0"));
    EXPECT_EQ(UPDTHookExecute(nullptr, 0), -1);
    EXPECT_TRUE(SyslogContains("bad parameter"));
    EXPECT_EQ(UPDTHookRunTable(nullptr, 1), -1);
}

TEST(HookTables, ActionResultBecomesTheExitStatus) {
    struct Case {
        int value, result;
    } cases[] = {
        {0, 0}, {3, 3}, {255, 255}, {-1, 255}, {257, 1},
        {256, 1},  // low eight bits 0: a failure all the same
        {512, 1}, {-256, 1},
    };
    // The result is the child's exit status, the value's low eight bits, except that a nonzero
    // value whose low bits are 0 becomes 1. So -1 gives 255, 257 gives 1, and 256, 512 and -256
    // also give 1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        WriteFile("/tmp/hooks.value", std::to_string(c.value));
        EXPECT_EQ(UPDTHookRunAction(ReturnsValue), c.result);
    }
    // A hard pre-hook returning 256 stops the upgrade flow.
    WriteFile("/tmp/hooks.value", "256");
    const UPDT_HOOK table[] = {{0, ReturnsValue, UPDT_HOOK_TYPE_HARD}, {0, ActionA, 0}, {0, nullptr, 0}};
    // The hard pre-hook's result 1 stops the walk, so ActionA never records; ReturnsValue records
    // nothing itself.
    EXPECT_EQ(UPDTHookRunTable(table, 1), 1);
    EXPECT_EQ(WhatRan(), "");
}

// The action returns 1 unless the child's stdin, stdout and stderr are all /dev/null.
TEST(HookTables, ChildStreamsAreOnDevNull) { EXPECT_EQ(UPDTHookRunAction(StreamsOnDevNull), 0); }

TEST(HookTables, CrashedHardPreHookStopsTheUpgrade) {
    const UPDT_HOOK table[] = {{0, Crashes, UPDT_HOOK_TYPE_HARD}, {0, ActionA, 0}, {0, nullptr, 0}};
    // A child killed by a signal is reported as 128 plus the signal, 128 + 9 = 137. As a hard
    // pre-hook, that status stops the walk before ActionA.
    EXPECT_EQ(UPDTHookRunTable(table, 1), 128 + SIGKILL);
    EXPECT_EQ(WhatRan(), "crashes\n");
    EXPECT_TRUE(SyslogContains("hook action killed by signal 9"));
    EXPECT_TRUE(SyslogContains("upgrade flow is interruptted by hard type pre-hook, err=137"));
}

TEST(HookTables, FailedWaitIsAFailure) {
    // With SIGCHLD ignored the child is reaped by the kernel: its status is
    // lost, so the action cannot count as successful.
    signal(SIGCHLD, SIG_IGN);
    const UPDT_HOOK table[] = {{0, ActionA, UPDT_HOOK_TYPE_HARD}, {0, ActionB, 0}, {0, nullptr, 0}};
    // A failed wait counts as -1, which as a hard pre-hook stops the walk with err=-1.
    EXPECT_EQ(UPDTHookRunTable(table, 1), -1);
    // Restored at once so later tests in this process wait for their children normally.
    signal(SIGCHLD, SIG_DFL);
    EXPECT_TRUE(SyslogContains("failed to wait for hook action"));
    EXPECT_TRUE(SyslogContains("err=-1"));
}

TEST(HookTables, FailedForkIsMinusOne) {
    // A user allowed no further process cannot fork.
    int status = StatusInChild([] {
        // RLIMIT_NPROC 0 blocks fork only for a non-root user, hence the switch to 65534. setgid
        // comes first because once the uid is dropped the group can no longer be changed.
        struct rlimit none = {0, 0};
        // The distinct codes 10, 11 and 12 tell which step failed; 0 means both the single action
        // and the table walk gave -1.
        if (setrlimit(RLIMIT_NPROC, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
        const UPDT_HOOK table[] = {{0, ActionA, UPDT_HOOK_TYPE_HARD}, {0, nullptr, 0}};
        if (UPDTHookRunAction(ActionA) != -1) return 11;
        return UPDTHookRunTable(table, 1) == -1 ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
    // ActionA never ran, since no child was created.
    EXPECT_EQ(WhatRan(), "");
    EXPECT_TRUE(SyslogContains("fork failed"));
    EXPECT_TRUE(SyslogContains("upgrade flow is interruptted by hard type pre-hook, err=-1"));
}

TEST(HookTables, PreAndPostThroughTheProgram) {
    MountVolume("/volume1", 16ull << 20);
    RunOptions opt;
    opt.argv0 = "/volume1/upd@te/updater";
    // The program must exit 0 for both hook types whether or not the version file exists; the
    // buildnum message is the only difference.
    for (bool versionFile : {true, false}) {
        SCOPED_TRACE(versionFile);
        RemoveAll("/etc.defaults/VERSION");
        if (versionFile) Build("7321");
        for (std::string type : {"pre", "post"}) {
            SCOPED_TRACE(type);
            SyslogClear();
            RunResult r = RunUpdater({"-k", type}, opt);
            EXPECT_EQ(r.status, 0);
            EXPECT_FALSE(SyslogContains("failed"));
            EXPECT_FALSE(SyslogContains("interruptted"));
            EXPECT_EQ(SyslogContains("Failed to get buildnum from /etc.defaults/VERSION"), !versionFile);
            EXPECT_FALSE(Exists("/tmp/update.progress"));
            EXPECT_TRUE(r.sys405.empty());
        }
    }
}
