// The last-error record and the one-line log appender.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appliance_support.h"
#include "vlibc.h"

using namespace appliance;

TEST(ErrorRecord, EmptyUntilTheFirstFailureThenKeptAcrossSuccesses) {
    // A fresh process: the record starts at 0, NULL, 0.
    pid_t pid = fork();
    if (pid == 0) {
        // The record holds the last error's code, source file name and line. In a child forked
        // here nothing has failed yet, so all three are still empty.
        bool fresh = VLIBCErrorGet() == 0 && VLIBCErrorGetFile() == nullptr && VLIBCErrorGetLine() == 0;
        _exit(fresh ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);

    // A null path fails with BAD_PARAMETER and records the place in error_log_set.cpp where it was
    // detected.
    ASSERT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "error_log_set.cpp");
    int line = VLIBCErrorGetLine();
    EXPECT_GT(line, 0);
    // A success leaves the record alone: the code and line of the failure above remain.
    ASSERT_EQ(VLIBCErrorLogSet("/tmp/ok.log", "fine"), 0);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCErrorGetLine(), line);
}

TEST(ErrorRecord, SetOverwritesAllThreeFields) {
    static const char kFile[] = "somewhere.cpp";
    // The file name is kept as the caller's pointer. EXPECT_EQ on two pointers compares addresses,
    // so a copy would fail here.
    VLIBCErrorSet(VLIBC_ERR_PCLOSE, kFile, 77);
    EXPECT_EQ(VLIBCErrorGet(), 0xE300);
    EXPECT_EQ(VLIBCErrorGetFile(), kFile);
    EXPECT_EQ(VLIBCErrorGetLine(), 77);
}

struct LogCase {
    const char *name;
    std::string before;  // nullopt-like: "<none>" means no file
    const char *text;
    std::string after;
};

TEST(ErrorLogSet, AppendsTheTextAsDataAndALineFeed) {
    const LogCase cases[] = {
        {"creates a missing file", "<none>", "first", "first\n"},
        {"appends at the end", "old\n", "new", "old\nnew\n"},
        {"a text ending in a line feed leaves an empty line", "", "line\n", "line\n\n"},
        {"an empty text appends an empty line", "a\n", "", "a\n\n"},
        {"percent signs are data", "", "100% %s %n", "100% %s %n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll("/tmp/t.log");
        if (c.before != "<none>") WriteFile("/tmp/t.log", c.before);
        // The text is written as given, followed by one line feed. This holds even when the text
        // already ends in a line feed or contains printf conversions.
        ASSERT_EQ(VLIBCErrorLogSet("/tmp/t.log", c.text), 0);
        EXPECT_EQ(ReadFile("/tmp/t.log"), c.after);
    }
}

TEST(ErrorLogSet, FailuresRecordTheirCode) {
    // A missing directory is not created: opening fails and the record says OPEN.
    EXPECT_EQ(VLIBCErrorLogSet("/tmp/no/such/dir/x.log", "t"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_OPEN);
    // A null text is refused before the file is opened, so no empty log appears.
    EXPECT_EQ(VLIBCErrorLogSet("/tmp/x.log", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_FALSE(Exists("/tmp/x.log"));
    // A device that refuses the data: the line never reached it.
    EXPECT_EQ(VLIBCErrorLogSet("/dev/full", "t"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_WRITE);
}
