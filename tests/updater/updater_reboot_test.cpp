// Reboot replacement and next power-on, on the sandbox's own copies of the
// reboot commands and the simulated board controller.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <tuple>

#include "appliance_support.h"
#include "updater.h"

using namespace appliance;
namespace fs = std::filesystem;

namespace {
// The clock of this test program while it is not negative: the installed
// system's power-on time comes from the local time of day.
time_t gFakeNow = -1;
}  // namespace

// Replaces the C library's time() for the whole test program, so the updater's calls in this
// process read the fake clock too. While gFakeNow is negative, each call goes to the next
// definition after this one. Otherwise it returns gFakeNow and also stores it through pOut when
// pOut is not null.
extern "C" time_t time(time_t *pOut) noexcept {
    using Real = time_t (*)(time_t *);
    // Looked up once, on the first call. RTLD_NEXT skips this definition, so the call cannot
    // recurse into itself.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "time"));
    if (gFakeNow < 0) return real(pOut);
    if (pOut != nullptr) *pOut = gFakeNow;
    return gFakeNow;
}

namespace {

constexpr time_t kMidnight = 1699920000;  // 2023-11-14 00:00:00 UTC
// The sandbox's own poweroff script appends one "original poweroff" line here per run, so a test
// can count how often poweroff ran.
constexpr const char *kRanMarker = "/tmp/poweroff.ran";

void SetZone(const char *tz) {
    // Overwriting TZ is not enough on its own. tzset makes the local-time functions use the new
    // zone on their next call.
    setenv("TZ", tz, 1);
    tzset();
}

void SetLocalTime(int hour, int minute, int second) {
    SetZone("UTC0");
    // With zone UTC0, local time equals UTC, so the fake clock is exactly the given time of day.
    // For example, 10:58:40 gives kMidnight + 36000 + 3480 + 40 = kMidnight + 39520, and 23:58:30
    // gives kMidnight + 86310.
    gFakeNow = kMidnight + hour * 3600 + minute * 60 + second;
}

std::string Show(int hour, int minute) {
    char buf[16];
    // Zero-padded "HH:MM", the same shape as the expected requests in the cases, so 0:2 reads
    // "00:02".
    snprintf(buf, sizeof(buf), "%02d:%02d", hour, minute);
    return buf;
}

// The one power-on request the controller got: "HH:MM", after checking the
// rest of the record.
std::string PowerOnRequest() {
    // Unless the controller got exactly one request, a count is returned instead of a time. The
    // caller's EXPECT_EQ against "HH:MM" then fails and shows how many requests there were.
    auto sent = FlashJournal("bios-poweron");
    if (sent.size() != 1) return "requests: " + std::to_string(sent.size());
    std::string in = sent[0].In();
    AUTO_POWER_ON_INFO info = {};
    // Copies at most sizeof(info) bytes. A shorter record leaves the rest of info zero from its {}
    // initialisation.
    memcpy(&info, in.data(), std::min(in.size(), sizeof(info)));
    EXPECT_EQ(info.iCount, 1);
    EXPECT_EQ(info.blEnabled, 1);
    EXPECT_EQ(info.rgTime[0].ucWeekdays, 0x7f);
    // The 99 * 3 bytes after the first time slot must all be zero, so only the first slot carries
    // a time.
    std::string rest(reinterpret_cast<const char *>(&info.rgTime[1]), 99 * 3);
    EXPECT_EQ(rest, std::string(rest.size(), '\0'));
    return Show(info.rgTime[0].ucHour, info.rgTime[0].ucMinute);
}

std::vector<std::string> WaitRounds() {
    std::vector<std::string> rounds;
    // Must match the updater's log text exactly, spelling included. Only the text after it (the
    // round number, for example "5") is kept, in log order.
    const std::string marker = "Waiting for travd terminatation --- ";
    for (const auto &line : Syslog()) {
        auto at = line.message.find(marker);
        if (at != std::string::npos) rounds.push_back(line.message.substr(at + marker.size()));
    }
    return rounds;
}

// Signal 0 only checks the process. EPERM still means it exists; errno is read only when kill
// failed.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// A stand-in for the control daemon: a shell script that is a child of the
// sandbox's init (which reaps it once it ends), its pid in the pid file.
pid_t StartTravd(const std::string &script) {
    // Double fork: the middle child starts the daemon and exits at once. The daemon is then
    // orphaned to the sandbox's init, which reaps it, so it never lingers as a zombie of the test
    // and ProcessExists turns false once it ends. The pipe carries its pid back, because only the
    // middle process got it from fork.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t middle = fork();
    if (middle == 0) {
        pid_t daemon = fork();
        if (daemon == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit keeps the forked copy of the test from running
            // atexit handlers or flushing the parent's stdio buffers.
            _exit(127);
        }
        (void)!write(fds[1], &daemon, sizeof(daemon));
        _exit(0);
    }
    // With the parent's write end closed, read returns 0 instead of blocking if the middle child
    // dies without writing.
    close(fds[1]);
    pid_t daemon = -1;
    EXPECT_EQ(read(fds[0], &daemon, sizeof(daemon)), static_cast<ssize_t>(sizeof(daemon)));
    close(fds[0]);
    // Reaps the middle child, which exits right after sending the pid.
    waitpid(middle, nullptr, 0);
    // The pid file is written once the daemon runs; the updater finds the daemon through this
    // file.
    WriteFile("/var/run/travd.pid", std::to_string(daemon) + "\n");
    return daemon;
}

// A daemon that ends once the updater has logged the given wait round.
std::string EndsAfterRound(int left) {
    // Polls the syslog every 50 ms until the updater has logged round `left`, then exits. With
    // left 3, the updater logs 5, 4 and 3 and then finds the daemon gone.
    return "until grep -q 'travd terminatation --- " + std::to_string(left) +
           "' /sandbox/syslog; do sleep 0.05; done";
}

class NextPowerOn : public ::testing::Test {
protected:
    void SetUp() override { SetZone("UTC0"); }
    // Hands the real clock back, so later tests and gtest's own timing are not frozen at a fake
    // instant.
    void TearDown() override { gFakeNow = -1; }
    // Brings up the simulated flash, then empties its journal and the syslog so that checks see
    // only what the test's own calls do. InstallerEnvironmentWithoutTheDevice never calls this, so
    // it has no device.
    void Start() {
        StartFlash(FlashLayout::Appliance());
        ClearFlashJournal();
        SyslogClear();
    }
};

// ---- the reboot commands ------------------------------------------------------------

// A program of the sandbox's own in place of the host's (which are links to
// the service manager here).
void PlaceProgram(const std::string &path, const std::string &content) {
    // Removes what is there first, a link to the host's program included, before a regular 0755
    // script is written at the path.
    RemoveAll(path);
    WriteFile(path, content, 0755);
}

// Each content is distinct, so Sbin can tell which program ended up under which name.
const std::string kOriginalReboot = "#!/bin/sh\necho original reboot\n";
const std::string kOriginalPoweroff = "#!/bin/sh\necho original poweroff >> /tmp/poweroff.ran\n";
const std::string kOriginalHalt = "#!/bin/sh\necho original halt\n";
const std::string kUpdater = "#!/bin/sh\necho the new updater\n";

struct SbinState {
    std::string reboot, backup, poweroff, halt;
    // Sorted names of every /sbin entry beginning with reboot, poweroff or halt, so temporary or
    // extra names left behind also show up.
    std::vector<std::string> names;  // of every reboot, poweroff and halt file
};

// lstat so that links are not followed. The result is "<missing>" for no entry, "-> target" for
// any link (a dangling one too), and the file's content otherwise.
std::string Describe(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "<missing>";
    if (S_ISLNK(st.st_mode)) return "-> " + fs::read_symlink(path).string();
    return ReadFile(path);
}

SbinState Sbin() {
    SbinState s{Describe("/sbin/reboot"), Describe("/sbin/reboot.bak"), Describe("/sbin/poweroff"),
                Describe("/sbin/halt"), {}};
    for (const auto &e : fs::directory_iterator("/sbin")) {
        std::string name = e.path().filename().string();
        for (const char *prefix : {"reboot", "poweroff", "halt"})
            if (name.rfind(prefix, 0) == 0) s.names.push_back(name);
    }
    std::sort(s.names.begin(), s.names.end());
    return s;
}

// Sorts an expected list the same way Sbin sorts names, so the two compare equal regardless of the
// order they were written in.
std::vector<std::string> Names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// "/bin/cp" or "/bin/ln" replaced by a script that runs `action` when its
// last argument contains `target`, and the real program ("$real")
// otherwise.
void FailProgramFor(const std::string &program, const std::string &target, const std::string &action) {
    // The real program is saved only once. A later call for the same program keeps that copy,
    // rather than saving an earlier failing script as "real".
    std::string real = "/usr/local/libexec/real-" + fs::path(program).filename().string();
    if (!Exists(real)) {
        MakeDirs("/usr/local/libexec");
        fs::copy_file(program, real);
    }
    // The empty for loop leaves the last argument in $last. If it contains target, action runs;
    // unless the action exits, exec hands every argument to the real program. For example, cp …
    // /sbin/halt with target "halt" and action "exit 4" exits 4 and copies nothing.
    PlaceProgram(program, "#!/bin/sh\nreal=" + real + "\nfor last; do :; done\ncase \"$last\" in *" + target + "*) " +
                              action + " ;; esac\nexec \"$real\" \"$@\"\n");
}

// Makes the copy, then kills with SIGKILL the process that started the program, so the copy exists
// but its caller gets no exit status.
const std::string kCopyThenKillShell = "\"$real\" \"$@\"; kill -9 $PPID; exit 0";

class Reboot : public ::testing::Test {
protected:
    // Loop tests call SetUp again in each round to put /sbin back. The updater file in /tmp/patch,
    // the working directory, is the replacement reboot; removing it makes the copy fail.
    void SetUp() override {
        PlaceProgram("/sbin/reboot", kOriginalReboot);
        PlaceProgram("/sbin/poweroff", kOriginalPoweroff);
        PlaceProgram("/sbin/halt", kOriginalHalt);
        RemoveAll("/sbin/reboot.bak");
        WriteFile("/tmp/patch/updater", kUpdater, 0755);
        ASSERT_EQ(chdir("/tmp/patch"), 0);
        SyslogClear();
    }
};

}  // namespace

