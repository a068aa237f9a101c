/* The fault preload's own interface, shared by its files: the faults read
 * from the environment, the naming of what a call works on, and the
 * decision made around each call. Test tooling only. */
#pragma once

#include <dlfcn.h>
#include <limits.h>
#include <stddef.h>

/* The families of calls a fault can stand on. */
enum FaultCall { kFaultSync, kFaultRename, kFaultWrite, kFaultCreate, kFaultUnlink, kFaultClose, kFaultOpen, kFaultStat };

/* What one call works on, named as the program names it: a path from a
 * directory descriptor (AT_FDCWD: the path as it is), a second one for a
 * rename, or a descriptor (named by what /proc shows for it). The names are
 * made once, before the call, and only when a fault looks at them: after a
 * close or a rename they could not be made any more. */
struct FaultSite {
    int dir;
    const char *path;
    int toDir;
    const char *to;
    int fd;
    int named;
    char name[PATH_MAX];
    char toName[PATH_MAX];
};

void FaultSiteAt(struct FaultSite *site, int dir, const char *path);
void FaultSiteRename(struct FaultSite *site, int fromDir, const char *from, int toDir, const char *to);
void FaultSiteFd(struct FaultSite *site, int fd);
void FaultSiteNone(struct FaultSite *site);
/* Fills the names of the site, once. */
void FaultSiteName(struct FaultSite *site);

/* One fault as the environment sets it. */
struct Fault {
    enum FaultCall call;
    const char *path; /* NULL: any; a final '*': any path that starts with the rest */
    const char *to;   /* a rename's new name, the same way */
    long nth;         /* the first matching call that fails, from 1 */
    long count;       /* how many fail from it on; 0: every one */
    int error;
    enum { kFaultFail, kFaultKillBefore, kFaultKillAfter } action;
    int selected; /* this program is the one named */
    int forks;    /* its forks count too */
    long seen;    /* matching calls so far in this process */
};

/* The faults of this process, read when the library is loaded. */
int FaultCount(void);
struct Fault *FaultAt(int i);
/* True when the fault applies in the calling process. */
int FaultHere(const struct Fault *fault);

/* Before the call: -1 with errno set when a fault makes it fail, 0 when it
 * is to run; a kill before it does not return. */
int FaultBefore(enum FaultCall call, struct FaultSite *site);
/* After the call, with whether it succeeded: a kill after it does not
 * return. Keeps errno. */
void FaultAfter(enum FaultCall call, struct FaultSite *site, int succeeded);

/* The C library's function of that name (the next one in the load order). */
static inline void *FaultNext(const char *name) { return dlsym(RTLD_NEXT, name); }

/* The body of an interposed function: the faults' decision around the C
 * library's own `name` of type `Fn`, called with the arguments that follow,
 * which returns `rc` of type `Result`; `succeeded` tells from `rc` whether
 * it did. */
#define FAULT_AROUND(call, site, Result, Fn, name, succeeded, ...) \
    do {                                                           \
        static Fn real;                                            \
        if (FaultBefore(call, site) != 0) return -1;               \
        if (real == NULL) real = (Fn)FaultNext(name);              \
        Result rc = real(__VA_ARGS__);                             \
        FaultAfter(call, site, succeeded);                         \
        return rc;                                                 \
    } while (0)
