// Programs run by VLIBCProcExecl and VLIBCProcExec, looked at from inside by
// the child probe: the flag words the system uses, argument vectors, exit
// statuses, SIGCHLD actions inherited from whoever started the program,
// detaching, and the executable owner's identity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "appliance_support.h"
#include "child_probe.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;

namespace {

// The fixture's PATH doubles as the expected value: under the system flag words the child's whole
// environment must be exactly "PATH=" followed by this string.
constexpr const char *kPath = "/usr/sbin:/usr/bin:/sbin:/bin";

class ProcExecl : public ::testing::Test {
protected:
    // Puts the caller in a known state (PATH, an extra variable, niceness 5, working directory
    // /tmp/work) so each test can tell which parts a flag word resets and which the child keeps;
    // TearDown brings niceness back to 0 for later tests.
    void SetUp() override {
        // The caller's own state, which the flag words replace or keep.
        setenv("PATH", kPath, 1);
        setenv("OVX_EXTRA", "kept?", 1);
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
        MakeDirs("/tmp/work");
        ASSERT_EQ(chdir("/tmp/work"), 0);
    }
    void TearDown() override { setpriority(PRIO_PROCESS, 0, 0); }
};

// A descriptor of the caller that exec would pass on.
int InheritableDescriptor(int at = -1) {
    // open sets no close-on-exec here, so the descriptor survives exec unless the library closes
    // it; with at >= 0 it is moved to that number (900 below), and a failed open returns -1
    // untouched.
    int fd = open("/dev/zero", O_RDONLY);
    if (at >= 0 && fd >= 0) {
        dup2(fd, at);
        close(fd);
        fd = at;
    }
    return fd;
}

bool Lists(const std::string &fds, int fd) {
    // Padding both sides with commas makes only whole entries match: 3 is found in "3,10" but not
    // in "13,30", and an empty list becomes ",," which matches nothing.
    std::string padded = "," + fds + ",";
    return padded.find("," + std::to_string(fd) + ",") != std::string::npos;
}

}  // namespace

// Both words are expected to reset directory handling, environment, standard streams and niceness
// and to start a new session; they differ only in the working directory, and "exit=3" makes the
// probe exit with 3 so the status passing through is checked too.
TEST_F(ProcExecl, FlagWordsOfTheSystemPrepareTheChild) {
    int fd = InheritableDescriptor();
    struct Case {
        int flags;
        const char *cwd;
    } cases[] = {
        {0xBB, "/"},          // the fixed word of VLIBCProcExec
        {0xAB, "/tmp/work"},  // the copies' word: the caller's directory
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        RemoveAll(kProbeReport);
        // The 0xBB row goes through VLIBCProcExec rather than VLIBCProcExecl, so both entry points
        // are exercised.
        EXPECT_EQ(c.flags == 0xBB ? VLIBCProcExec(kProbe, "exit=3", nullptr, nullptr, nullptr)
                                  : VLIBCProcExecl(kProbe, c.flags, "exit=3", nullptr),
                  3);
        ProbeReport r = ReadProbeReport();
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.Get("cwd"), c.cwd);
        EXPECT_EQ(r.All("env"), std::vector<std::string>{std::string("PATH=") + kPath});
        for (const char *std : {"fd0", "fd1", "fd2"}) EXPECT_EQ(r.Get(std), "/dev/null") << std;
        EXPECT_EQ(r.Get("nice"), "0");
        // A session id equal to the child's own pid means the child leads a new session.
        EXPECT_EQ(r.Get("sid"), r.Get("pid"));
        // Both close the lock files only: other descriptors are the program's.
        EXPECT_TRUE(Lists(r.Get("fds"), fd));
    }
}

