// The per-thread lock-file table: its fixed contents, one table per thread,
// closing, the fork-child handler and the thread-exit destructor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "appliance_support.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;

namespace {

// F_GETFD fails on a descriptor that is not open, which shows whether a lock file was closed.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Opens a lock entry's file as the lock operations would and sets both
// state words.
int Hold(VLIBC_FILE_LOCK &lock, const char *path = "/tmp/lock", const char *mode = "w") {
    // Hold fakes a held lock. The values 7 and 9 let tests tell which state word a later call
    // resets.
    lock.fp = fopen(path, mode);
    EXPECT_NE(lock.fp, nullptr) << path;
    lock.iState1 = 7;
    lock.iState2 = 9;
    // Returns the descriptor so a test can still check it once the FILE pointer has been cleared.
    return lock.fp ? fileno(lock.fp) : -1;
}

}  // namespace

// Every listed entry starts with no file and zeroed state, and the entry after the last one is an
// all-empty terminator.
TEST(FileLockTable, HoldsTheFixedLocksInOrderThenTheTerminator) {
    static const struct {
        const char *name;
        uint32_t bit;
    } kExpected[VLIBC_FILE_LOCK_COUNT] = {
        {"zorvinfo", 0x800},        {"pw", 0x10},              {"gr", 0x20},
        {"rc", 0x80},               {"host", 0x100},           {"smb", 0x40},
        {"exports", 0x200},         {"nw", 0x400},             {"apple", 0x1000},
        {"snmp", 0x2000},           {"win", 0x4000},           {"tapebkp", 0x8000},
        {"connect", 0x10000},       {"usbidmap", 0x20000},     {"duseruid", 0x40000},
        {"dusergid", 0x80000},      {"fstab", 0x100000},       {"hotswap", 0x200000},
        {"space", 0x400000},        {"ttys1", 0x800000},       {"srvmgr", 0x1000000},
        {"zorvmount", 0x2000000},   {"lunbkptask", 0x4000000}, {"lunbkp_env", 0x8000000},
        {"pkg", 0x10000000},        {"ftp_currlog", 0x20000000},
        {"sshd_refernce", 0x40000000}, {"sftp_currlog", 0x80000000},
    };
    VLIBC_FILE_LOCK *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < VLIBC_FILE_LOCK_COUNT; ++i) {
        SCOPED_TRACE(i);
        // Each path is the fixed lock directory plus "lock_" and the entry's name.
        EXPECT_EQ(std::string(table[i].szPath), std::string("/run/zorvsdk/lock/lock_") + kExpected[i].name);
        EXPECT_EQ(table[i].ulBit, kExpected[i].bit);
        EXPECT_EQ(table[i].fp, nullptr);
        EXPECT_EQ(table[i].iState1, 0);
        EXPECT_EQ(table[i].iState2, 0);
    }
    const VLIBC_FILE_LOCK &end = table[VLIBC_FILE_LOCK_COUNT];
    EXPECT_STREQ(end.szPath, "");
    EXPECT_EQ(end.ulBit, 0u);
    EXPECT_EQ(end.fp, nullptr);
}

// The same pointer comes back on each call within one thread, and a different one in another
// thread.
TEST(FileLockTable, OneTablePerThread) {
    VLIBC_FILE_LOCK *mine = VLIBCFileLockTableGet();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(VLIBCFileLockTableGet(), mine);

    VLIBC_FILE_LOCK *first = nullptr, *again = nullptr;
    std::thread other([&] {
        first = VLIBCFileLockTableGet();
        again = VLIBCFileLockTableGet();
    });
    other.join();
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, mine);
    EXPECT_EQ(again, first);
}

