// A watch for a run that waits at a FIFO, so that such a run fails its
// case instead of holding the suite for ever.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "appliance_support.h"

namespace update_run {

// A run held at a FIFO that no one else opens would wait for ever. While a
// run goes on, this watches for a process of the sandbox blocked in the
// open of a FIFO (the kernel's wait for the other end, which a run that
// opens the FIFO without waiting, or never, does not enter; a process found
// waiting there before the watch began is not counted): the planted FIFO is
// the only one a run could meet. A run found there is let go, the FIFO
// opened at the other end and closed again, so that its open returns and
// its read finds the end (its write, no reader), and the case fails on
// Waited() instead of holding the suite. Where the kernel does not name the
// wait, a reader still at the FIFO long after any run here ends is taken
// for one that waits.
class FifoWaitWatch {
public:
    explicit FifoWaitWatch(std::string fifo) : fifo_(std::move(fifo)), before_(WaitingAtAFifo()) {
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { Watch(); });
    }
    ~FifoWaitWatch() {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        thread_.join();
        close(stop_[0]), close(stop_[1]);
    }
    FifoWaitWatch(const FifoWaitWatch &) = delete;
    FifoWaitWatch &operator=(const FifoWaitWatch &) = delete;
    bool Waited() const { return waited_; }

private:
    static constexpr int kPollMs = 20;
    static constexpr int kLongAfterAnyRunMs = 120 * 1000;

    // The processes blocked in the open of a FIFO, as their wait channel
    // names it.
    static std::set<pid_t> WaitingAtAFifo() {
        std::set<pid_t> waiting;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (appliance::ReadFileIfExists(e.path().string() + "/wchan").value_or("") == "wait_for_partner")
                waiting.insert(static_cast<pid_t>(std::stol(name)));
        }
        return waiting;
    }
    // Opens the FIFO at one end without waiting and closes it again: a
    // process waiting at the other end goes on. True when it could be
    // opened (for writing: only while a reader is there).
    bool OpenTheOtherEnd(int end) {
        struct stat st;
        if (lstat(fifo_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
        const int fd = open(fifo_.c_str(), end | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        close(fd);
        return true;
    }
    void Watch() {
        for (int waitedMs = 0;; waitedMs += kPollMs) {
            pollfd p = {stop_[0], POLLIN, 0};
            const int n = poll(&p, 1, kPollMs);
            if (n > 0 || (n < 0 && errno != EINTR)) return;
            bool found = false;
            for (pid_t pid : WaitingAtAFifo()) found = found || before_.count(pid) == 0;
            if (found) {
                waited_ = true;
                OpenTheOtherEnd(O_WRONLY);
                OpenTheOtherEnd(O_RDONLY);
            } else if (waitedMs >= kLongAfterAnyRunMs && OpenTheOtherEnd(O_WRONLY)) {
                waited_ = true;
            }
        }
    }

    std::string fifo_;
    std::set<pid_t> before_;
    int stop_[2] = {-1, -1};
    std::atomic<bool> waited_ = false;
    std::thread thread_;
};

}  // namespace update_run