// With flags 0 nothing is prepared: the child keeps the directory, the full environment, niceness
// 5 and the caller's session, and its parent is the test process.
TEST_F(ProcExecl, FlagsZeroLeaveTheChildAsTheCallerIs) {
    EXPECT_EQ(VLIBCProcExecl(kProbe, 0, nullptr), 0);
    ProbeReport r = ReadProbeReport();
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.Get("cwd"), "/tmp/work");
    std::vector<std::string> env = r.All("env");
    EXPECT_NE(std::find(env.begin(), env.end(), "OVX_EXTRA=kept?"), env.end());
    EXPECT_EQ(r.Get("nice"), "5");
    EXPECT_EQ(r.Get("sid"), std::to_string(getsid(0)));
    EXPECT_EQ(r.Get("ppid"), std::to_string(getpid()));
}

// The first null ends the vector, so "hidden" never arrives, while an empty string still counts;
// argv[0] is the probe path, so the first row expects argc 3.
TEST_F(ProcExecl, ArgumentVectorEndsAtTheFirstNull) {
    struct Case {
        const char *a1, *a2, *a3, *a4;
        std::vector<std::string> args;
    } cases[] = {
        {"-rf", "/tmp/some path", nullptr, nullptr, {"-rf", "/tmp/some path"}},
        {nullptr, "hidden", nullptr, nullptr, {}},
        {"a", "b", "c", "d", {"a", "b", "c", "d"}},
        {"", "x", nullptr, "hidden", {"", "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        RemoveAll(kProbeReport);
        EXPECT_EQ(VLIBCProcExec(kProbe, c.a1, c.a2, c.a3, c.a4), 0);
        ProbeReport r = ReadProbeReport();
        std::vector<std::string> expected = {kProbe};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(r.All("arg"), expected);
        EXPECT_EQ(r.Get("argc"), std::to_string(expected.size()));
    }
}

// The second run with flags 0 shows the same two descriptors do pass through otherwise, so the
// empty list comes from the flag alone; 900 checks that closing is not limited to low numbers.
TEST_F(ProcExecl, CloseFdsClosesEveryDescriptorFrom3) {
    int low = InheritableDescriptor();
    int high = InheritableDescriptor(900);
    EXPECT_EQ(VLIBCProcExecl(kProbe, VLIBC_FORK_CLOSE_FDS, nullptr), 0);
    ProbeReport r = ReadProbeReport();
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.Get("fds"), "") << low << " " << high;

    RemoveAll(kProbeReport);
    EXPECT_EQ(VLIBCProcExecl(kProbe, 0, nullptr), 0);
    r = ReadProbeReport();
    EXPECT_TRUE(Lists(r.Get("fds"), low));
    EXPECT_TRUE(Lists(r.Get("fds"), high));
}

TEST_F(ProcExecl, LockFilesNeverReachTheProgram) {
    VLIBC_FILE_LOCK *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    // The stream sits in the library's lock table; every flag value tried, 0 included, must keep
    // its descriptor from the program.
    table[0].fp = fopen("/tmp/lock", "w");  // without close-on-exec
    ASSERT_NE(table[0].fp, nullptr);
    int fd = fileno(table[0].fp);
    for (int flags : {0, VLIBC_FORK_CLOSE_LOCKS, 0xBB}) {
        SCOPED_TRACE(flags);
        RemoveAll(kProbeReport);
        EXPECT_EQ(VLIBCProcExecl(kProbe, flags, nullptr), 0);
        EXPECT_FALSE(Lists(ReadProbeReport().Get("fds"), fd));
    }
    EXPECT_NE(table[0].fp, nullptr);  // the caller's own stays open
}

// A missing path, a file without execute permission and a directory all end with 255; the error
// state set to a marker beforehand must be unchanged afterwards.
TEST_F(ProcExecl, ProgramThatCannotRunEndsWith255AndRecordsNothing) {
    WriteFile("/tmp/not-executable", "#!/bin/sh\nexit 0\n", 0644);
    for (const char *path : {"/tmp/no/such/program", "/tmp/not-executable", "/tmp/work"}) {
        SCOPED_TRACE(path);
        VLIBCErrorSet(VLIBC_ERR_BUFFER_TOO_SMALL, "marker", 1);
        EXPECT_EQ(VLIBCProcExecl(path, 0xBB, "x", nullptr), 255);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BUFFER_TOO_SMALL);
        EXPECT_STREQ(VLIBCErrorGetFile(), "marker");
    }
    // Without a PATH search: a bare name is not found.
    EXPECT_EQ(VLIBCProcExecl("sh", 0, "-c", "exit 0", nullptr), 255);
}

