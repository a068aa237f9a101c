// Pipes to child programs: VLIBCProcPopenv, VLIBCProcPopen, VLIBCProcPclose,
// and the process-wide list of open streams under its spin lock. The list
// lets each new child close the streams opened before it, and lets pclose
// find the child that serves a stream.
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <syslog.h>

#include <atomic>

#include "proc_child.h"
#include "vlibc.h"

namespace {

// One open stream, newest first.
struct VLIBC_POPEN_CHILD {
    FILE *fp;
    pid_t pid;
    VLIBC_POPEN_CHILD *pNext;
};

VLIBC_POPEN_CHILD *gpPopenChildList = nullptr;
std::atomic<int32_t> gPopenListLock{0};  // 0 free, 1 held
static_assert(sizeof(gPopenListLock) == 4);

// What a mode string asks for.
struct PopenMode {
    bool blRead = false;
    bool blWrite = false;
    bool blStdoutPiped = true;   // with r
    bool blStderrPiped = false;  // with r
    bool blKeepCloexec = false;
    bool blOwnerIdentity = false;
};

// False for a letter outside the table, and unless exactly one of r and w.
bool ParseMode(const char *szMode, PopenMode *pMode) {
    for (const char *p = szMode; *p != '\0'; ++p) {
        switch (*p) {
        case 'r': pMode->blRead = true; break;
        case 'w': pMode->blWrite = true; break;
        // B and E both pipe standard error; the later decides standard output.
        case 'B': pMode->blStderrPiped = pMode->blStdoutPiped = true; break;
        case 'E':
            pMode->blStderrPiped = true;
            pMode->blStdoutPiped = false;
            break;
        case 'e': pMode->blKeepCloexec = true; break;
        case 'p': pMode->blOwnerIdentity = true; break;
        default: return false;
        }
    }
    return pMode->blRead != pMode->blWrite;
}

void ClearCloseOnExec(int fd) {
    if (fcntl(fd, F_SETFD, 0) != 0) syslog(LOG_ERR, "%s:%d fcntl failed, %m", __FILE_NAME__, __LINE__);
}

// The child's end onto a standard descriptor; when it already has that
// number it only has to survive the exec.
void Wire(int fd, int target) {
    if (fd == target) ClearCloseOnExec(fd);
    else dup2(fd, target);
}

// The child: wiring, "/dev/null" on the rest, the older streams closed, then
// the program. 127 when it cannot be run; _exit, so that nothing the parent
// had buffered is written again.
[[noreturn]] void RunChild(const char *szPath, const PopenMode &mode, int childEnd, const char *const rgszArgv[]) {
    if (mode.blRead) {
        if (mode.blStdoutPiped) Wire(childEnd, 1);
        if (mode.blStderrPiped) Wire(childEnd, 2);
        vlibc::StdioToDevNull(true, !mode.blStdoutPiped, !mode.blStderrPiped);
    } else {
        Wire(childEnd, 0);
        vlibc::StdioToDevNull(false, true, true);
    }
    // The list as it was at the fork (the lock was held then); read without
    // the lock, which the fork-child handler has freed.
    for (VLIBC_POPEN_CHILD *p = gpPopenChildList; p != nullptr; p = p->pNext) {
        int fd = fileno(p->fp);
        if (fd > 2) close(fd);
    }
    if (!mode.blOwnerIdentity || ResetCredentialsByExecutableCore(szPath, 1) == 1)
        execv(szPath, const_cast<char *const *>(rgszArgv));
    _exit(127);
}

}  // namespace

extern "C" void PopenListLock(void) {
    for (;;) {
        for (int attempt = 0; attempt < 0x10000; ++attempt) {
            if (gPopenListLock.exchange(1, std::memory_order_seq_cst) == 0) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                return;
            }
        }
        sched_yield();
    }
}

extern "C" void PopenListUnlock(void) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gPopenListLock.store(0, std::memory_order_release);
}

