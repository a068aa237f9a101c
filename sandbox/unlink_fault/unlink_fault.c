/* A failing disk at one exact unlink, for programs the tests start:
 * preloaded (LD_PRELOAD), it fails the Nth unlink (or unlinkat) of
 * OVX_FAIL_UNLINK (exactly as the program names it; for unlinkat from a
 * directory descriptor, the directory's path, a slash and the name) with the
 * errno OVX_FAIL_UNLINK_ERRNO, without removing anything, or with
 * OVX_FAIL_UNLINK_KILL=1 kills the program (SIGKILL) right there, as a
 * kill or power cut just before that removal would. Every unlink of
 * OVX_FAIL_UNLINK_ALWAYS fails with EIO. Every other call goes to the C
 * library. Without the variables it changes nothing. Test tooling only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*UnlinkFn)(const char *);
typedef int (*UnlinkatFn)(int, const char *, int);

static int gMatched;

/* The path as the call names it: from a directory descriptor, that
 * directory's path, a slash and the name. */
static const char *Named(int dir, const char *path, char *buf, size_t size) {
    if (dir == AT_FDCWD || path[0] == '/') return path;
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, buf, size - 1);
    if (n <= 0 || (size_t)n + 1 + strlen(path) >= size) return path;
    buf[n] = '\0';
    strcat(buf, "/");
    strcat(buf, path);
    return buf;
}

/* True when this call is the one to fail. */
static int FailsNow(int dir, const char *path) {
    char buf[4096];
    const char *named = Named(dir, path, buf, sizeof(buf));
    const char *always = getenv("OVX_FAIL_UNLINK_ALWAYS");
    if (always != NULL && strcmp(named, always) == 0) {
        errno = EIO;
        return 1;
    }
    const char *name = getenv("OVX_FAIL_UNLINK");
    if (name == NULL || strcmp(named, name) != 0) return 0;
    const char *count = getenv("OVX_FAIL_UNLINK_COUNT");
    int due = count != NULL ? atoi(count) : 1;
    if (++gMatched != (due > 0 ? due : 1)) return 0;
    const char *kill = getenv("OVX_FAIL_UNLINK_KILL");
    if (kill != NULL && strcmp(kill, "1") == 0) raise(SIGKILL);
    const char *error = getenv("OVX_FAIL_UNLINK_ERRNO");
    errno = error != NULL ? atoi(error) : EIO;
    return 1;
}

int unlink(const char *path) {
    static UnlinkFn real;
    if (FailsNow(AT_FDCWD, path)) return -1;
    if (real == NULL) real = (UnlinkFn)dlsym(RTLD_NEXT, "unlink");
    return real(path);
}

int unlinkat(int dir, const char *path, int flags) {
    static UnlinkatFn real;
    if (FailsNow(dir, path)) return -1;
    if (real == NULL) real = (UnlinkatFn)dlsym(RTLD_NEXT, "unlinkat");
    return real(dir, path, flags);
}
