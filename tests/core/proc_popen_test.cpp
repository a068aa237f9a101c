// Pipes to child programs: mode letters, which stream goes where, streams
// kept from later children, wait statuses, foreign streams, SIGCHLD actions
// that discard statuses, the owner identity, and the list's lock.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "appliance_support.h"
#include "child_probe.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;

namespace {

// Reads until the retry wrapper returns null, which happens at end of file or on an error, and
// joins the pieces unchanged. A line longer than 255 bytes arrives in several pieces.
std::string ReadAll(FILE *fp) {
    std::string all;
    char buf[256];
    while (VLIBCProcFgets(buf, sizeof(buf), fp) != nullptr) all += buf;
    return all;
}

// A shell command's output through a pipe of the given mode, and pclose's result.
std::pair<std::string, int> RunScript(const char *mode, const char *script) {
    // The arguments after the mode follow the program's own name and end with a null pointer. -2
    // marks a stream that was never made, a value distinct from pclose's own -1.
    FILE *fp = VLIBCProcPopen("/bin/sh", mode, "-c", script, nullptr);
    if (fp == nullptr) return {"(no stream)", -2};
    std::string out = ReadAll(fp);
    return {out, VLIBCProcPclose(fp)};
}

// Both the comma-separated list and the number are wrapped in commas, so only a whole entry
// matches. With "3,10,12", fd 1 finds no ",1,", while fd 10 finds ",10,".
bool Lists(const std::string &fds, int fd) {
    return ("," + fds + ",").find("," + std::to_string(fd) + ",") != std::string::npos;
}

// True only when waitpid reports ECHILD, which means there is no child at all, neither running nor
// ended and unwaited. A running child gives 0 instead, and WNOHANG keeps the check from blocking.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The count includes "." and ".." and the descriptor held by opendir itself. It is only compared
// with another count taken the same way, so these extras cancel out. It is 0 if the directory
// cannot be opened.
size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Set: the stream of a pipe cannot be made (as when memory runs out).
std::atomic<bool> gFdopenFails{false};

}  // namespace

// Interposes the C library's fdopen for this test program, so that a test can
// make it fail after the child was started.
extern "C" FILE *fdopen(int fd, const char *mode) {
    using Real = FILE *(*)(int, const char *);
    // Looked up once, on the first call, as the next fdopen in the lookup order after this one.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdopen"));
    // While the flag is set, every fdopen in this process fails with ENOMEM, including those made
    // inside VLIBCProcPopen.
    if (gFdopenFails) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(fd, mode);
}

// Every mode here is refused: both directions at once, no direction, an unknown letter, a space,
// or an upper-case R.
TEST(ProcPopen, BadModesAndArgumentsAreRefused) {
    const char *argv[] = {"/bin/true", nullptr};
    for (const char *mode : {"rw", "wr", "", "x", "rx", "r ", "B", "eE", "R"}) {
        SCOPED_TRACE(mode);
        // The recorded error is cleared so the check below sees only what this call records.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCProcPopenv("/bin/true", mode, argv), nullptr);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(VLIBCProcPopen("/bin/true", mode, nullptr), nullptr);
    }
    struct Case {
        const char *name;
        FILE *fp;
    } cases[] = {
        {"no path", VLIBCProcPopenv(nullptr, "r", argv)},
        {"no mode", VLIBCProcPopenv("/bin/true", nullptr, argv)},
        {"no vector", VLIBCProcPopenv("/bin/true", "r", nullptr)},
        {"no path (list)", VLIBCProcPopen(nullptr, "r", nullptr)},
        {"no mode (list)", VLIBCProcPopen("/bin/true", nullptr, nullptr)},
    };
    // All five calls ran while the array was built, before any of these checks.
    for (const auto &c : cases) EXPECT_EQ(c.fp, nullptr) << c.name;
    // This checks the error left after the last of the five calls.
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    // A refused call must not leave a child behind.
    EXPECT_TRUE(NoChildLeft());
}

// r or w picks the direction, and e, E, B and p may stand before or after it, repeated, in any
// order.
TEST(ProcPopen, ModeLettersInAnyOrderAndRepeated) {
    for (const char *mode : {"r", "rr", "er", "Bre", "rEB", "w", "ww", "wBE", "pr", "wp"}) {
        SCOPED_TRACE(mode);
        FILE *fp = VLIBCProcPopen("/bin/true", mode, nullptr);
        ASSERT_NE(fp, nullptr);
        // /bin/true exits 0, so pclose returns a raw wait status of 0.
        EXPECT_EQ(VLIBCProcPclose(fp), 0);
    }
}

