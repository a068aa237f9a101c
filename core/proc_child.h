// Helpers shared by the process families (fork and exec, pipes): the
// standard streams of a child on "/dev/null", waiting for a child, and a
// SIGCHLD action under which a child's status can be waited for.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlibc {

// Puts "/dev/null" on the chosen standard descriptors (input, output, error,
// in that order). When it cannot be opened they stay as they were inherited.
inline void StdioToDevNull(bool bIn, bool bOut, bool bErr) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    const bool chosen[3] = {bIn, bOut, bErr};
    for (int target = 0; target < 3; ++target)
        if (chosen[target] && target != fd) dup2(fd, target);
    if (fd > 2) close(fd);
}

// waitpid with options 0, repeated while a signal interrupts it.
inline pid_t WaitForChild(pid_t pid, int *pStatus) {
    pid_t rc;
    do {
        rc = waitpid(pid, pStatus, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// While it lives, children's statuses can be waited for: a SIGCHLD that is
// ignored (as exec keeps it from whatever started the program), or whose
// action has SA_NOCLDWAIT, would make the kernel discard them, and every
// child would look as if it had vanished. The caller's action is put back
// as it was.
class ChildStatusReachable {
public:
    ChildStatusReachable() {
        struct sigaction current;
        if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
        bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
        if (!ignored && !(current.sa_flags & SA_NOCLDWAIT)) return;
        struct sigaction reachable = current;
        reachable.sa_flags &= ~SA_NOCLDWAIT;
        if (ignored) reachable.sa_handler = SIG_DFL;
        if (sigaction(SIGCHLD, &reachable, nullptr) == 0) {
            saved_ = current;
            changed_ = true;
        }
    }
    ~ChildStatusReachable() {
        if (changed_) sigaction(SIGCHLD, &saved_, nullptr);
    }
    ChildStatusReachable(const ChildStatusReachable &) = delete;
    ChildStatusReachable &operator=(const ChildStatusReachable &) = delete;

private:
    struct sigaction saved_ = {};
    bool changed_ = false;
};

}  // namespace vlibc
