// Two update runs at once on the sample MTD appliance: the first is held at
// a chosen point by a program that waits for the test, and a second run
// started then must end at once with 255, logging why, and change nothing;
// the first then goes on as if alone. The checks that only read (-a, -p)
// still run meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hold_point.h"
#include "sample_run.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;
namespace fs = std::filesystem;

namespace {

using hold::kReached;
using hold::kRelease;
using hold::Release;
using hold::WaitForExit;

constexpr const char *kLockedLine = "another update is running: /run/updater.lock is locked";

// Everything a run could change, by path: type, mode, owner, size and
// content; the flash chip's bytes and the mount table. The sandbox's
// device images are left out: the kernel writes the file systems on them
// back when it pleases, and the simulated flash journals every read.
using Snapshot = std::map<std::string, std::string>;

// What is mounted inside a tree (the project's own folders, which the
// sandbox mounts at their paths and which may lie under /tmp, where the
// suite's other cases write) is not walked: the mount table covers it.
void AddTree(Snapshot &s, const std::string &root) {
    struct stat top;
    ASSERT_EQ(stat(root.c_str(), &top), 0) << root;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path();
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        if (path == "/tmp/.sandbox-devices" || path == "/run/flashsim" || st.st_dev != top.st_dev) {
            it.disable_recursion_pending();
            continue;
        }
        std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                            std::to_string(st.st_size);
        if (S_ISREG(st.st_mode)) entry += " " + std::to_string(std::hash<std::string>{}(ReadFile(path)));
        if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(path).string();
        s[path] = entry;
    }
}

Snapshot TakeSnapshot() {
    Snapshot s;
    for (const char *root : {"/volume1", "/tmp", "/run", "/var/log", "/etc.defaults"}) AddTree(s, root);
    s["flash"] = std::to_string(std::hash<std::string>{}(FlashChipImage()));
    s["mounts"] = ReadFile("/proc/mounts");
    return s;
}

// A program of the run replaced by one that, the first time it is started
// with `when` true, tells the test it was reached and waits until the test
// lets it go on; then, and every other time, it does `then`.
std::string HoldingScript(const std::string &then, const std::string &when = "true") {
    return "#!/bin/sh\nif " + when + " && mkdir /mnt/hold/taken 2>/dev/null; then\n  echo reached > " + kReached +
           "\n  read go < " + kRelease + "\nfi\n" + then + "\n";
}

