// Whole runs of the updater on the sample eMMC board with another user (uid
// 1000) acting where the appliance lets users act: on a volume whose top
// directory they may write (with and without the sticky bit), in or above
// the patch directory, and at the names of the run's backups ("zorvb@ckup",
// "b@ckup") and staged files. The user renames what they may, and plants
// links to a directory of their own that holds boot files and images of
// theirs: before a run, and during a run from a program that the run starts
// (at a fixed point, so no race decides the outcome). A run works only in
// places that root alone controls, and refuses any other before it changes
// anything; on a sticky volume what the user leaves at a name the run takes
// is set aside whole. Each case checks the box byte for byte, and that
// nothing of the user's is used, emptied, removed, or changed in owner or
// mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sample_run.h"
#include "sample_update.h"
#include "staged_files.h"
#include "update_run_fixture.h"
#include "other_user.h"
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
    // The first copy of a patch file into the migration copy runs `command`
    // as the other user first.
    void FirstMigrationCopyRuns(const std::string &command) {
        const std::string realCp = InstallStandIn("/usr/bin/cp", "#!/bin/sh\nexit 1\n");
        InstallStandIn("/usr/bin/cp", "#!/bin/sh\nfor a; do dest=$a; done\n"
                                      "case \"$dest\" in /tmpRoot/.zorv/*)\n"
                                      "  if mkdir /tmp/cp-started 2>/dev/null; then\n" +
                                          AsOtherUser(command) + "  fi;;\nesac\nexec " + realCp + " \"$@\"\n");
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
    static void ExpectRefused(const RunResult &r) {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(ReadProgress(), "A:-3:      ");
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = 3)");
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

// The other user's own patch directory, with their kernel and tarball, to
// put in the place of root's.
const std::string kTheirPatch = kMine + "/patch";

void MakeTheirPatch() {
    for (const char *name : {"zImage", "rd.bin", "hda1.tgz", "VERSION", "checksum.zorv"})
        WriteFile(kTheirPatch + "/" + name, std::string("the other user's ") + name + "\n");
    for (const auto &e : std::filesystem::recursive_directory_iterator(kMine))
        ASSERT_EQ(lchown(e.path().c_str(), kOtherUser, kOtherUser), 0);
}

// The other user moves the patch directory `patch` away and puts their own
// at its path.
std::string SwapThePatchDirectory(const std::string &patch) {
    return "mv " + patch + " " + patch + ".moved && mv " + kTheirPatch + " " + patch;
}

}  // namespace

// As the flash backup's first dd starts, or as the migration copy's first
// cp does, the other user tries to swap the patch directory for their own.
// Where the volume's top lets them, without the sticky bit, the run has
// refused the volume (3) before anything changed; with the sticky bit they
// cannot, and the run writes and stages the patch it checked.
TEST_P(OpenVolume, APatchDirectorySwappedDuringTheRunIsRefusedOrCannotBe) {
    for (const bool atTheCopy : {false, true}) {
        SCOPED_TRACE(atTheCopy ? "at the migration copy" : "at the flash backup");
        MakeTheirPatch();
        mine_ = Contents(kMine);
        const Box before = Snapshot();
        if (atTheCopy)
            FirstMigrationCopyRuns(SwapThePatchDirectory(Patch()));
        else
            FirstDdRuns(SwapThePatchDirectory(Patch()));
        RunResult r = Run();
        InstallStandIn("/usr/bin/dd", "#!/bin/sh\nexec /usr/libexec/ovx-sandbox/dd \"$@\"\n");
        InstallStandIn("/usr/bin/cp", "#!/bin/sh\nexec /usr/libexec/ovx-sandbox/cp \"$@\"\n");
        if (!Sticky()) {
            ExpectRefused(r);
            EXPECT_TRUE(SyslogContains("may be written by other users, without the sticky bit"));
            EXPECT_FALSE(Exists("/tmp/dd-started") || Exists("/tmp/cp-started"));
            ExpectBox(Snapshot(), before);
            ExpectMineUntouched();
            return;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Exists(atTheCopy ? "/tmp/cp-started" : "/tmp/dd-started"));
        EXPECT_FALSE(Exists(Patch() + ".moved"));
        ExpectUpdated(Snapshot(), before);
        ExpectMineUntouched();
        // The next round starts from the box this one left.
        RemoveAll("/tmp/dd-started");
        RemoveAll("/tmp/cp-started");
        sample_ = MakeSamplePatch(sample_.options);
    }
}

// While the run goes on, the other user tries to rename its boot-file
// backup away and put a link to their own directory at its name. With the
// sticky bit they cannot: the restore after the late failure reads what
// the run saved and puts back the boot files of before the run. Without it
// the volume was refused before anything changed.
TEST_P(OpenVolume, ABootFileBackupRenamedAwayDuringTheRunIsRefusedOrCannotBe) {
    const Box before = Snapshot();
    Decompression(false, SwapForALink(Volume(), "zorvb@ckup"));
    RunResult r = Run();
    if (!Sticky()) {
        ExpectRefused(r);
    } else {
        ExpectFailedLate(r);
        EXPECT_FALSE(IsLink(Volume() + "/zorvb@ckup"));
    }
    ExpectBox(Snapshot(), before);
    ExpectMineUntouched();
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenVolume, ::testing::Values(mode_t{0777}, mode_t{01777}), VolumeMode);

