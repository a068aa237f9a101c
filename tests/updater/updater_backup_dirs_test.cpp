// Whole runs of the updater on the sample eMMC board with another user (uid
// 1000) at the names of the run's backup directories: "zorvb@ckup", and the
// names beside it where a fresh backup is built or a replaced one waits, on
// a volume that user may write into (with and without the sticky bit);
// "b@ckup" in a patch directory that user owns or may write into. The user
// renames what the run made and plants links to a directory of their own
// that holds boot files and images of theirs: before the retry of a killed
// run, and during a run from a program that the run starts (at a fixed
// point, so no race decides the outcome). A run that fails late puts back
// the box as it was, byte for byte, and nothing is written where a link
// points.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sample_run.h"
#include "sample_update.h"
#include "staged_files.h"
#include "update_run_fixture.h"
#include "updater.h"

using namespace appliance;

namespace {

using update_run::Contents;
using update_run::FisSummary;
using update_run::ReadFis;

// The names whose values differ or are only in one of a and b.
std::vector<std::string> Differing(const std::map<std::string, std::string> &a,
                                   const std::map<std::string, std::string> &b) {
    std::vector<std::string> names;
    for (const auto &[name, value] : a)
        if (!b.count(name) || b.at(name) != value) names.push_back(name);
    for (const auto &[name, value] : b)
        if (!a.count(name)) names.push_back(name);
    return names;
}

size_t FirstDifference(const std::string &a, const std::string &b) {
    return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

bool IsLink(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

constexpr uid_t kOtherUser = 1000;
// The other user's directory, where their links point.
const std::string kMine = "/volume1/mine";

// `command` as the other user, in a shell, for a stand-in that the run
// starts: what fails of it (a rename the sticky bit forbids) is left
// failed, and nothing of it goes into the stand-in's output.
std::string AsOtherUser(const std::string &command) {
    return "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups -- /bin/sh -c '" + command +
           "' >/dev/null 2>&1\n";
}

// The other user renames what stands at `name` of `dir` away and puts at
// the name a link to their own directory.
std::string SwapForALink(const std::string &dir, const std::string &name) {
    return "cd " + dir + " && mv " + name + " " + name + ".moved; ln -s " + kMine + " " + name;
}

// The box as a rollback must leave it: the chip with its FIS directory, the
// boot files and whether they verify, the staged files and whether their
// checksum line verifies, the migration copy and what the recovery check
// (-a) answers of it.
struct Box {
    std::string chip;
    FisSummary fis;
    BootFiles boot;
    int bootVerifies = -1;
    std::map<std::string, std::string> staged;
    int stagedVerifies = -1;
    std::map<std::string, std::string> copy;
    int recoveryCheck = -1;
};

class BackupDirRun : public ::testing::Test {
protected:
    SampleUpdate sample_;
    std::map<std::string, std::string> mine_;

    void SetUp() override {
        SampleOptions options;
        options.emmcBoot = true;
        sample_ = MakeSampleUpdate(options);
        realXz_ = InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
        Decompression(true);
        // Boot files and saved images of the other user's own.
        for (const char *name : {"zImage", "rd.gz", "rd.bin", "vendor", "checksum.zorv", "mtd_zImage", "mtd_RedBoot"})
            WriteFile(kMine + "/" + name, std::string("the other user's ") + name + "\n");
        for (const auto &e : std::filesystem::recursive_directory_iterator(kMine))
            ASSERT_EQ(lchown(e.path().c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chown(kMine.c_str(), kOtherUser, kOtherUser), 0);
        mine_ = Contents(kMine);
    }
    const std::string &Patch() const { return sample_.options.patchDir; }
    const std::string &Volume() const { return sample_.options.volume; }

    // The decompression runs `command` as the other user first (none when
    // empty), then works or fails; a failure rolls the run back (26).
    void Decompression(bool works, const std::string &command = "") {
        const std::string user = command.empty() ? "" : AsOtherUser(command);
        InstallStandIn("/usr/bin/xz", "#!/bin/sh\n" + user + (works ? "exec " + realXz_ + " \"$@\"\n" : "exit 1\n"));
    }
    // The first dd that the run starts runs `command` as the other user
    // first.
    void FirstDdRuns(const std::string &command) {
        const std::string realDd = InstallStandIn("/usr/bin/dd", "#!/bin/sh\nexit 1\n");
        InstallStandIn("/usr/bin/dd", "#!/bin/sh\nif mkdir /tmp/dd-started 2>/dev/null; then\n" + AsOtherUser(command) +
                                          "fi\nexec " + realDd + " \"$@\"\n");
    }
    RunResult Run() { return sample_run::Run(sample_); }
    static void RunAsOtherUser(const std::string &command) {
        RunProgram({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--", "/bin/sh", "-c",
                    command});
    }

    Box Snapshot() {
        Box b;
        b.chip = FlashChipImage();
        b.fis = ReadFis();
        b.boot = ReadBootPartition();
        MountDevice("/dev/sda4", UPDT_BOOT_MOUNT, "ext4", "ro");
        b.bootVerifies = ZORVBootVerifyPatch(UPDT_BOOT_MOUNT);
        Unmount(UPDT_BOOT_MOUNT);
        b.staged = staged_files::StagedFiles(Volume());
        b.stagedVerifies = ChecksumDirVerify(Volume().c_str());
        MountDevice("/dev/sda1", "/mnt/system", "ext4");
        if (Exists("/mnt/system/.zorv")) b.copy = staged_files::Digests("/mnt/system/.zorv");
        b.recoveryCheck = RunUpdater({"-a", "/mnt/system"}).status;
        Unmount("/mnt/system");
        return b;
    }
    static void ExpectBox(const Box &now, const Box &expected) {
        EXPECT_TRUE(now.chip == expected.chip)
            << "the flash differs from byte " << FirstDifference(now.chip, expected.chip);
        EXPECT_EQ(now.fis, expected.fis);
        EXPECT_EQ(Differing(now.boot, expected.boot), std::vector<std::string>{}) << "boot files";
        EXPECT_EQ(now.bootVerifies, expected.bootVerifies);
        EXPECT_EQ(Differing(now.staged, expected.staged), std::vector<std::string>{}) << "staged files";
        EXPECT_EQ(now.stagedVerifies, expected.stagedVerifies);
        EXPECT_EQ(Differing(now.copy, expected.copy), std::vector<std::string>{}) << "migration copy";
        EXPECT_EQ(now.recoveryCheck, expected.recoveryCheck);
    }
    // The box after a complete run of the sample from `before`: the new
    // kernel and ramdisk, each at the start of its erased partition, and
    // their entries' data lengths; the new boot files, verifying; the staged
    // system, verifying; a migration copy that the recovery check accepts.
    void ExpectUpdated(const Box &now, const Box &before) {
        Box expected = before;
        for (const auto &[name, image] : {std::pair{"zImage", sample_.newZImage},
                                          {"rd.gz", sample_.newRdBin},
                                          {"vendor", sample_.newVendor}}) {
            auto &[base, size, length] = expected.fis[name];
            ASSERT_LE(image.size(), size);
            length = static_cast<uint32_t>(image.size());
            std::string part = image;
            part.resize(size, '\xFF');
            expected.chip.replace(base - sample_.options.flash.flashBase, size, part);
        }
        // The directory's own block holds the entries compared above.
        const auto &[dirBase, dirSize, dirLength] = before.fis.at("FIS Directory");
        const size_t dir = dirBase - sample_.options.flash.flashBase;
        expected.chip.replace(dir, dirSize, now.chip.substr(dir, dirSize));
        EXPECT_TRUE(now.chip == expected.chip)
            << "the flash differs from byte " << FirstDifference(now.chip, expected.chip);
        EXPECT_EQ(now.fis, expected.fis);
        BootFiles boot = before.boot;
        boot["zImage"] = sample_.newZImage;
        boot["rd.bin"] = sample_.newRdBin;
        boot["vendor"] = sample_.newVendor;
        boot["checksum.zorv"] = now.boot.count("checksum.zorv") ? now.boot.at("checksum.zorv") : "";
        EXPECT_EQ(Differing(now.boot, boot), std::vector<std::string>{}) << "boot files";
        EXPECT_EQ(now.bootVerifies, 0);
        EXPECT_EQ(CksumOf(Volume() + "/ZorvUpgrade.tar"), sample_.tarCksum);
        EXPECT_EQ(now.stagedVerifies, 0);
        EXPECT_EQ(now.recoveryCheck, 0);
    }
    static void ExpectFailedLate(const RunResult &r) {
        EXPECT_EQ(r.status, 26) << r.err;
        EXPECT_EQ(ReadProgress(), "C:-26:      ");
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = 26)");
    }
    void ExpectMineUntouched() {
        EXPECT_EQ(Differing(Contents(kMine), mine_), std::vector<std::string>{}) << kMine;
        struct stat st;
        ASSERT_EQ(lstat(kMine.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUser);
    }

private:
    std::string realXz_;
};

// The volume's top directory, writable by every user: without the sticky
// bit the other user may rename root's entries there, with it only plant at
// free names.
class OpenVolume : public BackupDirRun, public ::testing::WithParamInterface<mode_t> {
protected:
    void SetUp() override {
        BackupDirRun::SetUp();
        ASSERT_EQ(chmod(Volume().c_str(), GetParam()), 0);
    }
    bool Sticky() const { return (GetParam() & S_ISVTX) != 0; }
};

std::string VolumeMode(const ::testing::TestParamInfo<mode_t> &info) {
    return (info.param & S_ISVTX) != 0 ? "Sticky" : "NotSticky";
}

}  // namespace

// While the run goes on, the other user renames its boot-file backup away
// and puts a link to their own directory at its name. The restore after the
// late failure reads what the run saved, in the directory it made, and puts
// back the boot files of before the run. A later run sets the link aside
// and completes.
TEST_P(OpenVolume, ABootFileBackupRenamedAwayDuringTheRunIsTheOneRestored) {
    const Box before = Snapshot();
    Decompression(false, SwapForALink(Volume(), "zorvb@ckup"));
    ExpectFailedLate(Run());
    EXPECT_EQ(IsLink(Volume() + "/zorvb@ckup"), !Sticky());
    ExpectBox(Snapshot(), before);
    ExpectMineUntouched();

    Decompression(true);
    RunResult r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectUpdated(Snapshot(), before);
    EXPECT_FALSE(IsLink(Volume() + "/zorvb@ckup"));
    ExpectMineUntouched();
}

namespace {

// After a run killed while it saved the flash (its boot files installed and
// their backup complete), the other user renames the complete backup to
// `hidden` and plants a link to it at `link`, one of the names beside the
// backup's; during the retry they swap what stands at the backup's name for
// a link to their own directory.
struct Planting {
    std::string label, hidden, link;
    mode_t volume;
    // Whether the killed run's backup is still where a run looks for one:
    // then the retry's rollback goes back to the box of before the killed
    // run, else to the box as the retry found it.
    bool stillThere;
};
void PrintTo(const Planting &p, std::ostream *os) { *os << p.label; }

class PlantedBeside : public BackupDirRun, public ::testing::WithParamInterface<Planting> {};

}  // namespace

TEST_P(PlantedBeside, ALinkBesideTheKilledRunsBackupIsNeverKeptOrFollowed) {
    const Planting &p = GetParam();
    ASSERT_EQ(chmod(Volume().c_str(), p.volume), 0);
    const Box before = Snapshot();
    FlashFault kill = FlashFault::Kill("read", 20, "updater");
    kill.device = "/dev/mtd1";
    SetFlashFault(kill);
    RunResult killed = Run();
    ClearFlashFaults();
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    ASSERT_TRUE(Exists(Volume() + "/zorvb@ckup/.complete"));
    RunAsOtherUser("cd " + Volume() + " && mv zorvb@ckup " + p.hidden + "; ln -s " + p.hidden + " " + p.link);
    ASSERT_TRUE(IsLink(Volume() + "/" + p.link));
    const Box found = Snapshot();
    ASSERT_TRUE(found.chip == before.chip);
    ASSERT_FALSE(Differing(found.boot, before.boot).empty());

    Decompression(false, SwapForALink(Volume(), "zorvb@ckup"));
    ExpectFailedLate(Run());
    ExpectBox(Snapshot(), p.stillThere ? before : found);
    ExpectMineUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Plantings, PlantedBeside,
    ::testing::Values(Planting{"LinkAtTheBuildNameNotSticky", "zorvb@ckup.old", "zorvb@ckup.new", 0777, true},
                      Planting{"LinkAtTheBuildNameSticky", "zorvb@ckup.old", "zorvb@ckup.new", 01777, true},
                      Planting{"LinkAtTheOldNameNotSticky", "zorvb@ckup.hidden", "zorvb@ckup.old", 0777, false},
                      Planting{"LinkAtTheOldNameSticky", "zorvb@ckup.hidden", "zorvb@ckup.old", 01777, true}),
    [](const ::testing::TestParamInfo<Planting> &info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(Modes, OpenVolume, ::testing::Values(mode_t{0777}, mode_t{01777}), VolumeMode);

namespace {

// The patch directory as the other user may write into it: their own, or
// root's and open to every user, with or without the sticky bit.
struct PatchDir {
    std::string label;
    uid_t owner;
    mode_t mode;
    bool renamable;  // whether the other user may rename root's entries there
};
void PrintTo(const PatchDir &p, std::ostream *os) { *os << p.label; }

class SharedPatchDir : public BackupDirRun, public ::testing::WithParamInterface<PatchDir> {
protected:
    void SetUp() override {
        BackupDirRun::SetUp();
        ASSERT_EQ(chown(Patch().c_str(), GetParam().owner, GetParam().owner), 0);
        ASSERT_EQ(chmod(Patch().c_str(), GetParam().mode), 0);
    }
};

}  // namespace

// As the first dd of the flash backup starts, the other user swaps "b@ckup"
// for a link to their own directory. The flash images go into the
// directory the run made, and the rollback after the late failure puts back
// the flash from there; nothing is written where the link points. A later
// run sets the link aside and completes.
TEST_P(SharedPatchDir, AFlashBackupSwappedForALinkAsTheFirstDdStartsIsTheOneWrittenAndRestored) {
    const Box before = Snapshot();
    FirstDdRuns(SwapForALink(Patch(), "b@ckup"));
    Decompression(false);
    ExpectFailedLate(Run());
    EXPECT_TRUE(Exists("/tmp/dd-started"));
    EXPECT_EQ(IsLink(Patch() + "/b@ckup"), GetParam().renamable);
    ExpectBox(Snapshot(), before);
    ExpectMineUntouched();

    Decompression(true);
    RunResult r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectUpdated(Snapshot(), before);
    ExpectMineUntouched();
}

INSTANTIATE_TEST_SUITE_P(Dirs, SharedPatchDir,
                         ::testing::Values(PatchDir{"TheOtherUsersOwn", kOtherUser, 0755, true},
                                           PatchDir{"RootsNotSticky", 0, 0777, true},
                                           PatchDir{"RootsSticky", 0, 01777, false}),
                         [](const ::testing::TestParamInfo<PatchDir> &info) { return info.param.label; });

namespace {

// What stands in `parent` under a name that the run set `name` aside as.
std::vector<std::string> SetAsideFrom(const std::string &parent, const std::string &name) {
    std::vector<std::string> paths;
    for (const auto &e : std::filesystem::directory_iterator(parent))
        if (e.path().filename().string().rfind(name + ".aside-", 0) == 0) paths.push_back(e.path());
    return paths;
}

}  // namespace

// Before a run, the other user leaves directories of their own, with files
// in them, at "b@ckup" of a patch directory open to every user and beside
// the boot-file backup's name on an open volume, and a link to their own
// directory at that name. The run sets each aside whole under a fresh name,
// neither emptying a directory nor following the link, and completes.
TEST_F(BackupDirRun, WhatAnotherUserLeftAtTheBackupsNamesIsSetAsideWhole) {
    ASSERT_EQ(chmod(Volume().c_str(), 0777), 0);
    ASSERT_EQ(chmod(Patch().c_str(), 0777), 0);
    const std::vector<std::pair<std::string, std::string>> dirs = {
        {Patch(), "b@ckup"}, {Volume(), "zorvb@ckup.new"}, {Volume(), "zorvb@ckup.old"}};
    std::string plant;
    for (const auto &[parent, name] : dirs)
        plant += "mkdir " + parent + "/" + name + " && echo kept > " + parent + "/" + name + "/" + name + "; ";
    RunAsOtherUser(plant + "ln -s " + kMine + " " + Volume() + "/zorvb@ckup");
    const Box before = Snapshot();

    RunResult r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectUpdated(Snapshot(), before);
    ExpectMineUntouched();
    for (const auto &[parent, name] : dirs) {
        SCOPED_TRACE(name);
        const auto aside = SetAsideFrom(parent, name);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(Contents(aside[0]), (std::map<std::string, std::string>{{name, "kept\n"}}));
        struct stat st;
        ASSERT_EQ(lstat(aside[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUser);
    }
    const auto link = SetAsideFrom(Volume(), "zorvb@ckup");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(std::filesystem::read_symlink(link[0]), kMine);
}