// ---- next power-on: the time ---------------------------------------------------------

TEST_F(NextPowerOn, InstalledSystemAsksForTwoMinutesAfterTheLocalTime) {
    Start();
    struct Case {
        int hour, minute, second;
        std::string request;
    } cases[] = {
        {10, 58, 40, "11:01"},  // 58 + 2 + 1 carries into the hour
        {10, 58, 29, "11:00"},  // second 29: no extra minute
        {10, 58, 30, "11:01"},  // second 30: one more
        {23, 58, 30, "00:01"},
        {23, 57, 10, "23:59"},
        {0, 0, 0, "00:02"},
    };
    // Two minutes are added, plus one more when the second is 30 or above. For example, 23:58:30
    // becomes 23:61, which carries and wraps to 00:01.
    for (const auto &c : cases) {
        SetLocalTime(c.hour, c.minute, c.second);
        ClearFlashJournal();
        // The journal is cleared per case, so PowerOnRequest sees only this case's single request.
        ASSERT_EQ(UPDTSetNextPowerOn(), 0);
        EXPECT_EQ(PowerOnRequest(), c.request) << Show(c.hour, c.minute) << ":" << c.second;
        // In the installed system the board clock is never read.
        EXPECT_TRUE(FlashJournal("bios-clock").empty());
    }
}

