// A program linked with the core library that references none of its
// functions: it checks that the start-up initializers (the popen list's and
// the lock table's) were linked in anyway and that their fork-child handlers
// run. Exit status 0 when they do.
//
// The library's functions are looked up by name at run time (the program
// exports its symbols), so that nothing here pulls their objects in.
#include <dlfcn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc.h"

namespace {

template <typename Fn>
Fn Lookup(const char *name) {
    void *p = dlsym(RTLD_DEFAULT, name);
    if (p == nullptr) fprintf(stderr, "%s was not linked in\n", name);
    return reinterpret_cast<Fn>(p);
}

}  // namespace

int main() {
    auto tableGet = Lookup<VLIBC_FILE_LOCK *(*)()>("VLIBCFileLockTableGet");
    auto popenLock = Lookup<void (*)()>("PopenListLock");
    if (tableGet == nullptr || popenLock == nullptr) return 2;

    VLIBC_FILE_LOCK *table = tableGet();
    if (table == nullptr) return 3;
    table[0].fp = fopen("/dev/null", "r");
    table[0].iState1 = table[0].iState2 = 1;

    popenLock();  // held across the fork

    pid_t pid = fork();
    if (pid == 0) {
        bool closed = table[0].fp == nullptr && table[0].iState1 == 0 && table[0].iState2 == 0;
        if (!closed) fprintf(stderr, "the lock table's fork-child handler did not run\n");
        // A lock still held would spin until the alarm ends the child.
        alarm(10);
        popenLock();
        _exit(closed ? 0 : 4);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 5;
    if (WIFSIGNALED(status)) fprintf(stderr, "the popen list's fork-child handler did not run\n");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 6;
}
