// Boot partition lock and mount: one System V semaphore shared by every
// process that changes the boot partitions, the kernel's reference count of
// boot-partition users raised and lowered with it, and the mounts of the
// boot partition on "/tmp/bootmnt" and of the EFI partition on "/boot/efi".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include "zorv.h"

namespace {

constexpr const char *kUnit = "boot/boot_lock";
constexpr const char *kRefCountFile = "/proc/sys/kernel/zorv_install_flag";
constexpr const char *kBootDevice = "/dev/zorvboot2";
constexpr const char *kBootDir = "/tmp/bootmnt";
constexpr const char *kEfiDevice = "/dev/zorvboot1";
constexpr const char *kEfiDir = "/boot/efi";

// The process that holds the lock through a successful P, 0 for none. A
// forked child inherits this variable but not the holding (SEM_UNDO
// adjustments are not inherited), hence the pid and not a flag.
pid_t gHolder = 0;

bool HeldHere() { return gHolder != 0 && gHolder == getpid(); }

// One operation on semaphore 0; SEM_UNDO gives it back when a holder ends.
int SemOp(int semId, short delta) {
    struct sembuf op = {0, delta, SEM_UNDO};
    return semop(semId, &op, 1);
}

// Raises ("1") or lowers ("0") the kernel's reference count.
bool ChangeRefCount(bool raise) {
    int fd = open(kRefCountFile, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", kUnit, __LINE__, kRefCountFile);
        return false;
    }
    bool ok = VLIBCProcWrite(fd, raise ? "1" : "0", 1) == 1;
    if (!ok && raise) syslog(LOG_ERR, "%s(%d): failed to inc refcnt on %s", kUnit, __LINE__, kRefCountFile);
    if (!ok && !raise) syslog(LOG_ERR, "%s(%d): failed to dec refcnt on %s", kUnit, __LINE__, kRefCountFile);
    close(fd);
    return ok;
}

// Mounts szDev on szDir holding the lock (iOp 1), or unmounts szDir and
// gives the lock back.
int MountUnderLock(const char *szDev, const char *szDir, int iOp) {
    if (iOp == 1) {
        ZORVBootSemAcquire();  // a failure is logged there; the mount is tried all the same
        if (ZORVBootDevMount(szDev, szDir) == 0) return 0;
        if (HeldHere()) ZORVBootSemRelease();
        return -1;
    }
    umount(szDir);
    if (HeldHere()) ZORVBootSemRelease();
    return 0;
}

}  // namespace

// The boards this system serves have no separate boot partitions.
extern "C" int ZORVBootPartitionsExist(void) { return 0; }

extern "C" int ZORVBootSemGet(int *pSemId) {
    if (pSemId == nullptr) return 0;
    int id = semget(ZORV_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0) {
            // Left at 0, the set would make every later caller wait forever.
            syslog(LOG_ERR, "%s(%d): failed to set up semaphore %d, errno %d", kUnit, __LINE__, id, errno);
            semctl(id, 0, IPC_RMID);
            return 0;
        }
        *pSemId = id;
        return 1;
    }
    if (errno != EEXIST) return 0;
    id = semget(ZORV_BOOT_SEM_KEY, 1, 0666);
    if (id < 0) return 0;
    *pSemId = id;
    return 1;
}

extern "C" int ZORVBootSemSignal(void) {
    int semId = -1;
    if (!ZORVBootSemGet(&semId)) {
        syslog(LOG_ERR, "ZORVBootSemGet fail\n");
        return 0;
    }
    if (SemOp(semId, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

extern "C" int ZORVBootSemAcquire(void) {
    int semId = -1;
    if (!ZORVBootSemGet(&semId)) {
        syslog(LOG_ERR, "ZORVBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (SemOp(semId, -1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (ZORVBootPartitionsExist() && !ChangeRefCount(true)) {
        ZORVBootSemSignal();
        return 0;
    }
    gHolder = getpid();
    return 1;
}

extern "C" int ZORVBootSemRelease(void) {
    // Only a holder gives back: a V without the matching P would let two
    // processes hold the lock at once.
    if (!HeldHere()) {
        syslog(LOG_ERR, "%s(%d): the boot partition lock is not held", kUnit, __LINE__);
        return 0;
    }
    int result = 1;
    if (ZORVBootPartitionsExist() && !ChangeRefCount(false)) result = 0;
    gHolder = 0;
    if (!ZORVBootSemSignal()) syslog(LOG_ERR, "Signal fail");
    return result;
}

extern "C" int ZORVBootDevMount(const char *szDev, const char *szDir) {
    if (szDev == nullptr || szDir == nullptr) return -1;
    if (VLIBCProcExec("/bin/mkdir", "-p", szDir, nullptr, nullptr) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", kUnit, __LINE__);
        return -1;
    }
    if (mount(szDev, szDir, "ext2", MS_SILENT, nullptr) == 0) return 0;
    // The partition or the mount point is in use: no second attempt.
    if (errno == EBUSY) return -1;
    if (mount(szDev, szDir, "vfat", MS_SILENT, nullptr) == 0) return 0;
    if (errno != EBUSY)
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", kUnit, __LINE__, szDev, szDir,
               errno);
    return -1;
}

extern "C" int ZORVBootPartitionMount(const char *szDev, int iOp) {
    char szDevice[4096];
    snprintf(szDevice, sizeof(szDevice), "%s", szDev != nullptr ? szDev : kBootDevice);
    return MountUnderLock(szDevice, kBootDir, iOp);
}

extern "C" int ZORVBootMount(void) { return ZORVBootPartitionMount(kBootDevice, 1); }

extern "C" int ZORVBootUmount(void) { return ZORVBootPartitionMount(kBootDevice, 0); }

extern "C" int ZORVBootEFIMount(int iOp) { return MountUnderLock(kEfiDevice, kEfiDir, iOp); }