TEST_F(NextPowerOn, RequestIsLocalTimeThatTheControllerGetsInUtc) {
    Start();
    SetLocalTime(23, 30, 10);
    // The expected 23:32 is two minutes after the UTC time of day, not after the 07:30 of this
    // zone.
    SetZone("XST-8");  // the same instant is 07:30:10 here
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    EXPECT_EQ(PowerOnRequest(), "23:32");
}

TEST_F(NextPowerOn, InstallerEnvironmentAsksForOneMinuteAfterTheBoardClock) {
    SetInstallerEnvironment(true);
    Start();
    struct Case {
        int hour, minute, second;
        std::string request;
    } cases[] = {
        {23, 59, 10, "00:00"},  // 59 + 1 carries, hour 24 wraps to 0
        {10, 20, 29, "10:21"},
        {10, 20, 30, "10:22"},
        {23, 58, 30, "00:00"},
        {12, 0, 0, "12:01"},
    };
    for (const auto &c : cases) {
        SetBoardClock(c.second, c.minute, c.hour, {9, 9, 9, 9});
        ClearFlashJournal();
        ASSERT_EQ(UPDTSetNextPowerOn(), 0);
        EXPECT_EQ(PowerOnRequest(), c.request) << Show(c.hour, c.minute) << ":" << c.second;
        // Exactly one clock read per request, and every open of the device is matched by a close.
        EXPECT_EQ(FlashJournal("bios-clock").size(), 1u);
        EXPECT_EQ(FlashJournal("open").size(), FlashJournal("close").size());
    }
}

