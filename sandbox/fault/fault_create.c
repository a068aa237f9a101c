/* The creations: an open with O_CREAT (open, openat, creat, their 64-bit
 * forms and the checked forms that _FORTIFY_SOURCE calls), mkdir and
 * mkdirat; and the opens without O_CREAT, a family of their own (a file
 * that is there but cannot be read). Every open goes on to the C library's
 * openat64, which they all come down to. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>

#include "fault.h"

typedef int (*OpenatFn)(int, const char *, int, ...);

int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dir, const char *path, int flags);
int __openat64_2(int dir, const char *path, int flags);

typedef int (*MkdiratFn)(int, const char *, mode_t);

static int Create(int dir, const char *path, int flags, mode_t mode) {
    struct FaultSite site;
    FaultSiteAt(&site, dir, path);
    FAULT_AROUND(kFaultCreate, &site, int, OpenatFn, "openat64", rc >= 0, dir, path, flags, mode);
}

static int Open(int dir, const char *path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0) return Create(dir, path, flags, mode);
    struct FaultSite site;
    FaultSiteAt(&site, dir, path);
    FAULT_AROUND(kFaultOpen, &site, int, OpenatFn, "openat64", rc >= 0, dir, path, flags, mode);
}

/* The mode that follows the flags: only an open that may make a file has
 * one. */
#define MODE_AFTER(flags, mode)                                           \
    do {                                                                  \
        if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
            va_list ap;                                                   \
            va_start(ap, flags);                                          \
            (mode) = (mode_t)va_arg(ap, int);                             \
            va_end(ap);                                                   \
        }                                                                 \
    } while (0)

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_AFTER(flags, mode);
    return Open(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_AFTER(flags, mode);
    return Open(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_AFTER(flags, mode);
    return Open(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_AFTER(flags, mode);
    return Open(dir, path, flags, mode);
}

/* A checked open, called without a mode: one with O_CREAT is a fault of the
 * program, which the C library's own check ends. */
static int Checked(int dir, const char *path, int flags) {
    if ((flags & O_CREAT) == 0) return Open(dir, path, flags, 0);
    int (*real)(int, const char *, int) = (int (*)(int, const char *, int))FaultNext("__openat64_2");
    return real(dir, path, flags);
}

int __open_2(const char *path, int flags) { return Checked(AT_FDCWD, path, flags); }

int __open64_2(const char *path, int flags) { return Checked(AT_FDCWD, path, flags); }

int __openat_2(int dir, const char *path, int flags) { return Checked(dir, path, flags); }

int __openat64_2(int dir, const char *path, int flags) { return Checked(dir, path, flags); }

int creat(const char *path, mode_t mode) { return Open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int creat64(const char *path, mode_t mode) { return Open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

static int MakeDir(int dir, const char *path, mode_t mode) {
    struct FaultSite site;
    FaultSiteAt(&site, dir, path);
    FAULT_AROUND(kFaultCreate, &site, int, MkdiratFn, "mkdirat", rc == 0, dir, path, mode);
}

int mkdir(const char *path, mode_t mode) { return MakeDir(AT_FDCWD, path, mode); }

int mkdirat(int dir, const char *path, mode_t mode) { return MakeDir(dir, path, mode); }
