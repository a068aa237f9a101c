/* The renames: rename, renameat and renameat2 (an exchange included). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>

#include "fault.h"

/* Each type matches the C library function it stands in for, which is looked up by name at its
   first call. */
typedef int (*RenameFn)(const char *, const char *);
typedef int (*RenameatFn)(int, const char *, int, const char *);
typedef int (*Renameat2Fn)(int, const char *, int, const char *, unsigned int);

int rename(const char *from, const char *to) {
    struct FaultSite site;
    /* Both names go to the site, so a fault's PATH can match the old name and its TO the new one. */
    FaultSiteRename(&site, AT_FDCWD, from, AT_FDCWD, to);
    FAULT_AROUND(kFaultRename, &site, int, RenameFn, "rename", rc == 0, from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    struct FaultSite site;
    FaultSiteRename(&site, fromDir, from, toDir, to);
    FAULT_AROUND(kFaultRename, &site, int, RenameatFn, "renameat", rc == 0, fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
    struct FaultSite site;
    FaultSiteRename(&site, fromDir, from, toDir, to);
    /* The flags pass through unchanged, so an exchange counts as a rename too. Only a return of 0
       counts as done. */
    FAULT_AROUND(kFaultRename, &site, int, Renameat2Fn, "renameat2", rc == 0, fromDir, from, toDir, to, flags);
}