TEST_F(NextPowerOn, BoardClockOutOfRangeIsNotUsed) {
    SetInstallerEnvironment(true);
    Start();
    // Each tuple puts one field just past its range (second 60, minute 60, hour 24), or all of
    // them at 255. Every one must fail and be logged, and across all four no request may be sent.
    for (auto [second, minute, hour] : {std::tuple{60, 0, 0}, std::tuple{0, 60, 0}, std::tuple{0, 0, 24},
                                        std::tuple{255, 255, 255}}) {
        SetBoardClock(second, minute, hour);
        SyslogClear();
        EXPECT_EQ(UPDTSetNextPowerOn(), -1);
        EXPECT_TRUE(SyslogContains("Board clock out of range"));
    }
    EXPECT_TRUE(FlashJournal("bios-poweron").empty());
}

TEST_F(NextPowerOn, ClockThatCannotBeReadSendsNoRequest) {
    SetInstallerEnvironment(true);
    Start();
    // The clock read fails with EIO. The run must fail without asking for a power-on and must not
    // leave the device open.
    SetFlashFault(FlashFault::Errno("bios-clock", 1, EIO));
    EXPECT_EQ(UPDTSetNextPowerOn(), -1);
    EXPECT_TRUE(SyslogContains("Failed to get current time."));
    EXPECT_TRUE(FlashJournal("bios-poweron").empty());
    EXPECT_EQ(FlashJournal("open").size(), FlashJournal("close").size());
}

TEST_F(NextPowerOn, InstallerEnvironmentWithoutTheDevice) {
    SetInstallerEnvironment(true);
    // Start was never called, so there is no simulated device to open.
    EXPECT_EQ(UPDTSetNextPowerOn(), -1);
    EXPECT_TRUE(SyslogContains("Failed to get device."));
}

TEST_F(NextPowerOn, RefusedRequestIsAFailure) {
    Start();
    // The controller refuses the request with EINVAL, and the updater must report -1 and log the
    // manual message.
    SetFlashFault(FlashFault::Errno("bios-poweron", 1, EINVAL));
    EXPECT_EQ(UPDTSetNextPowerOn(), -1);
    EXPECT_TRUE(SyslogContains("Failed to set next power-on. please do it manually."));
}

// ---- next power-on: the control daemon ----------------------------------------------

TEST_F(NextPowerOn, NoDaemonToWaitFor) {
    Start();
    // "true" ends at once; the loop waits until init has reaped it, so its pid names a process
    // that is gone. Each of the three pid-file states (no file, no number, a dead pid) must give
    // 0, no wait round, no kill and one request.
    pid_t gone = StartTravd("true");
    while (ProcessExists(gone)) usleep(10000);
    ASSERT_FALSE(ProcessExists(gone));
    for (const char *pidFile : {"<none>", "not a number\n", "<gone>"}) {
        if (std::string(pidFile) == "<none>") RemoveAll("/var/run/travd.pid");
        else if (std::string(pidFile) != "<gone>") WriteFile("/var/run/travd.pid", pidFile);
        else WriteFile("/var/run/travd.pid", std::to_string(gone) + "\n");
        SyslogClear();
        ClearFlashJournal();
        EXPECT_EQ(UPDTSetNextPowerOn(), 0) << pidFile;
        EXPECT_TRUE(WaitRounds().empty()) << pidFile;
        EXPECT_FALSE(SyslogContains("SIGKILL"));
        EXPECT_EQ(FlashJournal("bios-poweron").size(), 1u);
    }
}

