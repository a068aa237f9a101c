// VLIBCProcForkCloseIO: a bare fork whose child has its standard streams on
// "/dev/null"; what the child does next is the caller's.
#include <syslog.h>

#include "proc_child.h"
#include "vlibc.h"

extern "C" pid_t VLIBCProcForkCloseIO(void) {
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", __FILE_NAME__, __LINE__);
        VLIBC_ERROR(VLIBC_ERR_FORK);
        return -1;
    }
    if (pid == 0) vlibc::StdioToDevNull(true, true, true);
    return pid;
}
