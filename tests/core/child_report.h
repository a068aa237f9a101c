// Runs a piece of test code in a forked child and hands back what it
// reported: for cases that change the process for good (identity, signal
// actions, caches) or that must look at a fresh process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct ChildReport {
    std::string text;  // what the child's function returned
    int status = -1;   // its exit status, or 128 + signal
};

// Waits for a child: its exit status, or 128 + signal; -1 when it cannot be
// waited for.
inline int ExitStatusOf(pid_t pid) {
    int st = 0;
    if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline ChildReport InChild(const std::function<std::string()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text = fn();
        const char *p = text.data();
        for (size_t left = text.size(); left > 0;) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) _exit(126);
            p += n;
            left -= n;
        }
        _exit(0);
    }
    close(fds[1]);
    ChildReport r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.text.append(buf, n);
    close(fds[0]);
    r.status = ExitStatusOf(pid);
    return r;
}
