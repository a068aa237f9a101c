// VLIBCProcFork: a child prepared by a word of fork flags (priority,
// environment, lock files, standard streams, descriptors, detaching, session,
// working directory).
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <syslog.h>

#include "proc_child.h"
#include "vlibc.h"

namespace {

// The environment emptied except PATH (absent when it was absent).
void KeepOnlyPath() {
    const char *szPath = getenv("PATH");
    char *szSaved = szPath != nullptr ? strdup(szPath) : nullptr;
    clearenv();
    if (szSaved != nullptr) {
        setenv("PATH", szSaved, 1);
        free(szSaved);
    }
}

// Every descriptor from 3 up. The loop up to the descriptor limit is only the
// fallback for kernels without close_range: in a container the limit can be
// a billion.
void CloseDescriptorsFrom3() {
    if (close_range(3, ~0U, 0) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
}

// The second fork of a detached child: the caller's direct child ends at
// once, and the grandchild, re-parented, goes on.
void Detach() {
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", __FILE_NAME__, __LINE__, errno);
        _exit(255);
    }
    if (pid > 0) _exit(0);
    usleep(1);
}

// The child's steps, in this order; the result of each is ignored.
void PrepareChild(int flags) {
    if (flags & VLIBC_FORK_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & VLIBC_FORK_PATH_ONLY_ENV) KeepOnlyPath();
    if (flags & (VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLOSE_FDS)) VLIBCFileLockTableCloseAll();
    if (flags & VLIBC_FORK_STDIO_NULL) vlibc::StdioToDevNull(true, true, true);
    if (flags & VLIBC_FORK_CLOSE_FDS) CloseDescriptorsFrom3();
    if (flags & VLIBC_FORK_DETACH) Detach();
    if (flags & VLIBC_FORK_SETSID) setsid();
    if (flags & VLIBC_FORK_CHDIR_ROOT) chdir("/");
}

// The detaching parent reaps the intermediate process: 1 when it ended well.
pid_t ReapIntermediate(pid_t pid) {
    int status = 0;
    if (vlibc::WaitForChild(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
    return ((status >> 8) & 0xff) != 0 ? -1 : 1;
}

}  // namespace

extern "C" pid_t VLIBCProcFork(int flags) {
    fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = fork();
    if (pid < 0) {
        VLIBC_ERROR(VLIBC_ERR_FORK);
        return -1;
    }
    if (pid > 0) return (flags & VLIBC_FORK_DETACH) ? ReapIntermediate(pid) : pid;
    PrepareChild(flags);
    return 0;
}
