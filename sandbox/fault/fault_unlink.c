/* The removals: unlink, unlinkat (a directory with AT_REMOVEDIR too) and
 * rmdir. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

#include "fault.h"

typedef int (*PathFn)(const char *);
typedef int (*UnlinkatFn)(int, const char *, int);

int unlink(const char *path) {
    struct FaultSite site;
    FaultSiteAt(&site, AT_FDCWD, path);
    FAULT_AROUND(kFaultUnlink, &site, int, PathFn, "unlink", rc == 0, path);
}

int rmdir(const char *path) {
    struct FaultSite site;
    FaultSiteAt(&site, AT_FDCWD, path);
    /* rmdir is in the same family as unlink, so a fault set on unlink of a matching path also
       stands on removing a directory there. */
    FAULT_AROUND(kFaultUnlink, &site, int, PathFn, "rmdir", rc == 0, path);
}

int unlinkat(int dir, const char *path, int flags) {
    struct FaultSite site;
    FaultSiteAt(&site, dir, path);
    /* unlinkat with AT_REMOVEDIR counts here too, with its flags passed on unchanged. */
    FAULT_AROUND(kFaultUnlink, &site, int, UnlinkatFn, "unlinkat", rc == 0, dir, path, flags);
}