TEST(ProcPopen, WhichStreamReachesTheCaller) {
    // The script writes one line to standard output and one to standard error, so each mode shows
    // which of them the caller reads.
    const char *script = "echo out; echo err >&2";
    struct Case {
        const char *mode;
        std::string read;
    } cases[] = {
        {"r", "out\n"},
        {"rB", "out\nerr\n"},
        {"rE", "err\n"},
        {"rBE", "err\n"},  // the later letter decides
        {"rEB", "out\nerr\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // The text read and pclose's status are compared together as one pair.
        EXPECT_EQ(RunScript(c.mode, script), std::make_pair(c.read, 0));
    }
}

TEST(ProcPopen, ChildsStandardDescriptorsByMode) {
    struct Case {
        const char *mode;
        bool in, out, err;  // true: the pipe, false: /dev/null
    } cases[] = {
        {"r", false, true, false}, {"rB", false, true, true}, {"rE", false, false, true},
        {"w", true, false, false}, {"wB", true, false, false}, {"wE", true, false, false},
    };
    // Pipe links read "pipe:[inode]" with a number that changes each run, so they are reduced to
    // "pipe". Other links, such as /dev/null, are kept whole.
    auto kind = [](const std::string &link) { return link.rfind("pipe:", 0) == 0 ? "pipe" : link; };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // The old report is removed so a probe that writes none cannot pass on the previous case's
        // report.
        RemoveAll(kProbeReport);
        FILE *fp = VLIBCProcPopen(kProbe, c.mode, nullptr);
        ASSERT_NE(fp, nullptr);
        // The caller's descriptor number is taken before pclose closes it.
        int callerEnd = fileno(fp);
        EXPECT_EQ(VLIBCProcPclose(fp), 0);
        ProbeReport r = ReadProbeReport();
        EXPECT_EQ(kind(r.Get("fd0")), c.in ? "pipe" : "/dev/null");
        EXPECT_EQ(kind(r.Get("fd1")), c.out ? "pipe" : "/dev/null");
        EXPECT_EQ(kind(r.Get("fd2")), c.err ? "pipe" : "/dev/null");
        EXPECT_FALSE(Lists(r.Get("fds"), callerEnd));  // the pipe's other end is the caller's alone
        // No arguments followed the mode, so the probe's only argument is its own path.
        EXPECT_EQ(r.All("arg"), std::vector<std::string>{kProbe});
    }
}

TEST(ProcPopen, WriteModeFeedsTheChildsInput) {
    FILE *fp = VLIBCProcPopen("/bin/sh", "w", "-c", "cat > /tmp/w.out; exit 2", nullptr);
    ASSERT_NE(fp, nullptr);
    fputs("hello\n", fp);
    // pclose has to close the write end before it waits, otherwise cat would never see end of
    // file. The exit code 2 comes back raw as 2 << 8 = 512.
    EXPECT_EQ(VLIBCProcPclose(fp), 2 << 8);
    EXPECT_EQ(ReadFile("/tmp/w.out"), "hello\n");
}

TEST(ProcPopen, LaterChildrenDoNotInheritEarlierStreams) {
    alarm(20);  // an inherited write end would keep the first child waiting
    FILE *first = VLIBCProcPopen("/bin/sh", "w", "-c", "cat > /tmp/first.out", nullptr);
    ASSERT_NE(first, nullptr);
    FILE *second = VLIBCProcPopen("/bin/sh", "w", "-c", "cat > /dev/null", nullptr);
    ASSERT_NE(second, nullptr);
    // The probe starts while both write streams are still open and lists every descriptor it
    // holds.
    FILE *probe = VLIBCProcPopen(kProbe, "r", nullptr);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(VLIBCProcPclose(probe), 0);
    std::string fds = ReadProbeReport().Get("fds");
    EXPECT_FALSE(Lists(fds, fileno(first))) << fds;
    EXPECT_FALSE(Lists(fds, fileno(second))) << fds;

    // The first child sees the end of its input while the second still runs.
    fputs("data", first);
    // This returns only once the first cat sees end of file. If the second child held a copy of
    // that write end, it would wait until the alarm's default action ended the whole test program.
    EXPECT_EQ(VLIBCProcPclose(first), 0);
    EXPECT_EQ(ReadFile("/tmp/first.out"), "data");
    EXPECT_EQ(VLIBCProcPclose(second), 0);
    // Cancels the pending alarm now that both children have ended.
    alarm(0);
}

TEST(ProcPopen, CallersEndReachesOtherProgramsUnlessCloseOnExec) {
    for (const char *mode : {"w", "we"}) {
        SCOPED_TRACE(mode);
        FILE *fp = VLIBCProcPopen("/bin/sh", mode, "-c", "cat > /dev/null", nullptr);
        ASSERT_NE(fp, nullptr);
        RemoveAll(kProbeReport);
        // Another program runs while the stream is open. Its descriptor list shows whether the
        // caller's end survived that exec: it is listed for "w" and absent for "we".
        EXPECT_EQ(VLIBCProcExecl(kProbe, 0, nullptr), 0);
        EXPECT_EQ(Lists(ReadProbeReport().Get("fds"), fileno(fp)), std::string(mode) == "w");
        EXPECT_EQ(VLIBCProcPclose(fp), 0);
    }
}

