/* A power cut at one exact rename, for programs the tests start: preloaded
 * (LD_PRELOAD), it lets every rename through to the C library and, right
 * after the Nth one that succeeded from OVX_CUT_RENAME_FROM to
 * OVX_CUT_RENAME_TO (both exactly as the program names them, relative to its
 * working directory), kills the process with SIGKILL. Nothing after that
 * rename runs: no clean-up, no sync, no unmount. Without the variables it
 * changes nothing. Test tooling only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*RenameFn)(const char *, const char *);
typedef int (*RenameatFn)(int, const char *, int, const char *);
typedef int (*Renameat2Fn)(int, const char *, int, const char *, unsigned int);

static int gMatched;

static int IsTheCutRename(int fromDir, const char *from, int toDir, const char *to) {
    const char *cutFrom = getenv("OVX_CUT_RENAME_FROM");
    const char *cutTo = getenv("OVX_CUT_RENAME_TO");
    if (cutFrom == NULL || cutTo == NULL) return 0;
    return fromDir == AT_FDCWD && toDir == AT_FDCWD && strcmp(from, cutFrom) == 0 && strcmp(to, cutTo) == 0;
}

/* Called after a rename succeeded. */
static void CutWhenDue(int fromDir, const char *from, int toDir, const char *to) {
    if (!IsTheCutRename(fromDir, from, toDir, to)) return;
    const char *count = getenv("OVX_CUT_RENAME_COUNT");
    int due = count != NULL ? atoi(count) : 1;
    if (++gMatched == (due > 0 ? due : 1)) kill(getpid(), SIGKILL);
}

int rename(const char *from, const char *to) {
    static RenameFn real;
    if (real == NULL) real = (RenameFn)dlsym(RTLD_NEXT, "rename");
    int rc = real(from, to);
    if (rc == 0) CutWhenDue(AT_FDCWD, from, AT_FDCWD, to);
    return rc;
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    static RenameatFn real;
    if (real == NULL) real = (RenameatFn)dlsym(RTLD_NEXT, "renameat");
    int rc = real(fromDir, from, toDir, to);
    if (rc == 0) CutWhenDue(fromDir, from, toDir, to);
    return rc;
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
    static Renameat2Fn real;
    if (real == NULL) real = (Renameat2Fn)dlsym(RTLD_NEXT, "renameat2");
    int rc = real(fromDir, from, toDir, to, flags);
    if (rc == 0) CutWhenDue(fromDir, from, toDir, to);
    return rc;
}