TEST_F(NextPowerOn, DaemonThatEndsWhileWaitedFor) {
    Start();
    pid_t daemon = StartTravd(EndsAfterRound(3));
    EXPECT_EQ(UPDTSetNextPowerOn(), 0);
    // The daemon ends after round 3, so the updater stops counting there and sends no signal.
    EXPECT_EQ(WaitRounds(), (std::vector<std::string>{"5", "4", "3"}));
    EXPECT_FALSE(SyslogContains("Send SIGKILL to Travd"));
    EXPECT_FALSE(ProcessExists(daemon));
    EXPECT_EQ(FlashJournal("bios-poweron").size(), 1u);
}

TEST_F(NextPowerOn, DaemonThatDoesNotEndIsKilled) {
    Start();
    // exec makes the daemon's pid the sleep itself, so the SIGKILL after round 1 reaches the
    // process that is waited for.
    pid_t daemon = StartTravd("exec sleep 1000");
    EXPECT_EQ(UPDTSetNextPowerOn(), 0);
    EXPECT_EQ(WaitRounds(), (std::vector<std::string>{"5", "4", "3", "2", "1"}));
    EXPECT_TRUE(SyslogContains("Send SIGKILL to Travd"));
    EXPECT_FALSE(ProcessExists(daemon));
    EXPECT_EQ(FlashJournal("bios-poweron").size(), 1u);
}

TEST_F(NextPowerOn, DaemonThatEndsInTheLastSecondIsNotSignalled) {
    Start();
    // The daemon ends just after round 1 is logged, before the updater checks again. All five
    // rounds appear, but no signal is sent.
    pid_t daemon = StartTravd(EndsAfterRound(1));
    EXPECT_EQ(UPDTSetNextPowerOn(), 0);
    EXPECT_EQ(WaitRounds(), (std::vector<std::string>{"5", "4", "3", "2", "1"}));
    EXPECT_FALSE(SyslogContains("SIGKILL"));
    EXPECT_FALSE(ProcessExists(daemon));
}

// ---- replacement and restore -------------------------------------------------------------