// The update lock taken the way the updater takes it, a record lock of the
// whole file; the descriptor that holds it, or -1 when another process does.
int TakeRunLock() {
    int fd = open(UPDT_RUN_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The update lock held by a process of its own until it is ended: the test
// reads every file, the lock file too, and a record lock goes at the close
// of any descriptor of the file in the process that holds it.
pid_t HoldRunLock() {
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char held = TakeRunLock() >= 0 ? 'y' : 'n';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char held = 'n';
    EXPECT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    EXPECT_EQ(held, 'y');
    return holder;
}

// Where the first run is held.
struct HoldPoint {
    const char *name;
    // Installs the holding program; `sample` is the sample update.
    void (*install)(const SampleUpdate &sample);
    const char *progressAtHold;  // what the first run has shown by then
    bool backupAtHold;           // its flash backup is being made on the volume by then
    int firstStatus;             // its exit status once let go
};

void PrintTo(const HoldPoint &point, std::ostream *os) { *os << point.name; }

// Programs of the patch, listed in its checksum file so that its migration
// copy takes them too.
void HoldInPatch(const SampleUpdate &sample, const std::string &name) {
    WriteFile(sample.options.patchDir + "/" + name, HoldingScript("exit 0"), 0755);
    std::vector<std::string> listed = sample.patchFiles;
    listed.insert(listed.end(), {"hda1.tgz", "indexdb.txz", "zorvhdpack_img.txz", name});
    WriteChecksumFile(sample.options.patchDir, listed);
}

const HoldPoint kPoints[] = {
    // The analysis done, nothing of the flash asked for yet.
    {"ManufacturingTool", [](const SampleUpdate &s) { HoldInPatch(s, "updater_manutil"); }, "", false, 0},
    // In the flash stage, the driver buffer taken, before the backup.
    {"BootLoaderScript", [](const SampleUpdate &s) { HoldInPatch(s, "uboot_do_upd.sh"); }, "P:0:       ", false, 0},
    // The flash backup begun: the first partition being saved.
    {"FlashBackup",
     [](const SampleUpdate &) { InstallStandIn("/bin/dd", HoldingScript("exec /usr/libexec/ovx-sandbox/dd \"$@\"")); },
     "P:20:      ", true, 0},
    // The flash written, its backup in the patch, the tarball being staged.
    {"Decompression",
     [](const SampleUpdate &) {
         InstallStandIn("/usr/bin/xz", HoldingScript("exec /usr/libexec/ovx-sandbox/xz \"$@\""));
     },
     "C:0:        ", true, 0},
    // The same, but the decompression then fails: the first run rolls back.
    {"DecompressionThatFails",
     [](const SampleUpdate &) { InstallStandIn("/usr/bin/xz", HoldingScript("cat > /dev/null; exit 1")); },
     "C:0:        ", true, 26},
    // The rollback begun: the first partition being written back.
    {"RollBack",
     [](const SampleUpdate &) {
         InstallStandIn("/usr/bin/xz", "#!/bin/sh\ncat > /dev/null\nexit 1\n");
         InstallStandIn("/bin/dd", HoldingScript("exec /usr/libexec/ovx-sandbox/dd \"$@\"",
                                                 "case \"$2\" in of=/dev/*) true;; *) false;; esac"));
     },
     "C:0:        ", true, 26},
};

class RunLock : public ::testing::Test {
protected:
    SampleUpdate sample_;

    void SetUp() override {
        sample_ = MakeSampleUpdate();
        hold::MakeFifos();
    }
    const std::string &Patch() const { return sample_.options.patchDir; }
    std::string Staged(const std::string &name) const { return sample_.options.volume + "/" + name; }
    std::string Prefix(const std::string &device, size_t bytes) const { return ReadFile(device).substr(0, bytes); }

    // Update runs of every kind, each of which must find the lock held.
    void ExpectSecondRunsRefused() {
        const std::vector<std::vector<std::string>> runs = {{}, {"-x"}, {"-s"}, {"-g"}, {"-r", "/volume1"},
                                                            {"-v", "/volume1"}};
        Snapshot before = TakeSnapshot();
        for (const auto &args : runs) {
            SCOPED_TRACE(testing::PrintToString(args));
            SyslogClear();
            RunResult r = sample_run::Run(sample_, args);
            EXPECT_EQ(r.status, 255) << r.err;
            // Nothing of the run was begun: start-up, then the lock.
            std::vector<std::string> logged;
            for (const auto &l : Syslog()) logged.push_back(l.message.substr(l.message.find(' ') + 1));
            EXPECT_EQ(logged, (std::vector<std::string>{"Start of the updater...", kLockedLine}));
        }
        // A refused command line leaves the running update's progress alone.
        SyslogClear();
        EXPECT_EQ(sample_run::Run(sample_, {"-z"}).status, 255);
        EXPECT_TRUE(SyslogContains(kLockedLine));
        EXPECT_EQ(TakeSnapshot(), before);
    }

    // The checks that only read run as when no update holds the lock.
    struct Checks {
        int recover = -1, soft = -1;
    };
    Checks RunChecks() {
        MountDevice("/dev/sda1", "/mnt/system", "ext4");
        SyslogClear();
        Checks c;
        c.recover = RunUpdater({"-a", "/mnt/system"}).status;
        // What the copy there is worth, whatever the run got to do.
        EXPECT_EQ(c.recover, ZORVBootVerifyPatch("/mnt/system/.zorv/patch") == 0 ? 0 : 255);
        c.soft = sample_run::Run(sample_, {"-p"}).status;
        EXPECT_FALSE(SyslogContains("another update is running"));
        Unmount("/mnt/system");
        return c;
    }

    void ExpectCompleted() {
        EXPECT_EQ(ReadProgress(), "R:0:        ");
        EXPECT_EQ(LastUpdateLogLine(), "Congratulations!! The update has been completed!!");
        EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
        EXPECT_EQ(Prefix("/dev/mtd2", sample_.newRdBin.size()), sample_.newRdBin);
        EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
        EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
        EXPECT_FALSE(Exists(Staged("b@ckup")));
        MountDevice("/dev/sda1", "/mnt/system", "ext4");
        EXPECT_EQ(ChecksumDirVerify("/mnt/system/.zorv/patch"), 0);
        EXPECT_EQ(RunUpdater({"-a", "/mnt/system"}).status, 0);
        Unmount("/mnt/system");
    }

    void ExpectRolledBack(int code) {
        EXPECT_EQ(ReadProgress(), "C:-" + std::to_string(code) + ":      ");
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = " + std::to_string(code) + ")");
        EXPECT_EQ(Prefix("/dev/mtd1", sample_.oldZImage.size()), sample_.oldZImage);
        EXPECT_EQ(Prefix("/dev/mtd2", sample_.oldRdBin.size()), sample_.oldRdBin);
        for (const char *name : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "ZorvUpgradePackages"})
            EXPECT_FALSE(Exists(Staged(name))) << name;
        EXPECT_EQ(ReadFile(Patch() + "/hda1.tgz"), sample_.tgz);
        EXPECT_FALSE(Exists(Staged("b@ckup")));
    }
};

