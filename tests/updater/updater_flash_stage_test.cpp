// The flash stage through the updater program on a simulated board: the
// manufacturing tool, the skip file, the kernel call, the boot-loader
// script, the eMMC boot files on "/dev/sda4" and the MTD partitions, in the
// order of their progress lines, and the rollback of both. The runs stop in
// the flash stage, or are small (-r) or group (-g) updates, so that what the
// later stages answer does not matter here.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../core/child_report.h"
#include "boot_fixture.h"
#include "flash_fixture.h"

using namespace appliance;
using flash_test::FlashStage;
using flash_test::SamplePatch;

namespace {

const std::string kPatch = bootfix::kPatchDir;
const std::string kVendor = bootfix::Content(bootfix::NewImages(), "vendor");

// The old boot files, with a checksum file that a small update (which keeps
// it) still verifies: it lists the one file the install leaves alone.
bootfix::Files OldBootFilesVerifying() {
    bootfix::Files files = bootfix::OldBootFiles();
    WriteFile("/tmp/old-rd/rd.gz", bootfix::Content(files, "/rd.gz"));
    for (auto &[name, content] : files)
        if (name == "/checksum.zorv") content = ChecksumLine("/tmp/old-rd", "rd.gz");
    return files;
}

// Plants a link at `path` again each time it is removed, as another user's
// loop would, until it goes out of scope.
class Replanter {
public:
    Replanter(const std::string &path, const std::string &target) : path_(path), target_(target) {
        notify_ = inotify_init1(IN_CLOEXEC);
        EXPECT_GE(inotify_add_watch(notify_, std::filesystem::path(path).parent_path().c_str(),
                                    IN_DELETE | IN_MOVED_FROM),
                  0);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { Loop(); });
    }
    ~Replanter() {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        thread_.join();
        close(notify_), close(stop_[0]), close(stop_[1]);
    }

private:
    void Loop() {
        const std::string name = std::filesystem::path(path_).filename();
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd p[2] = {{notify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
            if (p[1].revents != 0) return;
            ssize_t n = read(notify_, buf, sizeof(buf));
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if (e->len > 0 && name == e->name) symlink(target_.c_str(), path_.c_str());
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    std::string path_, target_;
    int notify_ = -1, stop_[2] = {-1, -1};
    std::thread thread_;
};

class FlashRun : public FlashStage {
protected:
    void SetUp() override {
        FlashStage::SetUp();
        bootfix::WriteInstalledSystem(false);
        bootfix::WritePatchVersion();
        WritePatch(SamplePatch());
    }

    // The simulated flash of an MTD board, every progress line recorded.
    void StartBoard() {
        StartFlash(layout_);
        oldChip_ = FlashChipImage();
        RecordProgress();
        ClearFlashJournal();
    }

    // An eMMC board: its platform flag, the boot partition "/dev/sda4" with
    // the old boot files, and the patch's vendor data and checksum file. It
    // has the MTD flash too.
    void StartEmmcBoard(const bootfix::Files &bootFiles = OldBootFilesVerifying()) {
        bootfix::WriteInstalledSystem(true);
        WriteFile(kPatch + "/vendor", kVendor);
        WriteFile(kPatch + "/checksum.zorv", bootfix::PatchChecksum());
        if (!bootFiles.empty()) bootfix::MakeBootPartition(bootFiles);
        bootBefore_ = bootFiles;
        StartBoard();
    }
    // Each file of the boot partition as StartEmmcBoard made it, but `except`.
    void ExpectOldBootFiles(const std::string &except = "") {
        for (const auto &[name, content] : bootBefore_) {
            if (name == "/" + except) continue;
            EXPECT_EQ(BootFile(name.substr(1)), content) << name;
        }
    }
    bootfix::Files bootBefore_;

    RunResult Run(const std::vector<std::string> &args, RunOptions opt = {}) {
        if (opt.argv0.empty()) opt.argv0 = kPatch + "/updater";
        return RunUpdater(args, opt);
    }

    // A file of the boot partition, looked at through a mount of our own.
    static std::string BootFile(const std::string &name) {
        MountDevice("/dev/sda4", "/tmp/check", "ext4");
        std::string content = ReadFileIfExists("/tmp/check/" + name).value_or("<none>");
        Unmount("/tmp/check");
        return content;
    }
    static bool BootMounted() {
        std::string mounts = ReadFile("/proc/self/mounts");
        return mounts.find(" /tmp/bootmnt ") != std::string::npos;
    }

    // The progress lines of a run, which starts the file afresh, empty.
    static std::vector<std::string> RunsProgressLines() {
        std::vector<std::string> lines = ProgressLines();
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            EXPECT_EQ(lines.front(), "");
            lines.erase(lines.begin());
        }
        return lines;
    }

    // The progress lines up to the flash stage's last one, P 100; checks
    // that they are `head`, then the write step's own lines (rising from 60
    // to 100), then P 100.
    static void ExpectStageProgress(const std::vector<std::string> &head) {
        std::vector<std::string> lines = RunsProgressLines();
        auto last = std::find(lines.rbegin(), lines.rend(), "P:100:");
        ASSERT_NE(last, lines.rend()) << ::testing::PrintToString(lines);
        std::vector<std::string> stage(lines.begin(), last.base());
        ASSERT_GE(stage.size(), head.size() + 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(std::vector<std::string>(stage.begin(), stage.begin() + head.size()), head)
            << ::testing::PrintToString(lines);
        int previous = 60;
        for (size_t i = head.size(); i < stage.size(); ++i) {
            int value = -1;
            ASSERT_EQ(sscanf(stage[i].c_str(), "P:%d:", &value), 1) << stage[i];
            EXPECT_GE(value, previous) << stage[i];
            EXPECT_LE(value, 100) << stage[i];
            previous = value;
        }
    }

    static bool AnyLineOf(char letter) {
        for (const auto &l : ProgressLines())
            if (l[0] == letter) return true;
        return false;
    }

    // Operations that change the MTD flash.
    static size_t FlashChanges() {
        size_t n = 0;
        for (const auto &op : FlashJournal())
            if (op.device != "/dev/ttyS1" && (op.op == "erase" || op.op == "write" || op.op == "resize" || op.op == "fis"))
                ++n;
        return n;
    }
};

// EIO for the next `repeat` operations `op` on `device` (0: every later one).
void SetIoError(const std::string &op, const std::string &device, uint64_t repeat) {
    FlashFault f = FlashFault::Errno(op, 1, EIO);
    f.device = device;
    f.repeat = repeat;
    SetFlashFault(f);
}

std::vector<std::string> P(std::initializer_list<int> values) {
    std::vector<std::string> out;
    for (int v : values) out.push_back("P:" + std::to_string(v) + ":");
    return out;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST_F(FlashRun, SkipFileRunsOnlyTheManufacturingTool) {
    StartBoard();
    WriteFile(kPatch + "/noflashupdate", "");
    // The tool is given the patch directory as the updater holds it, which
    // no rename above it can swap.
    WriteFile(kPatch + "/updater_manutil",
              "#!/bin/sh\necho \"$# $(readlink \"$1\") $2 $(pwd)\" > /tmp/manutil-ran\nexit 3\n", 0755);
    RunResult r = Run({"-g"});
    EXPECT_EQ(ReadFile("/tmp/manutil-ran"), "2 /volume1/upd@te /volume1 /\n");
    EXPECT_TRUE(SyslogContains("updater_manutil exist, execute updater_manutil"));
    EXPECT_TRUE(SyslogContains("Fail to execute /volume1/upd@te/updater_manutil"));
    EXPECT_TRUE(SyslogContains("==== Skip flash update ===="));
    EXPECT_FALSE(SyslogContains("==== Start flash update ===="));
    EXPECT_EQ(r.sys405, (std::vector<long>{0}));  // no buffer asked for
    EXPECT_FALSE(AnyLineOf('P'));
    EXPECT_EQ(FlashChanges(), 0u);
}

TEST_F(FlashRun, KernelCallForTheDriverBuffer) {
    // No flash on this board: a stage that goes on stops at the FIS
    // directory with 18.
    struct Case {
        Sys405Answer alloc;
        int status;
        std::string last;
    } cases[] = {
        {Sys405Answer::Enosys(), 18, "P:-18:"},
        {Sys405Answer::Success(), 18, "P:-18:"},
        {Sys405Answer::Errno(12), 23, "A:-23:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        RemoveAll("/tmp/update.progress");
        RemoveAll("/tmp/update.message");
        SyslogClear();
        RunOptions opt;
        opt.alloc = c.alloc;
        opt.release = Sys405Answer::Success();
        RunResult r = Run({"-g"}, opt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.sys405, (std::vector<long>{1, 0}));
        EXPECT_EQ(ReadProgress(), c.last + "      ");
        EXPECT_EQ(SyslogContains("fail to malloc mtd driver buffer, error = 38"),
                  c.alloc.kind == Sys405Answer::kEnosys);
        EXPECT_EQ(SyslogContains("fail to malloc mtd driver buffer, error = 12, Cannot allocate memory"),
                  c.status == 23);
        EXPECT_EQ(ReadFileIfExists("/tmp/update.message").has_value(), c.status == 23);
    }
    EXPECT_EQ(ReadFile("/tmp/update.message"), "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
}

TEST_F(FlashRun, BootLoaderScript) {
    // Missing: only the skip is logged.
    RunResult r = Run({"-g"});
    EXPECT_EQ(r.status, 18);
    EXPECT_TRUE(SyslogContains("ZORVRedBootUpdCheckAndApply("));
    EXPECT_TRUE(SyslogContains("): Skip bootloader update, no uboot_do_upd.sh exists"));

    // Its exit status is not looked at; it runs in the patch directory.
    WriteFile(kPatch + "/uboot_do_upd.sh", "pwd > /tmp/script-ran\nexit 1\n");
    SyslogClear();
    r = Run({"-g"});
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(ReadFile("/tmp/script-ran"), kPatch + "\n");

    // A script that is no file (a FIFO would keep the shell waiting for
    // ever) cannot be run: 19.
    RemoveAll(kPatch + "/uboot_do_upd.sh");
    ASSERT_EQ(mkfifo((kPatch + "/uboot_do_upd.sh").c_str(), 0644), 0);
    SyslogClear();
    r = Run({"-g"});
    EXPECT_EQ(r.status, 19);
    EXPECT_TRUE(SyslogContains("): uboot_do_upd.sh is not a regular file"));
    EXPECT_EQ(ReadProgress(), "P:-19:      ");
    RemoveAll(kPatch + "/uboot_do_upd.sh");
    WriteFile(kPatch + "/uboot_do_upd.sh", "pwd > /tmp/script-ran\nexit 1\n");

    // Started with SIGCHLD ignored, the updater still has the shell's result.
    ASSERT_EQ(symlink(UpdaterPath().c_str(), (kPatch + "/updater").c_str()), 0);
    SyslogClear();
    RemoveAll("/tmp/script-ran");
    RunResult kept = RunProgram({"/bin/bash", "-c", "trap '' CHLD; exec /volume1/upd@te/updater -g"});
    EXPECT_EQ(kept.status, 18);
    EXPECT_TRUE(Exists("/tmp/script-ran"));
    EXPECT_FALSE(SyslogContains("Execute /bin/sh uboot_do_upd.sh Error"));

    // A shell whose result cannot be had is the one failure: 19. The run is
    // made in a child that ignores SIGCHLD itself, so the status is gone.
    SyslogClear();
    RemoveAll("/tmp/script-ran");
    ChildReport lost = InChild([] {
        snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
        gblGroupUpdate = 1;
        signal(SIGCHLD, SIG_IGN);
        UPDT_OPTIONS opt = {};
        return std::to_string(UPDTUpdateRun(&opt, (kPatch + "/updater").c_str()));
    });
    EXPECT_EQ(lost.text, "19");
    EXPECT_TRUE(Exists("/tmp/script-ran"));
    EXPECT_TRUE(SyslogContains("):Execute /bin/sh uboot_do_upd.sh Error"));
    EXPECT_TRUE(SyslogContains("fail to check if the uboot update is needed"));
    EXPECT_EQ(ReadProgress(), "P:-19:      ");
}

TEST_F(FlashRun, MtdBoardProgress) {
    StartBoard();
    Run({"-r", "/volume1"});
    EXPECT_TRUE(SyslogContains("This is junior, gszDevMtdPartition=[/dev/mtd5]"));
    EXPECT_TRUE(SyslogContains("number of partitions = [6]"));
    EXPECT_TRUE(SyslogContains("[zImage]  0xF8040000  0x00300000  0x00200000"));
    EXPECT_TRUE(SyslogContains("==== Finish flash update ===="));
    EXPECT_FALSE(SyslogContains("The Emmc exist."));
    ExpectStageProgress(Join({"A:10:"}, P({0, 10, 20, 30, 35, 40, 45, 50, 55, 60})));
}

TEST_F(FlashRun, EmmcBoardProgressAndBootFiles) {
    StartEmmcBoard();
    Run({"-r", "/volume1"});
    EXPECT_TRUE(SyslogContains("The Emmc exist."));
    EXPECT_TRUE(SyslogContains("==== Finish flash update ===="));
    ExpectStageProgress(Join({"A:10:"}, P({0, 10, 20, 30, 40, 50, 60, 70, 30, 35, 40, 45, 50, 55, 80})));
    EXPECT_FALSE(BootMounted());
    EXPECT_EQ(ReadFile("/volume1/zorvb@ckup/zImage"), bootfix::Content(bootfix::OldBootFiles(), "/zImage"));
}

TEST_F(FlashRun, EmmcBoardMountPointPlantedInTmpIsNeverFollowed) {
    // A link at "/tmp/bootmnt" would have the boot partition mounted, and
    // the boot files written, where it points.
    StartEmmcBoard();
    MakeDirs("/var/elsewhere");
    ASSERT_EQ(symlink("/var/elsewhere", "/tmp/bootmnt"), 0);
    RunResult r = Run({"-r", "/volume1"});
    EXPECT_TRUE(SyslogContains("==== Finish flash update ===="));
    EXPECT_NE(r.status, 21);
    EXPECT_TRUE(std::filesystem::is_empty("/var/elsewhere"));
    EXPECT_EQ(ReadFile("/proc/self/mounts").find(" /var/elsewhere "), std::string::npos);
    EXPECT_FALSE(std::filesystem::is_symlink("/tmp/bootmnt"));
    EXPECT_TRUE(BootFile("zImage") == ReadFile(kPatch + "/zImage"));

    // Another user's directory there is neither used nor emptied: it is set
    // aside whole, and the stage goes on in a directory of its own.
    RemoveAll("/tmp/bootmnt");
    WriteFile("/tmp/bootmnt/theirs", "kept");
    ASSERT_EQ(chown("/tmp/bootmnt", 1000, 1000), 0);
    SyslogClear();
    r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SyslogContains("[/tmp/bootmnt] is not the updater's own: set aside as [/tmp/bootmnt.aside-"));
    EXPECT_FALSE(BootMounted());
    struct stat st;
    ASSERT_EQ(lstat("/tmp/bootmnt", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    std::vector<std::string> aside;
    for (const auto &e : std::filesystem::directory_iterator("/tmp"))
        if (e.path().filename().string().rfind("bootmnt.aside-", 0) == 0 && Exists(e.path() / "theirs")) {
            ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 1000u);
            aside.push_back(ReadFile(e.path() / "theirs"));
        }
    EXPECT_EQ(aside, std::vector<std::string>{"kept"});
}

TEST_F(FlashRun, EmmcBoardMountPointPlantedAgainAndAgainIsNeverFollowed) {
    // Another user's loop plants the link again as soon as the run sets it
    // aside: mkdir -p and mount would follow the new one, and the boot
    // partition would be mounted where it points.
    StartEmmcBoard();
    MakeDirs("/var/elsewhere");
    ASSERT_EQ(symlink("/var/elsewhere", "/tmp/bootmnt"), 0);
    RunResult r;
    {
        Replanter again("/tmp/bootmnt", "/var/elsewhere");
        r = Run({"-r", "/volume1"});
    }
    EXPECT_TRUE(std::filesystem::is_empty("/var/elsewhere"));
    // However fast the link comes back, the run's own directory takes the
    // name in one exchange: the run is never stopped.
    EXPECT_FALSE(SyslogContains("is not mounted on"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(BootFile("zImage"), SamplePatch()["zImage"]);
}

TEST_F(FlashRun, EmmcBoardAlreadyMountedIsNotMountedAgain) {
    StartEmmcBoard();
    MountDevice("/dev/sda4", "/tmp/bootmnt", "ext4");
    Run({"-g"});
    EXPECT_TRUE(SyslogContains("root [/dev/sda4] is already mounted on [/tmp/bootmnt]"));
    EXPECT_FALSE(SyslogContains("Fail to mount volume"));
    EXPECT_FALSE(BootMounted());  // unmounted when the stage is done
    EXPECT_EQ(BootFile("zImage"), SamplePatch()["zImage"]);
}

TEST_F(FlashRun, EmmcGroupUpdateTakesNoBackups) {
    StartEmmcBoard();
    Run({"-g"});
    ExpectStageProgress(Join({"A:10:"}, P({0, 10, 20, 30, 40, 50, 60, 70, 80})));
    // The boot files: installed under the images' names, with the lines of
    // the patch's checksum file for the partition's names.
    EXPECT_EQ(BootFile("zImage"), SamplePatch()["zImage"]);
    EXPECT_EQ(BootFile("rd.bin"), SamplePatch()["rd.bin"]);
    EXPECT_EQ(BootFile("rd.gz"), bootfix::Content(bootfix::OldBootFiles(), "/rd.gz"));
    EXPECT_EQ(BootFile("vendor"), kVendor);
    EXPECT_FALSE(Exists("/tmp/zorvb@ckup"));
    EXPECT_FALSE(Exists("/volume1/zorvb@ckup"));
    EXPECT_FALSE(Exists(std::string("/volume1/b@ckup")));
    EXPECT_FALSE(BootMounted());
}

TEST_F(FlashRun, EmmcGroupUpdateRestoresNothingAfterAFailedInstall) {
    StartEmmcBoard();
    WriteFile(kPatch + "/checksum.zorv", ChecksumLine(kPatch, "zImage"));  // no line for rd.gz
    RunResult r = Run({"-g"});
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(ProgressLines().back(), "P:-16:");
    EXPECT_TRUE(SyslogContains("failed to install images"));
    // Nothing was saved, so nothing is put back and nothing removed: the
    // kernel copied before the failure stays, the rest is untouched.
    EXPECT_FALSE(SyslogContains("Restoring ["));
    EXPECT_EQ(BootFile("zImage"), SamplePatch()["zImage"]);
    ExpectOldBootFiles("zImage");
    EXPECT_FALSE(BootMounted());
    EXPECT_EQ(FlashChanges(), 0u);
}

TEST_F(FlashRun, EmmcVerifyFailureRestoresTheSavedFiles) {
    // The old checksum file, which a small update keeps, does not match.
    bootfix::Files files = bootfix::OldBootFiles();
    StartEmmcBoard(files);
    RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 21);
    EXPECT_TRUE(SyslogContains("failed to verify images"));
    EXPECT_EQ(ProgressLines().back(), "P:-21:");
    EXPECT_EQ(BootFile("zImage"), bootfix::Content(files, "/zImage"));
    EXPECT_EQ(BootFile("vendor"), bootfix::Content(files, "/vendor"));
    EXPECT_FALSE(BootMounted());
    EXPECT_EQ(FlashChanges(), 0u);
}

TEST_F(FlashRun, EmmcBoardWithoutItsBootPartitionWritesNothing) {
    StartEmmcBoard({});  // no "/dev/sda4"
    RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 21);
    EXPECT_EQ(ProgressLines().back(), "P:-21:");
    EXPECT_TRUE(SyslogContains("Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"));
    EXPECT_TRUE(SyslogContains("[/dev/sda4] is not mounted on [/tmp/bootmnt]"));
    EXPECT_EQ(ReadFile("/proc/self/mounts").find("/tmp/bootmnt"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty("/tmp/bootmnt"));
    EXPECT_FALSE(Exists("/volume1/zorvb@ckup"));
    EXPECT_EQ(FlashChanges(), 0u);
}

TEST_F(FlashRun, UnreadableFisDirectoryAfterTheBootFiles) {
    StartEmmcBoard();
    SetIoError("read", "/dev/mtd5", 0);
    RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(ProgressLines().back(), "P:-18:");
    EXPECT_TRUE(SyslogContains("fail to get partition info"));
    // No partition was touched, and the boot files went back beside the
    // old flash: the new ramdisk image, which had none before it, is gone.
    EXPECT_EQ(FlashChanges(), 0u);
    EXPECT_EQ(FlashChipImage(), oldChip_);
    ExpectOldBootFiles();
    EXPECT_EQ(BootFile("rd.bin"), "<none>");
    EXPECT_FALSE(BootMounted());
}

TEST_F(FlashRun, FailedWriteRollsBackBootFilesAndPartitions) {
    StartEmmcBoard();
    // Every attempt of the first partition fails at its first write.
    SetIoError("write", "/dev/mtd0", 3);
    RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(ProgressLines().back(), "P:-20:");
    // The boot files went back into the boot partition, mounted for the
    // restore and unmounted after it.
    EXPECT_EQ(BootFile("zImage"), bootfix::Content(bootfix::OldBootFiles(), "/zImage"));
    EXPECT_EQ(BootFile("vendor"), bootfix::Content(bootfix::OldBootFiles(), "/vendor"));
    EXPECT_TRUE(SyslogContains("Copying file [/volume1/zorvb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
    EXPECT_FALSE(BootMounted());
    EXPECT_TRUE(std::filesystem::is_empty("/tmp/bootmnt"));
    EXPECT_EQ(FlashChipImage(), oldChip_);
    EXPECT_FALSE(Exists(std::string("/volume1/b@ckup")));
}

TEST_F(FlashRun, RelativeArgv0IsResolvedTwice) {
    struct Case {
        std::string argv0, cwd;
        bool nested;
        int status;
    } cases[] = {
        {"./updater", kPatch, false, 18},
        {"upd@te/updater", "/volume1", false, 3},  // the second time from inside the patch directory
        // A directory of that name inside it is another directory: not the
        // one the run entered and checked.
        {"upd@te/updater", "/volume1", true, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0 + (c.nested ? " nested" : ""));
        if (c.nested) MakeDirs(kPatch + "/upd@te");
        SyslogClear();
        RemoveAll("/tmp/update.progress");
        RunOptions opt;
        opt.argv0 = c.argv0;
        opt.cwd = c.cwd;
        RunResult r = Run({"-g"}, opt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(SyslogContains("fail to chdir") || SyslogContains("is not the patch directory the run entered"),
                  c.status == 3);
        if (c.status == 3) {
            EXPECT_EQ(ReadProgress(), "A:-3:      ");
        }
    }
}

TEST_F(FlashRun, SecondEntryReplacesTheSavedDirectory) {
    MakeDirs("/volume1/start");
    WriteFile(kPatch + "/uboot_do_upd.sh", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > /tmp/fds\n");
    RunOptions opt;
    opt.cwd = "/volume1/start";
    Run({"-g"}, opt);
    std::string fds = ReadFile("/tmp/fds");
    EXPECT_EQ(fds.find("/volume1/start\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find(kPatch + "\n"), std::string::npos) << fds;
}

// Boards with separate boot partitions: switched off on every board served
// here, so only reachable by calling the stage with the answer changed.
class BootPartitionBranch : public FlashRun {
protected:
    UPDT_RUN_STATE run_ = {};
    UPDT_OPTIONS opt_ = {};

    void SetUp() override {
        FlashRun::SetUp();
        for (const auto &[name, content] : bootfix::NewImages()) WriteFile(kPatch + "/" + name, content);
        WriteFile(kPatch + "/checksum.zorv", bootfix::PatchChecksum());
        MakeBlockDevice("/dev/zorvboot2", 16ull << 20);
        FormatExt2("/dev/zorvboot2", bootfix::OldBootFiles());
        StartBoard();
        ASSERT_EQ(chdir(kPatch.c_str()), 0);
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatch.c_str());
        snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
        gblBootPartitionsExist = 1;
        run_.iSavedDirFd = -1;
        run_.chStage = 'A';
    }
    void TearDown() override {
        if (run_.iSavedDirFd >= 0) close(run_.iSavedDirFd);
        gblBootPartitionsExist = 0;
    }
    int Stage() { return UPDTFlashUpdate(&run_, &opt_, (kPatch + "/updater").c_str()); }
    static std::string Boot2File(const std::string &name) {
        MountDevice("/dev/zorvboot2", "/tmp/check", "ext2");
        std::string content = ReadFileIfExists("/tmp/check/" + name).value_or("<none>");
        Unmount("/tmp/check");
        return content;
    }
    static int SemValue() { return semctl(semget(ZORV_BOOT_SEM_KEY, 1, 0), 0, GETVAL); }
};

TEST_F(BootPartitionBranch, InstallsAndVerifiesUnderTheLock) {
    EXPECT_EQ(Stage(), 0);
    EXPECT_EQ(run_.iError, 0);
    EXPECT_EQ(gPartPatchCount, 3);
    EXPECT_TRUE(SyslogContains("The ZorvBoot partitions exist."));
    EXPECT_EQ(ProgressLines(), Join({"A:10:"}, P({0, 10, 30, 40, 60, 70, 80, 100})));
    EXPECT_EQ(Boot2File("zImage"), bootfix::Content(bootfix::NewImages(), "zImage"));
    EXPECT_EQ(Boot2File("rd.bin"), bootfix::Content(bootfix::NewImages(), "rd.bin"));
    EXPECT_EQ(ReadFile("/volume1/zorvb@ckup/zImage"), bootfix::Content(bootfix::OldBootFiles(), "/zImage"));
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(FlashChanges(), 0u);  // no MTD stage
}

TEST_F(BootPartitionBranch, FiveFailedVerificationsAreLeftForTheRollback) {
    WriteFile(kPatch + "/zImage", "not what the checksum file says");
    EXPECT_EQ(Stage(), 0);
    EXPECT_EQ(run_.iError, 21);
    EXPECT_EQ(run_.chStage, 'P');
    EXPECT_TRUE(SyslogContains("failed to verify images, retry 4"));
    EXPECT_FALSE(SyslogContains("failed to verify images, retry 5"));
    EXPECT_EQ(ProgressLines().back(), "P:100:");
    EXPECT_EQ(SemValue(), 1);
}
