// The journal of chosen system calls that RunProgram keeps for a program and
// every process it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "appliance_support.h"

using namespace appliance;

namespace {

constexpr unsigned kEverything = kJournalSyncs | kJournalRenames | kJournalRemovals | kJournalCreations | kJournalFlash;

std::vector<std::string> Lines(const RunResult &r) {
    std::vector<std::string> lines;
    for (const auto &e : r.journal) lines.push_back(e.Line());
    return lines;
}

}  // namespace

TEST(SyscallJournal, KeepsTheChosenCallsOfEveryDescendantInOrder) {
    MakeDirs("/tmp/j");
    StartFlash(FlashLayout::Appliance());
    RunOptions opt;
    opt.journal = kEverything;
    opt.cwd = "/tmp/j";
    // Relative names, rm's descriptor-relative removals, dd's output on its
    // descriptor 1, and an erase that the locked chip refuses: each is there
    // as asked for. The shell's write into "d/a" is no flash write.
    RunResult r = RunProgram(
        {"/bin/sh", "-c",
         "mkdir d && echo x > d/a && cp d/a d/b && sync d/a && sync -d d/b && sync -f d && mv d/b d/c && rm -r d && "
         "sync && dd if=/dev/zero of=/dev/mtd1 bs=512 count=1 conv=notrunc 2>/dev/null; "
         "perl -e 'open(my $f, \"+<\", \"/dev/mtd1\") or die; my $e = pack(\"LL\", 0, 65536); "
         "ioctl($f, 0x40084d02, $e)'"},
        opt);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r);
    ASSERT_EQ(lines.size(), 15u) << testing::PrintToString(lines);
    // rm takes the directory's entries in the order it reads them.
    std::sort(lines.begin() + 7, lines.begin() + 9);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "mkdir /tmp/j/d", "create /tmp/j/d/a", "create /tmp/j/d/b", "fsync /tmp/j/d/a",
                         "fdatasync /tmp/j/d/b", "syncfs /tmp/j/d", "rename /tmp/j/d/b /tmp/j/d/c",
                         "unlink /tmp/j/d/a", "unlink /tmp/j/d/c", "rmdir /tmp/j/d", "sync", "create /dev/null",
                         "create /dev/mtd1", "write /dev/mtd1", "erase /dev/mtd1"}));
    std::vector<std::string> comms;
    for (const auto &e : r.journal) comms.push_back(e.comm);
    EXPECT_EQ(comms, (std::vector<std::string>{"mkdir", "sh", "cp", "sync", "sync", "sync", "mv", "rm", "rm", "rm",
                                               "sync", "sh", "dd", "dd", "perl"}));
    EXPECT_NE(r.journal.front().pid, r.journal.back().pid);
}

TEST(SyscallJournal, OnlyTheChosenFamiliesBesideTheAnswersToSystemCall405) {
    WriteFile("/tmp/j/a", "x");
    RunOptions opt;
    opt.journal = kJournalRenames;
    opt.alloc = Sys405Answer::Errno(5);
    RunResult r = RunProgram({"/usr/bin/perl", "-e",
                              "$!=0; syscall(405, 1); print 0+$!; rename('/tmp/j/a', '/tmp/j/b') or die; "
                              "unlink('/tmp/j/b') or die; open(my $f, '>', '/tmp/j/c') or die; close($f); sync"},
                             opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5");
    EXPECT_EQ(r.sys405, std::vector<long>{1});
    EXPECT_EQ(Lines(r), std::vector<std::string>{"rename /tmp/j/a /tmp/j/b"});
}

// A process that outlives the program, whose journaled call comes after the
// program's run is over, has it made all the same, whether or not the run
// still listened then.
TEST(SyscallJournal, CallsOfADescendantThatOutlivesTheProgramStillRun) {
    WriteFile("/tmp/j/a", "x");
    RunOptions opt;
    opt.journal = kJournalRenames;
    RunResult r = RunProgram(
        {"/bin/sh", "-c", "(sleep 0.2; mv /tmp/j/a /tmp/j/b || touch /tmp/j/failed) </dev/null >/dev/null 2>&1 &"},
        opt);
    EXPECT_EQ(r.status, 0) << r.err;
    while (!Exists("/tmp/j/b") && !Exists("/tmp/j/failed")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Exists("/tmp/j/b"));
    EXPECT_FALSE(Exists("/tmp/j/failed"));
}