TEST(ProcPopen, RawWaitStatuses) {
    EXPECT_EQ(RunScript("r", "exit 0").second, 0);
    // The status is raw and not decoded: exit 1 gives 1 << 8 = 256.
    EXPECT_EQ(RunScript("r", "exit 1").second, 256);
    // $$ is the shell's own pid, so the shell ends from its own SIGTERM.
    int killed = RunScript("r", "kill -TERM $$").second;
    EXPECT_TRUE(WIFSIGNALED(killed));
    EXPECT_EQ(WTERMSIG(killed), SIGTERM);
}

TEST(ProcPopen, ProgramThatCannotRunEndsWith127) {
    // Mode 0644 gives the file no execute bit.
    WriteFile("/tmp/not-executable", "#!/bin/sh\n", 0644);
    // The bare name "true" is expected to fail just like a path that does not exist.
    for (const char *path : {"/tmp/no/such/program", "/tmp/not-executable", "true"}) {
        SCOPED_TRACE(path);
        // The stream is still made; the failure shows only in the child's exit code 127.
        FILE *fp = VLIBCProcPopen(path, "r", nullptr);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(ReadAll(fp), "");
        int status = VLIBCProcPclose(fp);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 127);
    }
}

TEST(ProcPopen, ChildThatCannotExecWritesNothingOfTheCallers) {
    // Nothing is flushed before a pipe's fork: the caller's buffered output
    // and exit handlers must stay the caller's.
    ChildReport r = InChild([] {
        atexit(MarkExitHandlers);
        FILE *out = fopen("/tmp/out", "w");
        if (out == nullptr) return std::string("no file");
        fputs("once", out);  // still in the stream's buffer
        FILE *fp = VLIBCProcPopen("/tmp/no/such/program", "r", nullptr);
        // -2 stands for a stream that was never made.
        int status = fp != nullptr ? VLIBCProcPclose(fp) : -2;
        // fclose flushes "once" here, in this process only.
        fclose(out);
        return std::to_string(status);
    });
    // 127 << 8 = 32512.
    EXPECT_EQ(r.text, std::to_string(127 << 8));
    // A child that flushed the inherited buffer would have left "onceonce" in the file.
    EXPECT_EQ(ReadFile("/tmp/out"), "once");
    // The child that failed to exec must end without running this process's atexit handlers.
    EXPECT_FALSE(Exists(kExitHandlersRan));
}

TEST(ProcPopen, ChildIsReapedWhenItsStreamCannotBeMade) {
    // A child that never ends by itself must not keep the call waiting: the
    // alarm turns such a wait into a failure of this test.
    alarm(20);
    // The first script writes a line and then waits on its input. The second replaces the shell
    // with a long sleep. Neither ends without help.
    for (const char *script : {"echo out; cat", "exec sleep 100000"}) {
        for (const char *mode : {"r", "w"}) {
            SCOPED_TRACE(std::string(script) + " " + mode);
            // Taken first, so pipe ends left open would show up as a difference.
            size_t before = OpenDescriptors();
            VLIBCErrorSet(0, nullptr, 0);
            // The pipe and the child are created, and only turning the pipe end into a stream
            // fails.
            gFdopenFails = true;
            FILE *fp = VLIBCProcPopen("/bin/sh", mode, "-c", script, nullptr);
            // Cleared at once so that later fdopen calls work again.
            gFdopenFails = false;
            EXPECT_EQ(fp, nullptr);
            EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_OPEN);
            // Not left a zombie that nobody will ever wait for.
            EXPECT_TRUE(NoChildLeft());
            // Equal counts mean both ends of the pipe were closed.
            EXPECT_EQ(OpenDescriptors(), before);
        }
    }
    alarm(0);
}