// Runs before main, before the lock table's initializer. A child forked by
// any code while the lock was held starts with it free. The library is
// static: vlibc's link options keep this object in every program.
extern "C" __attribute__((constructor(101))) void PopenListInit(void) {
    pthread_atfork(nullptr, nullptr, PopenListUnlock);
}

extern "C" FILE *VLIBCProcPopenv(const char *szPath, const char *szMode, const char *const rgszArgv[]) {
    PopenMode mode;
    if (szPath == nullptr || szMode == nullptr || rgszArgv == nullptr || !ParseMode(szMode, &mode)) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VLIBC_ERROR(VLIBC_ERR_SYSTEM);
        return nullptr;
    }
    int callerEnd = mode.blRead ? fds[0] : fds[1];
    int childEnd = mode.blRead ? fds[1] : fds[0];

    auto *child = static_cast<VLIBC_POPEN_CHILD *>(calloc(1, sizeof(VLIBC_POPEN_CHILD)));
    if (child == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }

    // No list update is under way while the child's copy is made.
    PopenListLock();
    pid_t pid = fork();
    child->pid = pid;
    PopenListUnlock();
    if (pid == 0) RunChild(szPath, mode, childEnd, rgszArgv);

    close(childEnd);
    if (pid < 0) {
        VLIBC_ERROR(VLIBC_ERR_FORK);
        close(callerEnd);
        free(child);
        return nullptr;
    }
    if (!mode.blKeepCloexec) ClearCloseOnExec(callerEnd);
    FILE *fp = fdopen(callerEnd, mode.blRead ? "r" : "w");
    if (fp == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        close(callerEnd);
        free(child);
        // Nobody will read or feed the child, and one that waits for other
        // input would never end: it is killed, then reaped, so the call
        // returns at once and leaves no zombie that no pclose would reap.
        kill(pid, SIGKILL);
        int status;
        vlibc::WaitForChild(pid, &status);
        return nullptr;
    }
    child->fp = fp;
    PopenListLock();
    child->pNext = gpPopenChildList;
    gpPopenChildList = child;
    PopenListUnlock();
    return fp;
}

extern "C" FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...) {
    if (szPath == nullptr || szMode == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list args;
    va_start(args, szMode);
    va_list count;
    va_copy(count, args);
    size_t n = 0;
    while (va_arg(count, const char *) != nullptr) ++n;
    va_end(count);

    auto **argv = static_cast<const char **>(calloc(n + 2, sizeof(const char *)));
    if (argv == nullptr) {
        va_end(args);
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    argv[0] = szPath;
    for (size_t i = 1; i <= n; ++i) argv[i] = va_arg(args, const char *);
    va_end(args);
    FILE *fp = VLIBCProcPopenv(szPath, szMode, argv);
    free(argv);
    return fp;
}

extern "C" int VLIBCProcPclose(FILE *fp) {
    if (fp == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A child that ends once its stream is closed keeps its status even when
    // the caller's SIGCHLD would discard it.
    vlibc::ChildStatusReachable reachable;
    bool found = false;
    pid_t pid = -1;
    PopenListLock();
    for (VLIBC_POPEN_CHILD **pp = &gpPopenChildList; *pp != nullptr; pp = &(*pp)->pNext) {
        if ((*pp)->fp != fp) continue;
        VLIBC_POPEN_CHILD *child = *pp;
        fclose(fp);
        *pp = child->pNext;
        pid = child->pid;
        free(child);
        found = true;
        break;
    }
    PopenListUnlock();
    if (!found) {
        VLIBC_ERROR(VLIBC_ERR_PCLOSE);
        return -1;
    }
    // A child that cannot be waited for, ECHILD included, is a failure: its
    // status is lost, and nothing says it succeeded.
    int status = 0;
    if (vlibc::WaitForChild(pid, &status) < 0) {
        VLIBC_ERROR(VLIBC_ERR_PCLOSE);
        return -1;
    }
    return status;
}
