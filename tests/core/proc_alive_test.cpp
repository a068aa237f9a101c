// VLIBCProcAlive and the pid-file reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appliance_support.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;

TEST(ProcAlive, ExistingProcessesAnyOwner) {
    EXPECT_EQ(VLIBCProcAlive(getpid()), 1);
    // Process 1 of the appliance belongs to root: an unprivileged caller is
    // refused the signal, yet the process exists.
    ChildReport r = InChild([] {
        if (setresuid(65534, 65534, 65534) != 0) return std::string("no identity");
        return std::to_string(VLIBCProcAlive(1));
    });
    EXPECT_EQ(r.text, "1");
}

TEST(ProcAlive, GoneOrNoProcessAtAll) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(VLIBCProcAlive(pid), 0);
    // Process groups, or every process, are not a process.
    EXPECT_EQ(VLIBCProcAlive(0), 0);
    EXPECT_EQ(VLIBCProcAlive(-1), 0);
    EXPECT_EQ(VLIBCProcAlive(-getpgrp()), 0);
}

TEST(ProcPidFileRead, NumberOfThePidFile) {
    struct Case {
        const char *content;  // nullptr: no file
        int pid;
    } cases[] = {
        {"1234\n", 1234}, {"42", 42},   {" 7\n", 7},     {"99 extra\n", 99},
        {"", 0},          {"\n", 0},    {"abc\n", 0},    {"x12\n", 0},
        {nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        RemoveAll("/var/run/daemon.pid");
        if (c.content) WriteFile("/var/run/daemon.pid", c.content);
        EXPECT_EQ(VLIBCProcPidFileRead("/var/run/daemon.pid"), c.pid);
    }
    EXPECT_EQ(VLIBCProcPidFileRead(nullptr), -1);
    MakeDirs("/tmp/dir.pid");
    EXPECT_EQ(VLIBCProcPidFileRead("/tmp/dir.pid"), 0);  // opens, reads nothing
}
