// VLIBCProcAlive: whether a process exists, whoever it belongs to.
#include <errno.h>
#include <signal.h>

#include "vlibc.h"

extern "C" int VLIBCProcAlive(pid_t pid) {
    // 0 and negative numbers name process groups or every process, never one
    // process: asking about them must not answer "alive".
    if (pid <= 0) return 0;
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
