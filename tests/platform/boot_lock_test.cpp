// Boot partition lock and mount: the System V semaphore of the sandbox's own
// IPC namespace, shared by processes forked here, and real mounts of loop
// devices over ext2 images at "/dev/zorvboot2" and "/dev/zorvboot1".
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "../core/child_report.h"
#include "appliance_support.h"
#include "zorv.h"

using namespace appliance;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// The semaphore's value, or -1 while the set does not exist.
int SemValue() {
    int id = semget(ZORV_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Processes waiting for the semaphore to become free.
int SemWaiters() {
    int id = semget(ZORV_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// "device type" of what is mounted on `dir`, "" for nothing.
std::string MountedOn(const std::string &dir) {
    std::ifstream in("/proc/self/mounts");
    std::string line, found;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dev, mnt, type;
        fields >> dev >> mnt >> type;
        if (mnt == dir) found = dev + " " + type;  // the last one is on top
    }
    return found;
}

// However long a busy machine takes; a hang is ended by the suite's timeout.
bool WaitFor(const std::function<bool()> &cond) {
    while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// Removes `cap` from this process's effective set.
bool DropEffectiveCapability(int cap) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

class BootLock : public ::testing::Test {
protected:
    void SetUp() override {
        MakeBlockDevice("/dev/zorvboot2", 4 * kMiB);
        FormatExt2("/dev/zorvboot2", {{"/marker", "boot"}});
        MakeBlockDevice("/dev/zorvboot1", 4 * kMiB);
        FormatExt2("/dev/zorvboot1", {{"/marker", "efi"}});
    }
};

}  // namespace

TEST_F(BootLock, MountsHoldTheLockAndUnmountsGiveItBack) {
    struct Row {
        const char *name;
        std::function<int()> mount, unmount;
        std::string dir, device, marker;
    };
    const Row rows[] = {
        {"boot", ZORVBootMount, ZORVBootUmount, "/tmp/bootmnt", "/dev/zorvboot2", "boot"},
        {"default device", [] { return ZORVBootPartitionMount(nullptr, 1); },
         [] { return ZORVBootPartitionMount(nullptr, 0); }, "/tmp/bootmnt", "/dev/zorvboot2", "boot"},
        {"given device, any other op unmounts", [] { return ZORVBootPartitionMount("/dev/zorvboot1", 1); },
         [] { return ZORVBootPartitionMount("/dev/zorvboot1", 7); }, "/tmp/bootmnt", "/dev/zorvboot1", "efi"},
        {"EFI", [] { return ZORVBootEFIMount(1); }, [] { return ZORVBootEFIMount(2); }, "/boot/efi",
         "/dev/zorvboot1", "efi"},
    };
    EXPECT_EQ(SemValue(), -1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.mount(), 0);
        EXPECT_EQ(MountedOn(row.dir), row.device + " ext2");
        EXPECT_EQ(ReadFile(row.dir + "/marker"), row.marker);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(row.unmount(), 0);
        EXPECT_EQ(MountedOn(row.dir), "");
        EXPECT_EQ(SemValue(), 1);
    }
    // Created by the first mount for every process of the machine.
    struct semid_ds ds = {};
    ASSERT_EQ(semctl(semget(ZORV_BOOT_SEM_KEY, 1, 0), 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(ds.sem_nsems, 1u);
}

TEST_F(BootLock, SecondProcessWaitsUntilTheFirstUnmounts) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t first = fork();
    if (first == 0) {
        int rc = ZORVBootMount();
        char c = 'm';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        _exit(rc == 0 && ZORVBootUmount() == 0 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(SemValue(), 0);
    // The second one ends holding the lock, without unmounting.
    pid_t second = fork();
    if (second == 0) _exit(ZORVBootMount() == 0 && ReadFile("/tmp/bootmnt/marker") == "boot" ? 0 : 1);
    EXPECT_TRUE(WaitFor([] { return SemWaiters() == 1; }));
    EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0);

    ASSERT_EQ(write(go[1], &c, 1), 1);
    EXPECT_EQ(ExitStatusOf(first), 0);
    EXPECT_EQ(ExitStatusOf(second), 0);
    EXPECT_EQ(SemValue(), 1);  // given back by the kernel when the holder ended
    EXPECT_EQ(MountedOn("/tmp/bootmnt"), "/dev/zorvboot2 ext2");
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(BootLock, AlreadyMountedFailsQuietlyAndGivesTheLockBack) {
    MountDevice("/dev/zorvboot2", "/tmp/bootmnt", "ext2");
    SyslogClear();
    EXPECT_EQ(ZORVBootMount(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_TRUE(Syslog().empty());
}

TEST_F(BootLock, DeviceWithoutFilesystemFailsBothAttempts) {
    MakeBlockDevice("/dev/zorvboot2", 4 * kMiB);  // zeros
    EXPECT_EQ(ZORVBootMount(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(MountedOn("/tmp/bootmnt"), "");
    // This kernel has no vfat: the second attempt fails with ENODEV.
    EXPECT_TRUE(SyslogContains("boot/boot_lock("));
    EXPECT_TRUE(SyslogContains("): failed to mount boot device /dev/zorvboot2 /tmp/bootmnt (errno:19)"));
}

TEST_F(BootLock, MountPointThatCannotBeMadeFails) {
    RemoveAll("/boot");
    WriteFile("/boot", "not a directory");
    EXPECT_EQ(ZORVBootEFIMount(1), -1);
    EXPECT_TRUE(SyslogContains("): failed to mkdir."));
    EXPECT_EQ(SemValue(), 1);
}

TEST_F(BootLock, AcquireAndReleaseDirectly) {
    int id = -7;
    EXPECT_EQ(ZORVBootSemGet(nullptr), 0);
    ASSERT_EQ(ZORVBootSemGet(&id), 1);
    EXPECT_EQ(id, semget(ZORV_BOOT_SEM_KEY, 1, 0));
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(ZORVBootSemAcquire(), 1);
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(ZORVBootSemRelease(), 1);
    EXPECT_EQ(SemValue(), 1);
    // Not held any more: nothing is given back a second time.
    EXPECT_EQ(ZORVBootSemRelease(), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_TRUE(SyslogContains("the boot partition lock is not held"));
}

// A wait cut short by a signal does not hold the lock, so the failed mount
// that follows must not give back the lock of the process that holds it.
// Looked at while that process still lives: its end would undo its V.
TEST_F(BootLock, InterruptedWaitGivesNothingBack) {
    ASSERT_EQ(ZORVBootMount(), 0);
    int done[2], go[2];
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t waiter = fork();
    if (waiter == 0) {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, nullptr);
        // A signal that comes before the wait only runs the handler; one
        // that finds the wait cuts it short. Repeating it holds whichever
        // comes first, however slowly the child gets there.
        itimerval every = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        char c = ZORVBootMount() == -1 ? 'y' : 'n';
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(SemValue(), 0);  // still held here, by this process alone
    ASSERT_EQ(write(go[1], &c, 1), 1);
    EXPECT_EQ(ExitStatusOf(waiter), 0);
    EXPECT_TRUE(SyslogContains(" errno 4\n"));
    EXPECT_TRUE(SyslogContains("Wait fail"));
    EXPECT_EQ(ZORVBootUmount(), 0);
    EXPECT_EQ(SemValue(), 1);
    for (int fd : {done[0], done[1], go[0], go[1]}) close(fd);
}

// A set this process may not use: the lookup fails, the mount goes ahead
// without the lock and its unmount gives nothing back.
TEST_F(BootLock, SetThatCannotBeUsedIsAFailure) {
    int id = semget(ZORV_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
    struct semid_ds ds = {};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    ds.sem_perm.mode = 0;
    ASSERT_EQ(semctl(id, 0, IPC_SET, &ds), 0);
    int status = StatusInChild([] {
        if (!DropEffectiveCapability(CAP_IPC_OWNER)) return 10;
        int semId = -7;
        if (ZORVBootSemGet(&semId) != 0 || semId != -7) return 11;
        if (ZORVBootMount() != 0) return 12;
        if (MountedOn("/tmp/bootmnt") != "/dev/zorvboot2 ext2") return 13;
        return ZORVBootUmount() == 0 ? 0 : 14;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(MountedOn("/tmp/bootmnt"), "");
    EXPECT_TRUE(SyslogContains("ZORVBootSemGet fail\n"));
    EXPECT_FALSE(SyslogContains("semop fail"));
}

TEST_F(BootLock, ReferenceCountIsNeverTouched) {
    EXPECT_EQ(ZORVBootPartitionsExist(), 0);
    // A stand-in for the kernel's counter file: it must stay as it is.
    ASSERT_EQ(mount("tmpfs", "/proc/sys/kernel", "tmpfs", 0, nullptr), 0);
    WriteFile("/proc/sys/kernel/zorv_install_flag", "", 0644);
    ASSERT_EQ(ZORVBootMount(), 0);
    EXPECT_EQ(ZORVBootUmount(), 0);
    EXPECT_EQ(ReadFile("/proc/sys/kernel/zorv_install_flag"), "");
    EXPECT_FALSE(SyslogContains("refcnt"));
    umount("/proc/sys/kernel");
}
