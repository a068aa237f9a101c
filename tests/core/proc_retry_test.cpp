// The retry wrappers VLIBCProcRead, VLIBCProcWrite and VLIBCProcFgets. A
// helper thread interrupts the test thread with a signal exactly while it
// is blocked in the system call, a given number of times, then makes the
// call able to finish: so the number of calls the wrapper makes shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "appliance_support.h"
#include "vlibc.h"

using namespace appliance;

namespace {

// Counts SIGUSR1 deliveries to the handler. Each Interrupter resets it to zero before its helper
// starts.
std::atomic<int> gHandled{0};

void CountSignal(int) { gHandled.fetch_add(1); }

// Interrupts `target` `times` times, each time once it is blocked in system
// call `nr`, then runs `release` (which lets a further call succeed).
class Interrupter {
public:
    // Runs on the thread that will be interrupted: it records that thread's handle and kernel id
    // before the helper starts. The call under test has to follow on this same thread while the
    // object lives.
    Interrupter(long nr, int times, std::function<void()> release)
        : target_(pthread_self()), tid_(static_cast<pid_t>(syscall(SYS_gettid))) {
        struct sigaction sa = {};
        sa.sa_handler = CountSignal;  // no SA_RESTART: the call fails with EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        gHandled = 0;
        // The helper copies nr, times and release, and reaches the target through this object.
        thread_ = std::thread([=, this] {
            for (int i = 0; i < times; ++i) {
                if (!AwaitBlockedIn(nr)) return;
                // The signal goes to the target thread only, not to the whole process.
                pthread_kill(target_, SIGUSR1);
                while (gHandled.load() <= i) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            // Runs only after the handler has counted every interruption, so the call made after
            // the last EINTR can finish.
            release();
        });
    }
    ~Interrupter() {
        // Once joined, every interruption and the release have happened, so the counts checked
        // after the scope are final.
        thread_.join();
        signal(SIGUSR1, SIG_DFL);
    }

private:
    // The target's current system call, as /proc shows it while it sleeps.
    bool AwaitBlockedIn(long nr) {
        // While the thread sleeps in a system call, this file starts with that call's number and a
        // space. The space in the prefix keeps one number from matching the start of a longer one.
        std::string path = "/proc/self/task/" + std::to_string(tid_) + "/syscall";
        std::string prefix = std::to_string(nr) + " ";
        // 20000 tries 250 µs apart give at least five seconds before giving up.
        for (int i = 0; i < 20000; ++i) {
            std::string now = ReadFileIfExists(path).value_or("");
            if (now.compare(0, prefix.size(), prefix) == 0) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
        return false;
    }

    pthread_t target_;
    pid_t tid_;
    std::thread thread_;
};

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps these ends out of any program started during the test.
        if (pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    // Fills the pipe so that a further write blocks; the bytes it took.
    size_t Fill() {
        // Shrinks the pipe to 4096 bytes of capacity, so the loop below fills it with few writes.
        fcntl(w, F_SETPIPE_SZ, 4096);
        // Non-blocking, so the loop stops at the first write that finds the pipe full.
        fcntl(w, F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        size_t total = 0;
        ssize_t n;
        while ((n = write(w, block, sizeof(block))) > 0) total += n;
        // Blocking again, so the next write waits in the kernel where it can be interrupted.
        fcntl(w, F_SETFL, 0);
        return total;
    }
    size_t Drain() {
        // Non-blocking, so the loop stops once the pipe is empty instead of waiting.
        fcntl(r, F_SETFL, O_NONBLOCK);
        char block[4096];
        size_t total = 0;
        ssize_t n;
        while ((n = read(r, block, sizeof(block))) > 0) total += n;
        fcntl(r, F_SETFL, 0);
        return total;
    }
};

}  // namespace

TEST(ProcRetry, ReadRetriesUpToThreeCalls) {
    for (int interruptions : {2, 3}) {
        SCOPED_TRACE(interruptions);
        Pipe p;
        char c = 0;
        ssize_t n;
        {
            // After three interruptions the byte is there for a fourth call,
            // which must not be made.
            Interrupter i(SYS_read, interruptions, [&] { EXPECT_EQ(write(p.w, "x", 1), 1); });
            // An unusual value is set to show the wrapper leaves the caller's errno as it found
            // it.
            errno = EDOM;
            n = VLIBCProcRead(p.r, &c, 1);
            EXPECT_EQ(errno, EDOM);
        }
        EXPECT_EQ(gHandled.load(), interruptions);
        if (interruptions == 3) {
            // Three interruptions use up all three calls, so the result is -1 and the byte is
            // still in the pipe.
            EXPECT_EQ(n, -1);
            EXPECT_EQ(read(p.r, &c, 1), 1);
        } else {
            EXPECT_EQ(n, 1);
        }
        EXPECT_EQ(c, 'x');
    }
}

TEST(ProcRetry, WriteRetriesUpToThreeCalls) {
    for (int interruptions : {2, 3}) {
        SCOPED_TRACE(interruptions);
        Pipe p;
        size_t full = p.Fill();
        ssize_t n;
        {
            // The release reads from the pipe to make room for the written byte.
            Interrupter i(SYS_write, interruptions, [&] {
                char block[4096];
                EXPECT_GT(read(p.r, block, sizeof(block)), 0);
            });
            errno = ERANGE;
            n = VLIBCProcWrite(p.w, "y", 1);
            EXPECT_EQ(errno, ERANGE);
        }
        EXPECT_EQ(n, interruptions == 3 ? -1 : 1);
        // Expected to equal what was filled, minus the 4096 bytes the release read, plus the byte
        // if it was written. With full = 4096 this gives 1 or 0.
        EXPECT_EQ(p.Drain(), full - 4096 + (n == 1 ? 1 : 0));
    }
}

TEST(ProcRetry, FgetsRetriesUpToThreeCalls) {
    for (int interruptions : {1, 3}) {
        SCOPED_TRACE(interruptions);
        Pipe p;
        // A dup is given to fdopen so fclose closes only that copy and the Pipe's own end stays
        // valid.
        FILE *fp = fdopen(dup(p.r), "r");
        ASSERT_NE(fp, nullptr);
        char line[32] = {};
        char *got;
        {
            Interrupter i(SYS_read, interruptions, [&] { EXPECT_EQ(write(p.w, "line\n", 5), 5); });
            errno = EDOM;
            got = VLIBCProcFgets(line, sizeof(line), fp);
            EXPECT_EQ(errno, EDOM);
        }
        if (interruptions == 3) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_EQ(got, line);
            EXPECT_STREQ(line, "line\n");
        }
        fclose(fp);
    }
}

TEST(ProcRetry, FgetsAtEndOfFile) {
    WriteFile("/tmp/empty", "");
    FILE *fp = fopen("/tmp/empty", "r");
    ASSERT_NE(fp, nullptr);
    char line[16];
    errno = EDOM;
    // An empty file gives null at end of file, with errno unchanged.
    EXPECT_EQ(VLIBCProcFgets(line, sizeof(line), fp), nullptr);
    EXPECT_EQ(errno, EDOM);
    fclose(fp);
}

TEST(ProcRetry, ErrorsOfTheCallAreNotRecordedAndErrnoIsTheCallers) {
    VLIBCErrorSet(0, nullptr, 0);
    char c;
    errno = 0;
    EXPECT_EQ(VLIBCProcRead(1000, &c, 1), -1);  // EBADF
    EXPECT_EQ(VLIBCProcWrite(1000, &c, 1), -1);
    // Even a failing call leaves errno as the caller set it.
    EXPECT_EQ(errno, 0);
    // Failures of the system call itself record no error.
    EXPECT_EQ(VLIBCErrorGet(), 0);
}

TEST(ProcRetry, BadArgumentsAreRefused) {
    char buf[8];
    FILE *fp = fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    struct Case {
        const char *name;
        std::function<bool()> failed;
    } cases[] = {
        {"read fd", [&] { return VLIBCProcRead(-1, buf, 1) == -1; }},
        {"read buffer", [&] { return VLIBCProcRead(0, nullptr, 1) == -1; }},
        {"read count", [&] { return VLIBCProcRead(0, buf, 0) == -1; }},
        {"write fd", [&] { return VLIBCProcWrite(-1, buf, 1) == -1; }},
        {"write buffer", [&] { return VLIBCProcWrite(1, nullptr, 1) == -1; }},
        {"write count", [&] { return VLIBCProcWrite(1, buf, 0) == -1; }},
        {"fgets buffer", [&] { return VLIBCProcFgets(nullptr, 8, fp) == nullptr; }},
        {"fgets size 0", [&] { return VLIBCProcFgets(buf, 0, fp) == nullptr; }},
        {"fgets size -1", [&] { return VLIBCProcFgets(buf, -1, fp) == nullptr; }},
        {"fgets stream", [&] { return VLIBCProcFgets(buf, 8, nullptr) == nullptr; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_TRUE(c.failed());
        // Each refused argument records a bad-parameter error.
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    fclose(fp);
}
