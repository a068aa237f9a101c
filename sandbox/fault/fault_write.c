/* The writes to a descriptor: write, pwrite and writev. */
#define _GNU_SOURCE
#include <sys/uio.h>
#include <unistd.h>

#include "fault.h"

typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef ssize_t (*PwriteFn)(int, const void *, size_t, off_t);
typedef ssize_t (*Pwrite64Fn)(int, const void *, size_t, off64_t);
typedef ssize_t (*WritevFn)(int, const struct iovec *, int);

/* The site is the descriptor, named from /proc before the write runs, and only when a fault has a
   path to match. Any result from 0 up counts as success, so a short or empty write still lets a
   kill after it happen. */
#define WRITE_TO(fd, Fn, name, ...)                                                \
    do {                                                                           \
        struct FaultSite site;                                                     \
        FaultSiteFd(&site, fd);                                                    \
        FAULT_AROUND(kFaultWrite, &site, ssize_t, Fn, name, rc >= 0, __VA_ARGS__); \
    } while (0)

ssize_t write(int fd, const void *buf, size_t size) { WRITE_TO(fd, WriteFn, "write", fd, buf, size); }

ssize_t pwrite(int fd, const void *buf, size_t size, off_t offset) {
    WRITE_TO(fd, PwriteFn, "pwrite", fd, buf, size, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t size, off64_t offset) {
    WRITE_TO(fd, Pwrite64Fn, "pwrite64", fd, buf, size, offset);
}

/* The buffer count is passed on as is. One fault stands for the whole call, however many buffers
   it has. */
ssize_t writev(int fd, const struct iovec *iov, int count) { WRITE_TO(fd, WritevFn, "writev", fd, iov, count); }