class HeldRun : public RunLock, public ::testing::WithParamInterface<HoldPoint> {};

// The first run, in a process of its own so that the test can act while it
// is held; its exit status is the process's.
pid_t StartFirstRun(const SampleUpdate &sample) {
    pid_t pid = fork();
    if (pid == 0) _exit(sample_run::Run(sample).status);
    return pid;
}

}  // namespace

TEST_P(HeldRun, SecondRunChangesNothingAndTheFirstGoesOn) {
    const HoldPoint &point = GetParam();
    Checks alone = RunChecks();
    point.install(sample_);

    pid_t first = StartFirstRun(sample_);
    ASSERT_GT(first, 0);
    bool held = !hold::WaitUntilReached(first).empty();
    if (!held) {
        WaitForExit(first);
        FAIL() << "the first run ended before " << point.name;
    }
    EXPECT_EQ(ReadProgress(), point.progressAtHold);
    // Made under a fresh name beside "b@ckup" until it is whole.
    bool backup = false;
    for (const auto &e : std::filesystem::directory_iterator(sample_.options.volume))
        backup = backup || e.path().filename().string().rfind("b@ckup", 0) == 0;
    EXPECT_EQ(backup, point.backupAtHold);
    ExpectSecondRunsRefused();
    Checks meanwhile = RunChecks();
    EXPECT_EQ(meanwhile.soft, alone.soft);
    Release();
    int status = WaitForExit(first);

    EXPECT_EQ(status, point.firstStatus);
    if (point.firstStatus == 0)
        ExpectCompleted();
    else
        ExpectRolledBack(point.firstStatus);
}

INSTANTIATE_TEST_SUITE_P(Points, HeldRun, ::testing::ValuesIn(kPoints),
                         [](const testing::TestParamInfo<HoldPoint> &info) { return std::string(info.param.name); });

