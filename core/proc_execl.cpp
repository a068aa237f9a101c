// VLIBCProcExecl and its short form VLIBCProcExec: a program run from an
// exact argument vector in a prepared child, and its exit status.
#include <stdarg.h>
#include <stdlib.h>

#include "proc_child.h"
#include "vlibc.h"

namespace {

constexpr int kExecFlags = VLIBC_FORK_RESET_PRIORITY | VLIBC_FORK_SETSID | VLIBC_FORK_CHDIR_ROOT |
                           VLIBC_FORK_PATH_ONLY_ENV | VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_STDIO_NULL;
static_assert(kExecFlags == 0xBB);

// The child: element 0 of the vector is the path itself. A program that
// cannot be run (no vector, identity not taken, exec failed) ends with 255;
// _exit, so that nothing the parent had buffered is written again.
[[noreturn]] void RunProgram(const char *szPath, int flags, va_list args) {
    va_list count;
    va_copy(count, args);
    size_t n = 0;
    while (va_arg(count, const char *) != nullptr) ++n;
    va_end(count);

    auto **argv = static_cast<char **>(calloc(n + 2, sizeof(char *)));
    if (argv != nullptr) {
        argv[0] = const_cast<char *>(szPath);
        for (size_t i = 1; i <= n; ++i) argv[i] = const_cast<char *>(va_arg(args, const char *));
        bool identity = !(flags & VLIBC_EXEC_OWNER_CREDENTIALS) || ResetCredentialsByExecutableCore(szPath, 1) == 1;
        if (identity) execv(szPath, argv);
        free(argv);
    }
    _exit(255);
}

// The parent's result for the child VLIBCProcFork gave.
int AwaitProgram(pid_t pid, int flags) {
    if (pid < 0) return -1;
    // A detached program is nobody's child to wait for: the intermediate
    // process ended well.
    if (flags & VLIBC_FORK_DETACH) return 0;
    int status = 0;
    // The status is reachable (see ChildStatusReachable): a child that cannot
    // be waited for, ECHILD included, is a failure, never a success.
    if (vlibc::WaitForChild(pid, &status) < 0) return -1;
    if ((status & 0x7f) != 0) return -1;  // ended by a signal
    return (status >> 8) & 0xff;
}

}  // namespace

extern "C" int VLIBCProcExecl(const char *szPath, int flags, ...) {
    int result;
    {
        vlibc::ChildStatusReachable reachable;
        pid_t pid = VLIBCProcFork(flags);
        if (pid == 0) {
            va_list args;
            va_start(args, flags);
            RunProgram(szPath, flags, args);
        }
        result = AwaitProgram(pid, flags);
    }
    if (result == -1) VLIBC_ERROR(VLIBC_ERR_EXEC);
    return result;
}

extern "C" int VLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                             const char *szArg4) {
    return VLIBCProcExecl(szPath, kExecFlags, szArg1, szArg2, szArg3, szArg4, static_cast<const char *>(nullptr));
}