// The shell's own exit codes come back unchanged; a child killed by a signal has no exit code, so
// the call gives -1 and records VLIBC_ERR_EXEC, and clearing the error first ensures the recorded
// values come from this call.
TEST_F(ProcExecl, ExitStatusesAndSignals) {
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 0", nullptr), 0);
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 254", nullptr), 254);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_EXEC);
    EXPECT_STREQ(VLIBCErrorGetFile(), "proc_execl.cpp");
}

TEST_F(ProcExecl, StatusSurvivesASigchldThatDiscardsIt) {
    // Whatever started the updater may have left SIGCHLD ignored or with
    // SA_NOCLDWAIT; its children's statuses must still count.
    struct Case {
        const char *name;
        void (*handler)(int);
        int flags;
    } cases[] = {
        {"ignored", SIG_IGN, 0},
        {"ignored, no wait", SIG_IGN, SA_NOCLDWAIT},
        {"default, no wait", SIG_DFL, SA_NOCLDWAIT},
        {"handler, no wait", +[](int) {}, SA_NOCLDWAIT | SA_RESTART},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each disposition is set in a forked test child so the test process keeps its own; both
        // calls must still return 3 and 4.
        ChildReport r = InChild([&] {
            struct sigaction sa = {};
            sa.sa_handler = c.handler;
            sa.sa_flags = c.flags;
            sigaction(SIGCHLD, &sa, nullptr);
            std::string out = std::to_string(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
            out += " " + std::to_string(VLIBCProcExec("/bin/sh", "-c", "exit 4", nullptr, nullptr));
            struct sigaction after;
            sigaction(SIGCHLD, nullptr, &after);
            // Only the two flags the cases set are compared, so other bits in sa_flags do not
            // affect the result.
            bool restored = after.sa_handler == c.handler && (after.sa_flags & (SA_NOCLDWAIT | SA_RESTART)) == c.flags;
            return out + (restored ? " restored" : " changed");
        });
        EXPECT_EQ(r.text, "3 4 restored");
    }
}

namespace {

// FIFO the shell reads before exiting, so the child cannot end until the handler has run and
// become the waiter that reaps it.
constexpr const char *kGo = "/tmp/go";

// Another waiter in the process that gets to the child first: it lets the
// child end (the child waits on the FIFO for it) and reaps every child.
void ReapEveryChild(int) {
    // errno is saved because the handler interrupts the library's wait and its own calls would
    // otherwise overwrite the errno the library sees.
    int saved = errno;
    // Opening for writing blocks until the shell has opened the FIFO for reading; after the line
    // is written the loop reaps children until waitpid fails, taking the library's child status
    // here.
    int fd = open(kGo, O_WRONLY);
    if (fd >= 0) {
        ssize_t ignored = write(fd, "\n", 1);
        (void)ignored;
        close(fd);
    }
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    errno = saved;
}

}  // namespace

TEST_F(ProcExecl, ChildReapedByAnotherWaiterIsAFailure) {
    // Its status is lost: the call must not report a success nobody saw.
    ASSERT_EQ(mkfifo(kGo, 0600), 0);
    ChildReport r = InChild([] {
        struct sigaction sa = {};
        sa.sa_handler = ReapEveryChild;  // without SA_RESTART: the wait is interrupted
        sigaction(SIGUSR1, &sa, nullptr);
        pthread_t caller = pthread_self();
        pid_t tid = gettid();
        // Polls the caller thread's /proc syscall file until its first field is the wait4 number,
        // then signals that thread so the handler runs while the library is waiting.
        std::thread interrupter([caller, tid] {
            std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
            std::string waiting = std::to_string(SYS_wait4) + " ";
            // 40000 polls of 250 microseconds give about ten seconds before giving up.
            for (int i = 0; i < 40000; ++i) {
                if (ReadFileIfExists(path).value_or("").rfind(waiting, 0) == 0) {
                    pthread_kill(caller, SIGUSR1);
                    return;
                }
                usleep(250);
            }
            // The caller never waited: let the child end rather than hang.
            WriteFile(kGo, "\n");
        });
        VLIBCErrorSet(0, nullptr, 0);
        int rc = VLIBCProcExecl("/bin/sh", 0, "-c", "read go < /tmp/go; exit 3", nullptr);
        interrupter.join();
        return std::to_string(rc) + " " + std::to_string(VLIBCErrorGet());
    });
    // The child was reaped elsewhere, so the call must report -1 with VLIBC_ERR_EXEC, never 0 or
    // the shell's 3.
    EXPECT_EQ(r.text, "-1 " + std::to_string(VLIBC_ERR_EXEC));
}

TEST_F(ProcExecl, ChildThatCannotExecRunsNothingOfTheCallers) {
    ChildReport r = InChild([] {
        // The exit handler belongs to the test child; if the library's forked child ran it after a
        // failed exec, the marker file would appear.
        atexit(MarkExitHandlers);
        std::string out = std::to_string(VLIBCProcExecl("/tmp/no/such/program", 0, nullptr));
        out += " " + std::to_string(VLIBCProcExec("/tmp/no/such/program", nullptr, nullptr, nullptr, nullptr));
        return out;
    });
    EXPECT_EQ(r.text, "255 255");
    EXPECT_FALSE(Exists(kExitHandlersRan));
}

TEST_F(ProcExecl, DetachedProgramIsNobodysChild) {
    EXPECT_EQ(VLIBCProcExecl(kProbe, VLIBC_FORK_DETACH | VLIBC_FORK_SETSID | VLIBC_FORK_STDIO_NULL, nullptr), 0);
    // The detached program may still be running when the call returns, so the report is awaited
    // rather than read once.
    ProbeReport r = AwaitProbeReport();
    ASSERT_TRUE(r.found);
    EXPECT_NE(r.Get("ppid"), std::to_string(getpid()));
    EXPECT_EQ(r.Get("sid"), r.Get("pid"));
    pid_t pid = std::stoi(r.Get("pid"));
    // ECHILD shows the program is not a child of the test process.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcExecl, OwnerIdentityIsTakenBeforeExec) {
    struct Case {
        const char *name;
        uid_t owner;
        gid_t group;
        int result;
        std::string uid, gid;
    } cases[] = {
        // exec makes the saved ids the effective ones; the real ids stay root
        {"group 1: effective ids only", 65534, 1, 0, "0,65534,65534", "0,65534,65534"},
        {"other group: for good, the owner's group", 1, 65534, 0, "1,1,1", "1,1,1"},
        {"owner not in the user database", 4242, 4242, 255, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll(kProbeReport);
        std::string probe = ProbeOwnedBy(c.owner, c.group);
        ASSERT_FALSE(probe.empty());
        // Each uid and gid string lists three ids; in the first row the first id stays 0, in the
        // second all three become the owner's, and an owner the user database lacks gives 255 with
        // no report at all.
        EXPECT_EQ(VLIBCProcExecl(probe.c_str(), VLIBC_EXEC_OWNER_CREDENTIALS | 0xBB, nullptr), c.result);
        ProbeReport r = ReadProbeReport();
        EXPECT_EQ(r.Get("uid"), c.uid);
        EXPECT_EQ(r.Get("gid"), c.gid);
    }
    // The caller itself keeps its identity.
    EXPECT_EQ(geteuid(), 0u);
    // Without the flag the owner does not matter.
    RemoveAll(kProbeReport);
    // Without the credentials flag the child keeps root in all three uids.
    EXPECT_EQ(VLIBCProcExecl(ProbeOwnedBy(1, 65534).c_str(), 0, nullptr), 0);
    EXPECT_EQ(ReadProbeReport().Get("uid"), "0,0,0");
}