// The patch directory on a volume of its own whose top every user may
// write, without the sticky bit (not the run's volume, which is root's):
// the other user swaps it for theirs as the flash backup starts. The run
// entered the patch directory it checked and never looks it up by its path
// again: it writes and stages that patch, and nothing of the user's.
TEST_F(BackupDirRun, APatchDirectorySwappedAboveItIsNotFollowed) {
    MountVolume("/volume2", 64ull << 20);
    ASSERT_EQ(chmod("/volume2", 0777), 0);
    SampleOptions options = sample_.options;
    options.patchDir = "/volume2/upd@te";
    sample_ = MakeSamplePatch(options);
    MakeTheirPatch();
    const auto theirs = Contents(kTheirPatch);
    const Box before = Snapshot();
    FirstDdRuns(SwapThePatchDirectory(Patch()));
    RunResult r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectUpdated(Snapshot(), before);
    // The swap was made: the patch the run entered had its packages moved
    // off it; the other user's, now at the path, is as they made it.
    EXPECT_TRUE(Exists(Patch() + ".moved/hda1.tgz"));
    EXPECT_FALSE(Exists(Patch() + ".moved/packages"));
    EXPECT_EQ(Differing(Contents(Patch()), theirs), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(lstat(Patch().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
}

namespace {

// The patch directory as the other user may write into it: their own, or
// root's and open to every user, with or without the sticky bit.
struct PatchDir {
    std::string label;
    uid_t owner;
    mode_t mode;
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

// Whoever else may write the patch directory could change what root writes
// into the flash after the run checked it: the run is refused (3) before it
// changes anything, its message naming the directory, and the other user's
// planting as the first dd starts never comes to pass.
TEST_P(SharedPatchDir, IsRefusedBeforeAnythingChanges) {
    const Box before = Snapshot();
    const auto patch = Contents(Patch());
    FirstDdRuns(SwapForALink(Patch(), "b@ckup"));
    RunResult r = Run();
    ExpectRefused(r);
    EXPECT_FALSE(Exists("/tmp/dd-started"));
    EXPECT_NE(ReadFile("/tmp/update.message").find("The update cannot run: [" + Patch() + "] "), std::string::npos);
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(Differing(Contents(Patch()), patch), std::vector<std::string>{});
    ExpectMineUntouched();
}

INSTANTIATE_TEST_SUITE_P(Dirs, SharedPatchDir,
                         ::testing::Values(PatchDir{"TheOtherUsersOwn", kOtherUser, 0755},
                                           PatchDir{"RootsOpenToAll", 0, 0777},
                                           PatchDir{"RootsOpenToAllWithTheStickyBit", 0, 01777}),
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

// Before a run, on the sticky volume, the other user leaves an empty
// directory of their own at "zorvb@ckup", one with a file in it at
// "b@ckup", and a link to their own directory at the staged tarball's name.
// The run sets each aside whole under a fresh name, neither emptying nor
// taking over a directory nor following the link, and completes.
TEST_F(BackupDirRun, WhatAnotherUserLeftAtTheNamesTheRunTakesIsSetAsideWhole) {
    ASSERT_EQ(chmod(Volume().c_str(), 01777), 0);
    RunAsOtherUser("mkdir " + Volume() + "/zorvb@ckup && mkdir " + Volume() + "/b@ckup && echo kept > " + Volume() +
                   "/b@ckup/zImage && ln -s " + kMine + " " + Volume() + "/ZorvUpgrade.tar");
    const Box before = Snapshot();
    RunResult r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectUpdated(Snapshot(), before);
    ExpectMineUntouched();
    for (const auto &[name, contents] : std::map<std::string, std::map<std::string, std::string>>{
             {"zorvb@ckup", {}}, {"b@ckup", {{"zImage", "kept\n"}}}}) {
        SCOPED_TRACE(name);
        const auto aside = SetAsideFrom(Volume(), name);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(Contents(aside[0]), contents);
        struct stat st;
        ASSERT_EQ(lstat(aside[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUser);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    const auto link = SetAsideFrom(Volume(), "ZorvUpgrade.tar");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(std::filesystem::read_symlink(link[0]), kMine);
}

// A process of the other user's puts a link to their own directory at each
// name the run takes on the sticky volume, again as soon as the run sets
// the one there aside. However fast it is, each of the run's entries takes
// its name in one exchange: the run is never stopped, completes, and no
// link is followed.
TEST_F(BackupDirRun, LinksPlantedAgainAndAgainAtTheNamesTheRunTakesNeverStopIt) {
    ASSERT_EQ(chmod(Volume().c_str(), 01777), 0);
    std::vector<std::unique_ptr<other_user::Planter>> planters;
    for (const char *name : {"zorvb@ckup", "b@ckup", "ZorvUpgrade.tar", "checksum.zorv", "ZorvUpgradePackages"}) {
        const std::string path = Volume() + "/" + name;
        RunAsOtherUser("ln -s " + kMine + " " + path);
        planters.push_back(std::make_unique<other_user::Planter>(other_user::Entry::kFile, path));
    }
    const Box before = Snapshot();
    RunResult r = Run();
    planters.clear();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectUpdated(Snapshot(), before);
    ExpectMineUntouched();
}