TEST_F(RunLock, LockHeldBeforeTheRunStopsItAndTheCheckOfTheSystemOnDisk) {
    // Held the way the updater holds it.
    pid_t holder = HoldRunLock();
    ExpectSecondRunsRefused();
    EXPECT_FALSE(Exists("/tmp/update.progress"));
    EXPECT_FALSE(Exists("/tmp/update.message"));

    // The check of the system on disk mounts the partition where a run
    // makes its migration copy: it waits its turn too.
    SetInstallerEnvironment(true);
    SyslogClear();
    EXPECT_EQ(RunUpdater({"-d", "/volume1/upd@te"}).status, 255);
    EXPECT_TRUE(SyslogContains(kLockedLine));
    EXPECT_FALSE(SyslogContains("mount"));
    SetInstallerEnvironment(false);

    kill(holder, SIGKILL);
    WaitForExit(holder);
    RunResult r = sample_run::Run(sample_);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectCompleted();
}

TEST_F(RunLock, LockFileThatIsNotTheUpdatersOwnIsNeitherUsedNorRemoved) {
    struct Case {
        const char *name;
        void (*plant)();
        const char *logged;
    } cases[] = {
        {"link", [] { ASSERT_EQ(symlink("/tmp/lock-target", UPDT_RUN_LOCK_FILE), 0); },
         "the update lock /run/updater.lock is not the updater's own regular file"},
        {"directory", [] { MakeDirs(UPDT_RUN_LOCK_FILE); },
         "the update lock /run/updater.lock is not the updater's own regular file"},
        {"fifo", [] { ASSERT_EQ(mkfifo(UPDT_RUN_LOCK_FILE, 0666), 0); },
         "the update lock /run/updater.lock is not the updater's own regular file"},
        {"other user's file",
         [] {
             WriteFile(UPDT_RUN_LOCK_FILE, "", 0666);
             ASSERT_EQ(chown(UPDT_RUN_LOCK_FILE, 1000, 1000), 0);
         },
         "the update lock /run/updater.lock is not the updater's own regular file"},
        // Whoever may write the file may lock it and hold every update off.
        {"root's file open to all",
         [] {
             WriteFile(UPDT_RUN_LOCK_FILE, "", 0666);
             ASSERT_EQ(chmod(UPDT_RUN_LOCK_FILE, 0666), 0);
         },
         "the update lock /run/updater.lock is not the updater's own regular file"},
        {"root's file with a second name",
         [] {
             WriteFile(UPDT_RUN_LOCK_FILE, "", 0600);
             ASSERT_EQ(link(UPDT_RUN_LOCK_FILE, "/run/updater.lock.other"), 0);
         },
         "the update lock /run/updater.lock is not the updater's own regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        struct stat planted;
        ASSERT_EQ(lstat(UPDT_RUN_LOCK_FILE, &planted), 0);
        SyslogClear();
        RunResult r = sample_run::Run(sample_);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_FALSE(Exists("/tmp/update.progress"));
        EXPECT_FALSE(Exists("/tmp/lock-target"));
        struct stat after;
        ASSERT_EQ(lstat(UPDT_RUN_LOCK_FILE, &after), 0);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        RemoveAll(UPDT_RUN_LOCK_FILE);
        RemoveAll("/run/updater.lock.other");
    }
}

TEST_F(RunLock, ProgramLeftRunningByTheRunDoesNotKeepTheLock) {
    // The patch's boot-loader script leaves a process behind that lives on
    // after the run, until the test lets it end.
    const std::string script = std::string("#!/bin/sh\n(read go < ") + kRelease + ") &\nexit 0\n";
    WriteFile(Patch() + "/uboot_do_upd.sh", script, 0755);
    std::vector<std::string> listed = sample_.patchFiles;
    listed.insert(listed.end(), {"hda1.tgz", "indexdb.txz", "zorvhdpack_img.txz", "uboot_do_upd.sh"});
    WriteChecksumFile(Patch(), listed);
    RunResult r = sample_run::Run(sample_);
    EXPECT_EQ(r.status, 0) << r.err;

    int lock = TakeRunLock();
    EXPECT_GE(lock, 0);
    if (lock >= 0) close(lock);
    Release();  // the leftover process was still there to read it
}
