// A run of the updater held at a chosen point by a program of the run (a
// stand-in or a program of the patch) that tells the test it got there,
// through the FIFO kReached, and waits until the test lets it go on,
// through the FIFO kRelease. The run goes in a process of its own, so that
// the test can act while it is held.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "appliance_support.h"

namespace hold {

inline constexpr const char *kReached = "/mnt/hold/reached";
inline constexpr const char *kRelease = "/mnt/hold/release";

inline void MakeFifos() {
    appliance::MakeDirs("/mnt/hold");
    ASSERT_EQ(mkfifo(kReached, 0600), 0);
    ASSERT_EQ(mkfifo(kRelease, 0600), 0);
}

inline int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// What the holding program wrote once it got there; empty when the process
// `run` ended before.
inline std::string WaitUntilReached(pid_t run) {
    int reached = open(kReached, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int pidfd = PidfdOpen(run);
    std::string said;
    if (reached >= 0 && pidfd >= 0) {
        pollfd fds[2] = {{reached, POLLIN, 0}, {pidfd, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        char buf[64];
        ssize_t n = (fds[0].revents & POLLIN) != 0 ? read(reached, buf, sizeof(buf)) : 0;
        if (n > 0) said.assign(buf, static_cast<size_t>(n));
    }
    if (reached >= 0) close(reached);
    if (pidfd >= 0) close(pidfd);
    return said;
}

inline void Release() {
    int fd = open(kRelease, O_WRONLY | O_CLOEXEC);  // the holding program opens it right away
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
}

inline int WaitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hold
