/* What a call works on, named as the program names it: a path as it is, a
 * path from a directory descriptor as that directory's path, a slash and
 * the name, and a descriptor as what /proc shows for it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fault.h"

static void Clear(struct FaultSite *site) {
    site->dir = AT_FDCWD;
    site->path = NULL;
    site->toDir = AT_FDCWD;
    site->to = NULL;
    site->fd = -1;
    site->named = 0;
    site->name[0] = '\0';
    site->toName[0] = '\0';
}

void FaultSiteNone(struct FaultSite *site) { Clear(site); }

void FaultSiteAt(struct FaultSite *site, int dir, const char *path) {
    Clear(site);
    site->dir = dir;
    site->path = path;
}

void FaultSiteRename(struct FaultSite *site, int fromDir, const char *from, int toDir, const char *to) {
    FaultSiteAt(site, fromDir, from);
    site->toDir = toDir;
    site->to = to;
}

void FaultSiteFd(struct FaultSite *site, int fd) {
    Clear(site);
    site->fd = fd;
}

/* What /proc shows for descriptor `fd`, or an empty name. */
static size_t Described(int fd, char *buf, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, size - 1);
    buf[n > 0 ? n : 0] = '\0';
    return n > 0 ? (size_t)n : 0;
}

static void Name(int dir, const char *path, char *buf, size_t size) {
    if (path == NULL) return;
    size_t n = dir == AT_FDCWD || path[0] == '/' ? 0 : Described(dir, buf, size);
    size_t length = strlen(path);
    if (n == 0 || n + 1 + length >= size) {
        /* As it is, when the directory cannot be told. */
        snprintf(buf, size, "%s", path);
        return;
    }
    buf[n] = '/';
    memcpy(buf + n + 1, path, length + 1);
}

void FaultSiteName(struct FaultSite *site) {
    if (site->named) return;
    site->named = 1;
    if (site->fd >= 0) {
        Described(site->fd, site->name, sizeof(site->name));
        return;
    }
    Name(site->dir, site->path, site->name, sizeof(site->name));
    Name(site->toDir, site->to, site->toName, sizeof(site->toName));
}
