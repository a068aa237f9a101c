// VLIBCProcFork seen from the child side of the test itself, and
// VLIBCProcForkCloseIO.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "appliance_support.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;

// Declared here so the child can read its entire environment after the fork.
extern char **environ;

namespace {

std::string Environment() {
    std::string all;
    // Every entry is followed by ";", so an empty environment gives "" and a PATH-only one gives
    // "PATH=...;".
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) all += std::string(*e) + ";";
    return all;
}

std::string Link(int fd) {
    char buf[256];
    // readlink does not terminate the buffer, hence the length n; it fails on a closed descriptor,
    // which gives "closed".
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf));
    return n < 0 ? "closed" : std::string(buf, n);
}

}  // namespace

TEST(ProcFork, FlagsZeroGiveThePidOfAPlainChild) {
    pid_t parent = getpid();
    pid_t pid = VLIBCProcFork(0);
    ASSERT_GE(pid, 0);
    // The child exits 7 only when its parent is the test process, so 7 proves a plain,
    // non-detached child.
    if (pid == 0) _exit(getppid() == parent ? 7 : 1);
    EXPECT_EQ(ExitStatusOf(pid), 7);
}

TEST(ProcFork, BufferedOutputIsWrittenOnce) {
    FILE *fp = fopen("/tmp/out", "w");
    ASSERT_NE(fp, nullptr);
    fputs("once", fp);  // still in the stream's buffer
    pid_t pid = VLIBCProcFork(0);
    ASSERT_GE(pid, 0);
    // "once" is in both copies of the buffer; if it were not flushed before the fork, this exit
    // would write it again and the file would read "onceonce".
    if (pid == 0) exit(0);  // exit flushes whatever the child inherited
    EXPECT_EQ(ExitStatusOf(pid), 0);
    fclose(fp);
    EXPECT_EQ(ReadFile("/tmp/out"), "once");
}

TEST(ProcFork, PathOnlyEnvironment) {
    struct Case {
        const char *path;  // nullptr: unset
        std::string env;
    } cases[] = {
        {"/bin:/usr/bin", "PATH=/bin:/usr/bin;"},
        {"", "PATH=;"},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        setenv("OVX_EXTRA", "x", 1);
        // OVX_EXTRA must be dropped each time; an empty PATH is kept as "PATH=", while an unset
        // one leaves nothing.
        if (c.path) setenv("PATH", c.path, 1);
        else unsetenv("PATH");
        pid_t pid = VLIBCProcFork(VLIBC_FORK_PATH_ONLY_ENV);
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(Environment() == c.env ? 0 : 1);
        EXPECT_EQ(ExitStatusOf(pid), 0);
    }
}

TEST(ProcFork, StdioOnDevNullAndDescriptorsClosed) {
    int fd = dup(0);
    ASSERT_GE(fd, 3);
    pid_t pid = VLIBCProcFork(VLIBC_FORK_STDIO_NULL | VLIBC_FORK_CLOSE_FDS);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool nul = Link(0) == "/dev/null" && Link(1) == "/dev/null" && Link(2) == "/dev/null";
        // Exit 1 means a standard stream is not on /dev/null; exit 2 means the duplicated
        // descriptor survived.
        _exit(!nul ? 1 : Link(fd) != "closed" ? 2 : 0);
    }
    EXPECT_EQ(ExitStatusOf(pid), 0);
}

TEST(ProcFork, DetachGivesOneAndReparentsThePreparedGrandchild) {
    pid_t pid = VLIBCProcFork(VLIBC_FORK_DETACH | VLIBC_FORK_SETSID | VLIBC_FORK_CHDIR_ROOT);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The grandchild: its own session and directory.
        char cwd[64];
        bool prepared = getsid(0) == getpid() && getcwd(cwd, sizeof(cwd)) && std::string(cwd) == "/";
        WriteFile("/tmp/grandchild.tmp", std::to_string(getpid()) + " " + (prepared ? "prepared" : "not prepared"));
        // The rename makes the report appear whole, so the polling loop never reads a partly
        // written file.
        rename("/tmp/grandchild.tmp", "/tmp/grandchild");
        _exit(0);
    }
    // In detached mode the caller gets 1 instead of a pid, and the code in the child branch is the
    // grandchild.
    EXPECT_EQ(pid, 1);
    while (!Exists("/tmp/grandchild"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string report = ReadFile("/tmp/grandchild");
    EXPECT_NE(report.find(" prepared"), std::string::npos) << report;
    pid_t grandchild = std::stoi(report);
    EXPECT_EQ(waitpid(grandchild, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The direct child was reaped inside the call: nothing is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProcFork, DetachUnderIgnoredSigchldStillGivesOne) {
    // With SIGCHLD ignored the child's status may be discarded, yet the call must still return 1;
    // the default is restored for later tests.
    signal(SIGCHLD, SIG_IGN);
    pid_t pid = VLIBCProcFork(VLIBC_FORK_DETACH);
    if (pid == 0) _exit(0);
    EXPECT_EQ(pid, 1);
    signal(SIGCHLD, SIG_DFL);
}

TEST(ProcFork, ForkCloseIOPutsTheStandardStreamsOnDevNull) {
    pid_t pid = VLIBCProcForkCloseIO();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(Link(0) == "/dev/null" && Link(1) == "/dev/null" && Link(2) == "/dev/null" ? 0 : 1);
    // Unlike detached mode, this call hands the parent the child's real pid.
    EXPECT_GT(pid, 1);
    EXPECT_EQ(ExitStatusOf(pid), 0);
}