TEST(ProcPopen, PcloseOfAStreamItDidNotOpen) {
    VLIBCErrorSet(0, nullptr, 0);
    // A null stream gives -1 and a bad-parameter error.
    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);

    WriteFile("/tmp/plain", "still open\n");
    FILE *fp = fopen("/tmp/plain", "r");
    ASSERT_NE(fp, nullptr);
    // A stream from fopen is not in the popen list, so pclose refuses it. It stays open, as the
    // read below shows.
    EXPECT_EQ(VLIBCProcPclose(fp), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_PCLOSE);
    char line[32];
    EXPECT_STREQ(fgets(line, sizeof(line), fp), "still open\n");
    fclose(fp);

    // A stream already closed is no longer in the list.
    FILE *piped = VLIBCProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(piped, nullptr);
    EXPECT_EQ(VLIBCProcPclose(piped), 0);
    // pclose has reaped the child it waited for.
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProcPopen, StatusSurvivesASigchldThatDiscardsIt) {
    ChildReport r = InChild([] {
        // With SIGCHLD ignored, the kernel reaps ended children itself, and waitpid then finds no
        // status.
        signal(SIGCHLD, SIG_IGN);
        // Still running when the stream closes: its status is there.
        FILE *running = VLIBCProcPopen("/bin/sh", "w", "-c", "cat > /dev/null; exit 3", nullptr);
        // The child is still inside cat, since its input stays open until pclose closes it. pclose
        // waits and gets exit 3, that is 3 << 8 = 768.
        std::string out = std::to_string(running ? VLIBCProcPclose(running) : -2);
        // Ended, and discarded by the kernel, before pclose: a failure.
        FILE *ended = VLIBCProcPopen("/bin/sh", "r", "-c", "echo $$", nullptr);
        if (ended == nullptr) return out + " no stream";
        char line[32] = "0";
        VLIBCProcFgets(line, sizeof(line), ended);
        pid_t pid = atoi(line);
        while (kill(pid, 0) == 0) usleep(10000);
        VLIBCErrorSet(0, nullptr, 0);
        int closed = VLIBCProcPclose(ended);
        out += " " + std::to_string(closed) + " " + std::to_string(VLIBCErrorGet());
        struct sigaction after;
        // Reads the current action without changing it, to show pclose left SIG_IGN in place.
        sigaction(SIGCHLD, nullptr, &after);
        return out + (after.sa_handler == SIG_IGN ? " ignored" : " changed");
    });
    // The expected text is "768 -1 <VLIBC_ERR_PCLOSE> ignored".
    EXPECT_EQ(r.text, std::to_string(3 << 8) + " -1 " + std::to_string(VLIBC_ERR_PCLOSE) + " ignored");
}

TEST(ProcPopen, OwnerIdentityWithP) {
    struct Case {
        const char *name;
        uid_t owner;
        gid_t group;
        std::string uid;
        int exit;
    } cases[] = {
        {"group 1: effective ids only", 65534, 1, "0,65534,65534", 0},
        {"other group: for good", 1, 65534, "1,1,1", 0},
        {"owner not in the user database", 4242, 4242, "", 127},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll(kProbeReport);
        // Returns the path of a probe copy owned by the given user and group.
        std::string probe = ProbeOwnedBy(c.owner, c.group);
        FILE *fp = VLIBCProcPopen(probe.c_str(), "rp", nullptr);
        ASSERT_NE(fp, nullptr);
        // The owner unknown to the database ends with 127 << 8, and the probe writes no report, so
        // the ids read as "".
        EXPECT_EQ(VLIBCProcPclose(fp), c.exit << 8);
        // Each id triple is real, effective, saved. With group 1 only the effective id becomes
        // 65534.
        EXPECT_EQ(ReadProbeReport().Get("uid"), c.uid);
    }
    // Without p the owner does not matter.
    RemoveAll(kProbeReport);
    FILE *fp = VLIBCProcPopen(ProbeOwnedBy(1, 65534).c_str(), "r", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    // Without p the probe runs with the test's own ids, 0,0,0.
    EXPECT_EQ(ReadProbeReport().Get("uid"), "0,0,0");
}

TEST(ProcPopen, ListLockIsFreeInEveryForkChild) {
    // The lock is held across the fork, so the child inherits a held lock unless a fork-child
    // handler frees it.
    PopenListLock();
    pid_t pid = fork();  // not through the library
    if (pid == 0) {
        alarm(10);  // a lock still held would spin until then
        PopenListLock();
        PopenListUnlock();
        _exit(0);
    }
    PopenListUnlock();
    // The child exits 0 only if its lock and unlock both finished. Otherwise SIGALRM kills it.
    EXPECT_EQ(ExitStatusOf(pid), 0);
}

TEST(ProcPopen, ListLockExcludesOtherThreads) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                PopenListLock();
                // The read and the write are separate steps, so two threads inside at once could
                // lose an increment. 4 × 100000 = 400000 holds only if the lock excludes them.
                long seen = counter;
                counter = seen + 1;
                PopenListUnlock();
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 400000);
}

TEST(ProcPopen, StreamsOpenedAndClosedFromManyThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The word differs for each thread and round, as in "2-7", so a stream mixed up
                // between threads reads the wrong word.
                std::string word = std::to_string(t) + "-" + std::to_string(i);
                FILE *fp = VLIBCProcPopen("/bin/echo", "r", word.c_str(), nullptr);
                if (fp == nullptr) {
                    ++failures;
                    continue;
                }
                if (ReadAll(fp) != word + "\n") ++failures;
                if (VLIBCProcPclose(fp) != 0) ++failures;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // All 40 children have been reaped.
    EXPECT_TRUE(NoChildLeft());
}
