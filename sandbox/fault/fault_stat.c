/* The examinations of a name: lstat and fstatat (and their 64-bit forms).
 * stat and fstat of a descriptor are not among them. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>

#include "fault.h"

/* The signatures of the four functions stood in for. Each one is looked up by name at its first
   call. */
typedef int (*LstatFn)(const char *, struct stat *);
typedef int (*Lstat64Fn)(const char *, struct stat64 *);
typedef int (*FstatatFn)(int, const char *, struct stat *, int);
typedef int (*Fstatat64Fn)(int, const char *, struct stat64 *, int);

int lstat(const char *path, struct stat *st) {
    struct FaultSite site;
    FaultSiteAt(&site, AT_FDCWD, path);
    /* Only a return of 0 counts as success, so a kill after the call follows only an examination
       that worked. */
    FAULT_AROUND(kFaultStat, &site, int, LstatFn, "lstat", rc == 0, path, st);
}

int lstat64(const char *path, struct stat64 *st) {
    struct FaultSite site;
    FaultSiteAt(&site, AT_FDCWD, path);
    FAULT_AROUND(kFaultStat, &site, int, Lstat64Fn, "lstat64", rc == 0, path, st);
}

int fstatat(int dir, const char *path, struct stat *st, int flags) {
    struct FaultSite site;
    /* A relative path with a directory descriptor is matched as that directory's path, a slash and
       the name. */
    FaultSiteAt(&site, dir, path);
    /* Flags such as AT_SYMLINK_NOFOLLOW pass through unchanged. A failing fault makes the call
       return -1 with its errno before anything is examined. */
    FAULT_AROUND(kFaultStat, &site, int, FstatatFn, "fstatat", rc == 0, dir, path, st, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
    struct FaultSite site;
    FaultSiteAt(&site, dir, path);
    FAULT_AROUND(kFaultStat, &site, int, Fstatat64Fn, "fstatat64", rc == 0, dir, path, st, flags);
}
