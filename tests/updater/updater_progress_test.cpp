// Progress line, message line and update log.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "appliance_support.h"
#include "updater.h"

using namespace appliance;

namespace {
// Seen by the flock below: called just before the lock is released.
std::function<void(int)> gOnUnlock;
}  // namespace

// Interposes the C library's flock for this test program, so a test can look
// at the file at the moment the writer lets go of its lock.
extern "C" int flock(int fd, int op) {
    using Real = int (*)(int, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "flock"));
    if ((op & LOCK_UN) && gOnUnlock) gOnUnlock(fd);
    return real(fd, op);
}

TEST(Progress, LineFormatAndCapping) {
    struct Case {
        char stage;
        int value;
        std::string file;
    } cases[] = {
        {'A', 10, "A:10:      "},
        {'P', 150, "P:100:      "},
        {'C', -26, "C:-26:      "},
        {'A', -21, "A:-21:      "},
    };
    for (const auto &c : cases) {
        RemoveAll(UPDT_PROGRESS_FILE);
        EXPECT_EQ(UPDTSetProgress(c.stage, c.value), 0);
        EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), c.file);
    }
}

TEST(Progress, RewrittenInPlaceWithoutTruncation) {
    UPDTSetProgress('P', 100);
    UPDTSetProgress('R', 0);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "R:0:        ");  // 12 characters
}

TEST(Progress, LockHeldElsewhereLeavesTheEarlierLine) {
    UPDTSetProgress('A', 10);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(UPDT_PROGRESS_FILE, O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        sleep(30);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(UPDTSetProgress('P', 50), -2);
    EXPECT_EQ(UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "x", 0), -2);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "A:10:      ");
    EXPECT_EQ(UPDTSetProgress('P', 50), 0);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "P:50:      ");
}

TEST(Progress, LineIsInTheFileBeforeTheLockIsReleased) {
    UPDTSetProgress('A', 10);
    std::string seen;
    gOnUnlock = [&](int) { seen = ReadFile(UPDT_PROGRESS_FILE); };
    UPDTSetProgress('P', 95);
    gOnUnlock = nullptr;
    EXPECT_EQ(seen, "P:95:      ");
}

TEST(Progress, WhatIsPlantedAtTheNameIsReplacedNeverFollowed) {
    // The shared /tmp: whatever another user left at the name is removed,
    // not written through, and the line goes into a new file of the run.
    const std::string victim = "/tmp/victim";
    const struct {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"link to no file", [&] { symlink(victim.c_str(), UPDT_PROGRESS_FILE); }},
        {"link to a file", [&] { WriteFile(victim, "majorversion=6\n"), symlink(victim.c_str(), UPDT_PROGRESS_FILE); }},
        {"link to a directory", [&] { MakeDirs(victim), symlink(victim.c_str(), UPDT_PROGRESS_FILE); }},
        {"FIFO", [] { mkfifo(UPDT_PROGRESS_FILE, 0666); }},
        {"second name of a file",
         [&] { WriteFile(victim, "majorversion=6\n"), link(victim.c_str(), UPDT_PROGRESS_FILE); }},
        // Its owner could rewrite the line shown, or hold the lock.
        {"another user's file",
         [] {
             WriteFile(UPDT_PROGRESS_FILE, "R:0:");
             chmod(UPDT_PROGRESS_FILE, 0666), chown(UPDT_PROGRESS_FILE, 1000, 1000);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll(UPDT_PROGRESS_FILE);
        RemoveAll(victim);
        c.plant();
        std::optional<std::string> before = ReadFileIfExists(victim);
        bool wasDir = std::filesystem::is_directory(victim);
        EXPECT_EQ(UPDTSetProgress('C', 70), 0);
        struct stat st;
        ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "C:70:      ");
        EXPECT_EQ(std::filesystem::is_directory(victim), wasDir);
        if (!wasDir) {
            EXPECT_EQ(ReadFileIfExists(victim), before);
        } else {
            EXPECT_TRUE(std::filesystem::is_empty(victim));
        }
    }
    // The run's own file is rewritten in place, as the reader expects.
    struct stat first, second;
    ASSERT_EQ(stat(UPDT_PROGRESS_FILE, &first), 0);
    EXPECT_EQ(UPDTSetProgress('R', 0), 0);
    ASSERT_EQ(stat(UPDT_PROGRESS_FILE, &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(ReadFile(UPDT_PROGRESS_FILE), "R:0:       ");
}

TEST(Progress, UnwritableFile) {
    MakeDirs(UPDT_PROGRESS_FILE);  // a directory in its place
    EXPECT_EQ(UPDTSetProgress('A', 1), -1);
}

TEST(Message, InPlaceLineIsCutAt1023Characters) {
    RemoveAll(UPDT_MESSAGE_FILE);
    EXPECT_EQ(UPDTSetMessage("extramsg", "Please reboot."), 0);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), "extramsg=\"Please reboot.\"");
    RemoveAll(UPDT_MESSAGE_FILE);
    std::string longText(2000, 'x');
    EXPECT_EQ(UPDTSetMessage("extramsg", longText.c_str()), 0);
    std::string file = ReadFile(UPDT_MESSAGE_FILE);
    EXPECT_EQ(file.size(), 1023u);
    EXPECT_EQ(file.back(), 'x');  // the closing quote is lost
}

TEST(UpdateLog, TimeStampTabAndText) {
    RemoveAll(UPDT_LOG_FILE);
    UPDTLog("Start of the update...");
    UPDTLog("");
    UPDTLog(nullptr);
    UPDTLog("100% done %s");
    std::string log = ReadFile(UPDT_LOG_FILE);
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)");
    std::smatch m;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(log.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 3u);
    for (const auto &l : lines) EXPECT_TRUE(std::regex_search(l, m, line) && m.position(0) == 0) << l;
    EXPECT_EQ(lines[0].substr(20), "Start of the update...");
    EXPECT_EQ(lines[1].size(), 20u);  // the stamp and the tab
    EXPECT_EQ(lines[2].substr(20), "100% done %s");
}
