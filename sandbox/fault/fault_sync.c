/* The syncs: fsync, fdatasync and syncfs of a descriptor, and sync. */
#define _GNU_SOURCE
#include <unistd.h>

#include "fault.h"

typedef int (*FdFn)(int);

#define SYNC_FD(name, fd)                                              \
    do {                                                               \
        struct FaultSite site;                                         \
        FaultSiteFd(&site, fd);                                        \
        FAULT_AROUND(kFaultSync, &site, int, FdFn, name, rc == 0, fd); \
    } while (0)

int fsync(int fd) { SYNC_FD("fsync", fd); }

int fdatasync(int fd) { SYNC_FD("fdatasync", fd); }

int syncfs(int fd) { SYNC_FD("syncfs", fd); }

void sync(void) {
    static void (*real)(void);
    struct FaultSite site;
    FaultSiteNone(&site);
    /* sync cannot fail: a fault leaves it undone all the same. */
    if (FaultBefore(kFaultSync, &site) != 0) return;
    if (real == NULL) real = (void (*)(void))FaultNext("sync");
    real();
    FaultAfter(kFaultSync, &site, 1);
}