TEST_F(Reboot, ReplaceAndRestoreInBothEnvironments) {
    for (bool installer : {false, true}) {
        SetUp();
        SetInstallerEnvironment(installer);
        ASSERT_EQ(UPDTReplaceReboot(), 0) << installer;
        SbinState replaced = Sbin();
        EXPECT_EQ(replaced.reboot, kUpdater);
        EXPECT_EQ(replaced.backup, kOriginalReboot);
        // The installer environment leaves poweroff and halt alone. The installed system replaces
        // both with copies of the original reboot, and after the restore they become links to
        // /sbin/reboot.
        if (installer) {
            EXPECT_EQ(replaced.poweroff, kOriginalPoweroff);
            EXPECT_EQ(replaced.halt, kOriginalHalt);
        } else {
            EXPECT_EQ(replaced.poweroff, kOriginalReboot);
            EXPECT_EQ(replaced.halt, kOriginalReboot);
        }
        // Only the backup is added; no temporary name is left in /sbin.
        EXPECT_EQ(replaced.names, Names({"halt", "poweroff", "reboot", "reboot.bak"}));
        struct stat st;
        ASSERT_EQ(stat("/sbin/reboot", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);

        ASSERT_EQ(UPDTRestoreReboot(), 0) << installer;
        SbinState restored = Sbin();
        EXPECT_EQ(restored.reboot, kOriginalReboot);
        EXPECT_EQ(restored.backup, "<missing>");
        if (installer) {
            EXPECT_EQ(restored.poweroff, kOriginalPoweroff);
            EXPECT_EQ(restored.halt, kOriginalHalt);
        } else {
            EXPECT_EQ(restored.poweroff, "-> /sbin/reboot");
            EXPECT_EQ(restored.halt, "-> /sbin/reboot");
        }
        EXPECT_EQ(restored.names, Names({"halt", "poweroff", "reboot"}));
    }
}

TEST_F(Reboot, ExistingBackupIsNeverOverwritten) {
    WriteFile("/sbin/reboot.bak", "the first original\n", 0755);
    SbinState before = Sbin();
    // An existing backup stops the run with -1 before anything in /sbin changes, and its content
    // survives.
    EXPECT_EQ(UPDTReplaceReboot(), -1);
    EXPECT_TRUE(SyslogContains("backup file already exists."));
    SbinState after = Sbin();
    EXPECT_EQ(after.reboot, before.reboot);
    EXPECT_EQ(after.backup, "the first original\n");
    EXPECT_EQ(after.poweroff, before.poweroff);
    EXPECT_EQ(after.halt, before.halt);
    EXPECT_EQ(after.names, before.names);
}

TEST_F(Reboot, FailingCopyLeavesEverythingAsItWas) {
    struct Case {
        bool installer;
        std::string target;   // the copy that fails
        std::string action;   // how it fails
        int result;
        std::string message;
    } cases[] = {
        {false, "poweroff", "exit 3", 3, "failed to create new poweroff."},
        {false, "halt", "exit 4", 4, "failed to create new halt."},
        {false, "reboot", "exit 5", 5, "failed to create new reboot."},
        {true, "reboot", "exit 6", 6, "failed to create new reboot."},
        // The copy is made, but the shell that runs it is killed: there is
        // no exit status at all.
        {false, "halt", kCopyThenKillShell, -1, "failed to create new halt."},
        {true, "reboot", kCopyThenKillShell, -1, "failed to create new reboot."},
    };
    // A failing copy returns cp's own status, or -1 when the process that started cp is killed. In
    // every case reboot stays the original, no backup remains, and poweroff, halt and the names
    // are unchanged.
    for (const auto &c : cases) {
        SetUp();
        SetInstallerEnvironment(c.installer);
        FailProgramFor("/bin/cp", c.target, c.action);
        SbinState before = Sbin();
        EXPECT_EQ(UPDTReplaceReboot(), c.result) << c.target << " " << c.action;
        EXPECT_TRUE(SyslogContains(c.message)) << c.message;
        SbinState after = Sbin();
        EXPECT_EQ(after.reboot, kOriginalReboot);
        EXPECT_EQ(after.backup, "<missing>");
        EXPECT_EQ(after.poweroff, before.poweroff);
        EXPECT_EQ(after.halt, before.halt);
        EXPECT_EQ(after.names, before.names) << c.target << " " << c.action;
    }
}

TEST_F(Reboot, MissingUpdaterIsTheCopysExitStatus) {
    RemoveAll("/tmp/patch/updater");
    SbinState before = Sbin();
    EXPECT_EQ(UPDTReplaceReboot(), 1);  // cp's status for a missing source
    EXPECT_TRUE(SyslogContains("failed to create new reboot."));
    SbinState after = Sbin();
    EXPECT_EQ(after.reboot, before.reboot);
    EXPECT_EQ(after.poweroff, before.poweroff);
    EXPECT_EQ(after.names, before.names);
}

TEST_F(Reboot, MissingProgramsAreFailures) {
    // Without halt, the run fails and puts poweroff back.
    RemoveAll("/sbin/halt");
    SbinState before = Sbin();
    EXPECT_EQ(UPDTReplaceReboot(), -1);
    EXPECT_TRUE(SyslogContains("failed to remove original halt."));
    SbinState after = Sbin();
    EXPECT_EQ(after.poweroff, kOriginalPoweroff);  // put back
    EXPECT_EQ(after.reboot, kOriginalReboot);
    EXPECT_EQ(after.names, before.names);

    // With reboot removed as well, the backup step fails, and only poweroff remains.
    RemoveAll("/sbin/reboot");
    SyslogClear();
    EXPECT_EQ(UPDTReplaceReboot(), -1);
    EXPECT_TRUE(SyslogContains("failed to backup reboot binary."));
    EXPECT_EQ(Sbin().names, Names({"poweroff"}));
}

TEST_F(Reboot, RestoreWithoutBackupTouchesNothing) {
    PlaceProgram("/sbin/reboot", kUpdater);
    // No backup at all, and a backup that is a link to nothing.
    for (bool dangling : {false, true}) {
        if (dangling) {
            ASSERT_EQ(symlink("/sbin/reboot.gone", "/sbin/reboot.bak"), 0);
        }
        SyslogClear();
        SbinState before = Sbin();
        EXPECT_EQ(UPDTRestoreReboot(), -1) << dangling;
        EXPECT_TRUE(SyslogContains("backup file does not exist.")) << dangling;
        SbinState after = Sbin();
        EXPECT_EQ(after.reboot, kUpdater);
        EXPECT_EQ(after.backup, before.backup);
        EXPECT_EQ(after.poweroff, before.poweroff);
        EXPECT_EQ(after.halt, before.halt);
        EXPECT_EQ(after.names, before.names);
    }
}

TEST_F(Reboot, FailingLinkLeavesTheReplacedProgramInPlace) {
    ASSERT_EQ(UPDTReplaceReboot(), 0);
    FailProgramFor("/bin/ln", "halt", "exit 3");
    // ln's status 3 is returned. Reboot is already the original again and poweroff is linked, but
    // halt stays the copy of the original reboot instead of disappearing.
    EXPECT_EQ(UPDTRestoreReboot(), 3);
    EXPECT_TRUE(SyslogContains("failed to restore halt."));
    SbinState s = Sbin();
    EXPECT_EQ(s.reboot, kOriginalReboot);
    EXPECT_EQ(s.poweroff, "-> /sbin/reboot");
    EXPECT_EQ(s.halt, kOriginalReboot);  // still a program, never missing
    EXPECT_EQ(s.names, Names({"halt", "poweroff", "reboot"}));

    FailProgramFor("/bin/ln", "poweroff", kCopyThenKillShell);
    // A fresh backup lets the restore run again. This time the process that started ln for
    // poweroff is killed, which gives -1, and the /sbin names stay the same.
    WriteFile("/sbin/reboot.bak", kOriginalReboot, 0755);
    SyslogClear();
    EXPECT_EQ(UPDTRestoreReboot(), -1);
    EXPECT_TRUE(SyslogContains("failed to restore poweroff."));
    EXPECT_EQ(Sbin().names, Names({"halt", "poweroff", "reboot"}));
}

// ---- the handler ------------------------------------------------------------------------

TEST_F(Reboot, HandlerActsOnlyForTheNameReboot) {
    StartFlash(FlashLayout::Appliance());
    // Only a last path component exactly equal to "reboot" acts. A trailing slash, a different
    // case, an empty name or "reboot.bak" each return 1, touch no flash and do not run poweroff.
    for (const char *name : {"/sbin/halt", "rebooter", "xreboot", "reboot/", "", "/usr/sbin/Reboot", "reboot.bak"}) {
        ClearFlashJournal();
        EXPECT_EQ(UPDTRebootHandler(name), 1) << name;
        EXPECT_TRUE(FlashJournal().empty()) << name;
    }
    EXPECT_FALSE(Exists(kRanMarker));

    int runs = 0;
    // Each accepted name sends one power-on request and runs poweroff once more. After the k-th
    // name, the marker holds k lines.
    for (const char *name : {"reboot", "/sbin/reboot", "./reboot", "/tmp/x/reboot"}) {
        ClearFlashJournal();
        EXPECT_EQ(UPDTRebootHandler(name), 0) << name;
        EXPECT_EQ(FlashJournal("bios-poweron").size(), 1u) << name;
        ++runs;
        std::string expected;
        for (int i = 0; i < runs; ++i) expected += "original poweroff\n";
        EXPECT_EQ(ReadFileIfExists(kRanMarker).value_or(""), expected) << name;
    }
}

TEST_F(Reboot, HandlerDoesNotPowerOffWithoutAPowerOnToCome) {
    StartFlash(FlashLayout::Appliance());
    // When the power-on request fails, poweroff must not run. A null name also fails, and is
    // logged as an invalid parameter.
    SetFlashFault(FlashFault::Errno("bios-poweron", 1, EIO));
    EXPECT_EQ(UPDTRebootHandler("/sbin/reboot"), -1);
    EXPECT_FALSE(Exists(kRanMarker));
    EXPECT_EQ(UPDTRebootHandler(nullptr), -1);
    EXPECT_TRUE(SyslogContains("Invalid parameter."));
    EXPECT_FALSE(Exists(kRanMarker));
}