TEST(FileLockTable, CloseAllClosesEveryFileAndKeepsTheSecondStateWord) {
    // A thread that never asked for its table gets one.
    int fresh = -1;
    // A thread that never asked for its table has nothing open, and CloseAll still returns 0
    // there.
    std::thread([&] { fresh = VLIBCFileLockTableCloseAll(); }).join();
    EXPECT_EQ(fresh, 0);

    VLIBC_FILE_LOCK *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    int fd0 = Hold(table[0]);
    // Index 27 is the last of the 28 listed entries, so closing must reach the end of the table.
    int fd27 = Hold(table[27], "/tmp/lock27");
    EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
    for (int i : {0, 27}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].fp, nullptr);
        EXPECT_EQ(table[i].iState1, 0);
        // iState1 goes back to 0, while iState2 keeps the 9 that Hold wrote.
        EXPECT_EQ(table[i].iState2, 9);
    }
    EXPECT_FALSE(IsOpen(fd0));
    EXPECT_FALSE(IsOpen(fd27));
}

TEST(FileLockTable, CloseAllGoesOnPastAFailedCloseAndReportsIt) {
    VLIBC_FILE_LOCK *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    // A buffered byte that the device refuses makes fclose fail.
    Hold(table[3], "/dev/full", "w");
    // The byte stays in the stdio buffer, so only the flush inside fclose hits ENOSPC.
    ASSERT_EQ(fputc('x', table[3].fp), 'x');
    int later = Hold(table[10]);
    // The failure at index 3 makes the call return -1. Entry 3 is cleared all the same, and entry
    // 10 after it is still closed.
    EXPECT_EQ(VLIBCFileLockTableCloseAll(), -1);
    EXPECT_EQ(table[3].fp, nullptr);
    EXPECT_EQ(table[3].iState1, 0);
    EXPECT_EQ(table[10].fp, nullptr);
    EXPECT_FALSE(IsOpen(later));
}

TEST(FileLockTable, ForkChildStartsWithEveryLockClosed) {
    VLIBC_FILE_LOCK *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    int fd = Hold(table[5]);
    int fdLast = Hold(table[27], "/tmp/lock27");

    // A plain fork: only the handler registered before main can close them.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool closed = true;
        for (int i = 0; i < VLIBC_FILE_LOCK_COUNT; ++i)
            closed = closed && table[i].fp == nullptr && table[i].iState1 == 0 && table[i].iState2 == 0;
        // Exit 1 means some entry kept its file or state, 2 that a descriptor stayed open in the
        // child, and 0 that everything was closed.
        _exit(!closed ? 1 : IsOpen(fd) || IsOpen(fdLast) ? 2 : 0);
    }
    EXPECT_EQ(ExitStatusOf(pid), 0);
    // The parent keeps its own.
    EXPECT_NE(table[5].fp, nullptr);
    EXPECT_EQ(table[5].iState2, 9);
    EXPECT_TRUE(IsOpen(fd));
}

TEST(FileLockTable, ForkChildOfAThreadClosesOnlyThatThreadsLocks) {
    VLIBC_FILE_LOCK *mainTable = VLIBCFileLockTableGet();
    ASSERT_NE(mainTable, nullptr);
    int mainFd = Hold(mainTable[0]);

    int status = -1;
    // The fork is made from a second thread, and the child reports only on that thread's entry.
    // The parent then checks that its main-thread descriptor is still open.
    std::thread([&] {
        VLIBC_FILE_LOCK *table = VLIBCFileLockTableGet();
        int fd = Hold(table[1], "/tmp/lock-thread");
        pid_t pid = fork();
        if (pid == 0) _exit(table[1].fp == nullptr && !IsOpen(fd) ? 0 : 1);
        status = ExitStatusOf(pid);
        // The thread closes its own file and clears the entry before it ends.
        fclose(table[1].fp);
        table[1].fp = nullptr;
    }).join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(IsOpen(mainFd));
}

TEST(FileLockTable, EndingThreadClosesItsFiles) {
    int fd = -1;
    // Hold runs on a thread that has ended by join, so the table's thread-exit destructor is what
    // closed the descriptor.
    std::thread([&] { fd = Hold(VLIBCFileLockTableGet()[12]); }).join();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(IsOpen(fd));
}
