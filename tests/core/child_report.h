// Runs a piece of test code in a forked child and hands back what it
// reported: for cases that change the process for good (identity, signal
// actions, caches) or that must look at a fresh process.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// The file an exit handler of a child's caller leaves: a child that ends
// with exit() instead of _exit() runs its parent's handlers.
constexpr const char *kExitHandlersRan = "/tmp/exit-handlers-ran";

// To be registered with atexit in a child's caller.
inline void MarkExitHandlers() {
    int fd = open(kExitHandlersRan, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) close(fd);
}

// Runs `fn` in a forked child; its result (0 to 255) is the child's exit
// status, which this returns (128 + signal when it was killed).
inline int StatusInChild(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return ExitStatusOf(pid);
}

// For a child only: caps the address space `headroom` bytes above what is in
// use, so that a larger allocation fails as on a box out of memory. Does not
// work under AddressSanitizer, whose shadow memory needs far more.
inline bool CapAddressSpace(size_t headroom) {
    long pages = 0;
    FILE *fp = fopen("/proc/self/statm", "r");
    if (fp == nullptr) return false;
    bool read = fscanf(fp, "%ld", &pages) == 1;
    fclose(fp);
    if (!read) return false;
    rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + headroom;
    struct rlimit rl = {cap, cap};
    return setrlimit(RLIMIT_AS, &rl) == 0;
}
