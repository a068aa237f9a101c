// Whole update runs of the updater program on the sample MTD appliance that
// are killed, or meet a failing disk, while they move what they stage: no
// later run takes a part of a moved source for the whole, and a name the
// run could not clear stays the earlier run's.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fault_env.h"
#include "flash_sim.h"
#include "held_record.h"
#include "other_user.h"
#include "sample_run.h"
#include "sample_update.h"
#include "staged_files.h"
#include "unlink_fault.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"

using namespace appliance;

using staged_files::Digests;
using staged_files::StagedFiles;

namespace {

const std::string kVolume2 = "/volume2";

RunResult RunOn(const SampleUpdate &sample, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}) {
    RunOptions opt;
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    return sample_run::Run(sample, args, Sys405Answer::Success(), opt);
}

// The names in `dir` that a move or a removal keeps beside a name until it
// is done.
std::vector<std::string> Remains(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename();
        if (name.find(".zorvpart") != std::string::npos || name.find(".zorvdrop") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

// The migration copy on the system partition, and the exit status of the
// recovery check (-a) of it.
std::pair<std::map<std::string, std::string>, int> MigrationCopy() {
    MountDevice("/dev/sda1", "/mnt/system", "ext4");
    auto copy = std::make_pair(Digests("/mnt/system/.zorv/patch"), RunUpdater({"-a", "/mnt/system"}).status);
    Unmount("/mnt/system");
    return copy;
}

std::string Prefix(const std::string &device, size_t bytes) { return ReadFile(device).substr(0, bytes); }

void ExpectNewImages(const SampleUpdate &sample) {
    EXPECT_TRUE(Prefix("/dev/mtd1", sample.newZImage.size()) == sample.newZImage);
    EXPECT_TRUE(Prefix("/dev/mtd2", sample.newRdBin.size()) == sample.newRdBin);
}

// Too little room on the volume to decompress: the tarball is moved.
void FillVolume() {
    RunProgram({"/bin/sh", "-c",
                "head -c $(( $(stat -f -c '%a*%S' /volume1) - 20*1048576 )) /dev/zero > /volume1/filler"});
}

// Where InstallStandIn keeps this machine's rm.
const std::string kRealRm = "/usr/libexec/ovx-sandbox/rm";

// A stand-in rm: when its last argument begins with `prefix`, it removes
// the first file found under that argument (a removal cut short: none when
// `cut` is false), syncs and kills (SIGKILL) the updater that runs it; else
// the real rm.
std::string KillingRm(const std::string &prefix, bool cut) {
    return "#!/bin/sh\n"
           "for a; do last=$a; done\n"
           // A removal in a box of the updater's own names it through a descriptor.
           "last=$(readlink -f -- \"$last\" || echo \"$last\")\n"
           "case \"$last\" in\n"
           "'" + prefix + "'*)\n" +
           (cut ? "  " + kRealRm + " -f -- \"$(find \"$last\" -type f | sort | head -n 1)\"; sync\n" : "") +
           "  p=$PPID\n"
           "  while [ \"$p\" -gt 1 ]; do\n"
           "    [ \"$(cat /proc/$p/comm)\" = updater ] && kill -9 $p && exit 1\n"
           "    p=$(awk '{print $4}' /proc/$p/stat)\n"
           "  done;;\n"
           "esac\n"
           "exec " + kRealRm + " \"$@\"\n";
}
const std::string kPlainRm = "#!/bin/sh\nexec " + kRealRm + " \"$@\"\n";

}  // namespace

// Staging on another file system, the run is killed while rm removes the
// moved "packages" after its copy was whole, with one package already gone.
// The next run keeps the whole staged copy, takes nothing of the cut source
// for the whole and leaves nothing of it in the patch directory.
TEST(MovesRun, KillInTheRemovalOfAMovedSourceLeavesTheWholeCopyStaged) {
    SampleUpdate sample = MakeSampleUpdate();
    MountVolume(kVolume2, 64 << 20);
    const std::string patch = sample.options.patchDir;
    const auto packages = Digests(patch + "/packages");
    ASSERT_EQ(packages.size(), 3u);
    const std::string indexdb = CksumOf(patch + "/indexdb.txz");
    const std::string images = CksumOf(patch + "/zorvhdpack_img.txz");
    ASSERT_EQ(InstallStandIn("/usr/bin/rm", KillingRm(patch + "/packages", true)), kRealRm);
    ASSERT_EQ(RunOn(sample, {"-v", kVolume2}).status, 128 + 9);
    ASSERT_EQ(Digests(kVolume2 + "/ZorvUpgradePackages"), packages);
    // The killed run had written the new images: the whole chip, its FIS
    // directory included, is what the completed run leaves.
    ExpectNewImages(sample);
    const std::string chip = FlashChipImage();

    InstallStandIn("/usr/bin/rm", kPlainRm);
    RunResult r = RunOn(sample, {"-v", kVolume2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FlashChipImage() == chip) << "the flash differs";
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_EQ(Digests(kVolume2 + "/ZorvUpgradePackages"), packages);
    EXPECT_EQ(CksumOf(kVolume2 + "/ZorvUpgradeIndexdb.txz"), indexdb);
    EXPECT_EQ(CksumOf(kVolume2 + "/ZorvUpgradeZorvhdpackImg.txz"), images);
    EXPECT_EQ(CksumOf(kVolume2 + "/ZorvUpgrade.tar"), sample.tarCksum);
    EXPECT_EQ(ChecksumDirVerify(kVolume2.c_str()), 0);
    for (const char *moved : {"packages", "indexdb.txz", "zorvhdpack_img.txz"})
        EXPECT_FALSE(Exists(patch + "/" + moved)) << moved;
    EXPECT_EQ(Remains(patch), std::vector<std::string>{});
    EXPECT_EQ(Remains(kVolume2), std::vector<std::string>{});
    ExpectNewImages(sample);
    EXPECT_EQ(MigrationCopy().second, 0);
}

// A run killed while it removes the moved "packages" leaves them in a
// scratch directory of its own. Another user renames that directory away
// and puts at its name one of root's own with a file in it: the next run
// removes only the directory the killed run made, wherever it is listed,
// never what now stands at its name.
TEST(MovesRun, WhatStandsAtAKilledRunsScratchNameSinceIsNotRemoved) {
    SampleUpdate sample = MakeSampleUpdate();
    MountVolume(kVolume2, 64 << 20);
    const std::string patch = sample.options.patchDir;
    ASSERT_EQ(InstallStandIn("/usr/bin/rm", KillingRm(patch + "/packages", false)), kRealRm);
    ASSERT_EQ(RunOn(sample, {"-v", kVolume2}).status, 128 + 9);
    InstallStandIn("/usr/bin/rm", kPlainRm);
    const std::vector<std::string> left = Remains(patch);
    ASSERT_EQ(left.size(), 1u);
    const std::string scratch = patch + "/" + left[0];
    ASSERT_EQ(rename(scratch.c_str(), (patch + "/renamed-away").c_str()), 0);
    MakeDirs(scratch, 0700);
    WriteFile(scratch + "/precious", "root's own, not the killed run's");

    RunResult r = RunOn(sample, {"-v", kVolume2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(scratch + "/precious"), "root's own, not the killed run's");
    EXPECT_TRUE(SyslogContains(scratch + " is no remainder of a run's own: it is left"));
    ExpectNewImages(sample);
}

// A completed update, not yet booted, and a newer patch whose run is killed
// while rm removes the earlier run's "ZorvUpgradePackages" (one package of
// them already gone) to make room for its own. No part of the earlier
// packages is left at the staged name, and the next run stages the newer
// ones whole and removes what the kill left.
TEST(MovesRun, KillInTheClearingOfAnEarlierRunsPackagesLeavesNoPartOfThemStaged) {
    SampleOptions options;
    SampleUpdate first = MakeSampleUpdate(options);
    ASSERT_EQ(RunOn(first, {}).status, 0);
    const std::string staged = options.volume + "/ZorvUpgradePackages";
    WriteFile(staged + "/EARLIER.spk", "a package of the earlier update only");

    options.patchBuild = 7322;
    SampleUpdate next = MakeSamplePatch(options);
    const auto packages = Digests(options.patchDir + "/packages");
    ASSERT_EQ(InstallStandIn("/usr/bin/rm", KillingRm(staged, true)), kRealRm);
    ASSERT_EQ(RunOn(next, {}).status, 128 + 9);
    EXPECT_FALSE(Exists(staged));
    EXPECT_EQ(Digests(options.patchDir + "/packages"), packages);

    InstallStandIn("/usr/bin/rm", kPlainRm);
    RunResult r = RunOn(next, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Digests(staged), packages);
    EXPECT_EQ(CksumOf(options.volume + "/ZorvUpgrade.tar"), next.tarCksum);
    EXPECT_EQ(ChecksumDirVerify(options.volume.c_str()), 0);
    EXPECT_FALSE(Exists(options.patchDir + "/packages"));
    EXPECT_EQ(Remains(options.patchDir), std::vector<std::string>{});
    EXPECT_EQ(Remains(options.volume), std::vector<std::string>{});
    ExpectNewImages(next);
    EXPECT_EQ(MigrationCopy().second, 0);
}

namespace {

struct EarlierStaging {
    const char *name;
    bool moved;  // the earlier run moved the tarball, and so does the next
};

void PrintTo(const EarlierStaging &staging, std::ostream *os) { *os << staging.name; }

class FailedClearing : public ::testing::TestWithParam<EarlierStaging> {};

}  // namespace

// A completed update, not yet booted, and a newer patch whose run cannot
// take the earlier run's tarball off the name it stages (its rename into
// the run's scratch directory fails with EIO): the run fails with 26 and
// rolls back, and the earlier run's staging, flash and migration copy stay
// as they were.
TEST_P(FailedClearing, LeavesTheEarlierRunsTarballToIt) {
    SampleOptions options;
    SampleUpdate first = MakeSampleUpdate(options);
    if (GetParam().moved) FillVolume();
    ASSERT_EQ(RunOn(first, {}).status, 0);
    const std::string tarball = options.volume + (GetParam().moved ? "/ZorvUpgrade.tar.gz" : "/ZorvUpgrade.tar");
    ASSERT_TRUE(Exists(tarball));
    ASSERT_EQ(ChecksumDirVerify(options.volume.c_str()), 0);
    const auto staged = StagedFiles(options.volume);
    const std::string chip = FlashChipImage();
    const auto copy = MigrationCopy();
    ASSERT_EQ(copy.second, 0);

    options.patchBuild = 7322;
    SampleUpdate next = MakeSamplePatch(options);
    RunResult r = RunOn(next, {}, FaultEnv(Fault(Fault::kRename).Path(tarball).Error(EIO)));
    EXPECT_EQ(r.status, 26) << r.err;
    EXPECT_EQ(ReadProgress(), "C:-26:      ");
    EXPECT_TRUE(SyslogContains("fail to keep " + tarball + " aside in "));
    EXPECT_TRUE(StagedFiles(options.volume) == staged);
    EXPECT_EQ(ChecksumDirVerify(options.volume.c_str()), 0);
    EXPECT_TRUE(FlashChipImage() == chip);
    EXPECT_EQ(MigrationCopy(), copy);
    // The newer patch stays whole for the next run.
    EXPECT_TRUE(ReadFile(options.patchDir + "/hda1.tgz") == next.tgz);
    EXPECT_EQ(Digests(options.patchDir + "/packages").size(), next.packages.size());
}

INSTANTIATE_TEST_SUITE_P(EarlierTarball, FailedClearing,
                         ::testing::Values(EarlierStaging{"decompressed", false}, EarlierStaging{"moved", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A completed update, not yet booted, and a newer patch that brings no
// tarball, whose run cannot clear the earlier run's "ZorvUpgradeIndexdb.txz"
// (one unlink of it fails with EIO), so that its own index stays in the
// patch directory, and whose record of backups then cannot be ended, so that
// the run, which staged no system, fails (26) at its very end and rolls
// back. The earlier run's data file, which this run never replaced, is not
// taken for the run's own: it stays.
TEST(MovesRun, AFailedClearingOfADataFileLeavesItToTheEarlierRun) {
    SampleOptions options;
    SampleUpdate first = MakeSampleUpdate(options);
    ASSERT_EQ(RunOn(first, {}).status, 0);
    const std::string indexdb = options.volume + "/ZorvUpgradeIndexdb.txz";
    ASSERT_TRUE(Exists(indexdb));
    WriteFile(indexdb, "the earlier update's index");
    const std::string chip = FlashChipImage();
    const auto copy = MigrationCopy();
    ASSERT_EQ(copy.second, 0);

    options.patchBuild = 7322;
    SampleUpdate next = MakeSamplePatch(options);
    RemoveAll(options.patchDir + "/hda1.tgz");
    update_run::DropChecksumLine(options.patchDir, "hda1.tgz");
    const std::string ours = CksumOf(options.patchDir + "/indexdb.txz");
    std::vector<std::string> env = UnlinkFaultEnv(indexdb);
    for (const std::string &e : RecordThatCannotBeEndedEnv()) env.push_back(e);
    RunResult r = RunOn(next, {}, env);
    ASSERT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));
    RemoveAll(UPDT_KEPT_RECORD_DIR);
    EXPECT_EQ(r.status, 26) << r.err;
    EXPECT_EQ(ReadProgress(), "C:-26:      ");
    EXPECT_TRUE(SyslogContains("unlink " + indexdb + " fail ["));
    EXPECT_TRUE(SyslogContains("fail to remove [" UPDT_KEPT_RECORD_FILE "]"));
    EXPECT_EQ(ReadFileIfExists(indexdb).value_or("(removed)"), "the earlier update's index");
    EXPECT_TRUE(FlashChipImage() == chip);
    EXPECT_EQ(MigrationCopy(), copy);
    // The newer patch stays whole for the next run.
    EXPECT_EQ(CksumOf(options.patchDir + "/indexdb.txz"), ours);
    EXPECT_EQ(Digests(options.patchDir + "/packages").size(), next.packages.size());
}

namespace {

// Where InstallStandIn keeps this machine's cp.
const std::string kRealCp = "/usr/libexec/ovx-sandbox/cp";

// A stand-in cp that, before the copy of "indexdb.txz" to the volume, does
// what another user may do in a shared directory (`act`, shell commands
// with $src and $dest set), then runs the real cp.
std::string MeddlingCp(const std::string &act) {
    return "#!/bin/sh\nfor a; do src=$dest; dest=$a; done\n"
           "case \"$src\" in *indexdb.txz)\n" + act + "\n;; esac\n"
           "exec " + kRealCp + " \"$@\"\n";
}

}  // namespace

// On a sticky volume another user cannot rename the copy's box away to plant
// a link at its name: the copy is staged whole, and nothing of theirs
// stands beside it.
TEST(MovesRun, TheCopysBoxOnAStickyVolumeCannotBeRenamedByAnotherUser) {
    SampleUpdate sample = MakeSampleUpdate();
    MountVolume(kVolume2, 64 << 20);
    ASSERT_EQ(chmod(kVolume2.c_str(), 01777), 0);
    const std::string indexdb = CksumOf(sample.options.patchDir + "/indexdb.txz");
    const std::string boxes = kVolume2 + "/ZorvUpgradeIndexdb.txz.zorvpart.*";
    const std::string asOther = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups -- /bin/sh -c ";
    ASSERT_EQ(InstallStandIn("/usr/bin/cp", MeddlingCp("for box in " + boxes + "; do " + asOther + "'mv \"$1\" " +
                                                        kVolume2 + "/moved' sh \"$box\" 2>/dev/null; done")),
              kRealCp);
    RunResult r = RunOn(sample, {"-v", kVolume2});
    InstallStandIn("/usr/bin/cp", "#!/bin/sh\nexec " + kRealCp + " \"$@\"\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CksumOf(kVolume2 + "/ZorvUpgradeIndexdb.txz"), indexdb);
    EXPECT_FALSE(Exists(kVolume2 + "/moved"));
    EXPECT_EQ(Remains(kVolume2), std::vector<std::string>{});
}

// A source swapped for a FIFO before its copy is copied as the FIFO it now
// is; the run never waits on it, does not stage it, and goes on.
TEST(MovesRun, ASourceSwappedForAFifoIsNotWaitedOn) {
    SampleUpdate sample = MakeSampleUpdate();
    MountVolume(kVolume2, 64 << 20);
    ASSERT_EQ(InstallStandIn("/usr/bin/cp", MeddlingCp("rm -f \"$src\" && mkfifo \"$src\"")), kRealCp);
    RunResult r = RunOn(sample, {"-v", kVolume2});
    InstallStandIn("/usr/bin/cp", "#!/bin/sh\nexec " + kRealCp + " \"$@\"\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Exists(kVolume2 + "/ZorvUpgradeIndexdb.txz"));
    EXPECT_TRUE(SyslogContains("mv indexdb.txz to /volume2/ZorvUpgradeIndexdb.txz fail."));
}

namespace {

// What another user (uid 1000) puts at a name beside a staged one: a file,
// a link, a FIFO, a directory of their own, or a second name of a file of
// root's.
enum class Taken { kFile, kLink, kFifo, kDirectory, kHardLink };

struct TakenNames {
    Taken kind;
    bool sticky;  // the volume's top directory
};

std::string Name(const TakenNames &c) {
    static const char *const kinds[] = {"File", "Link", "Fifo", "Directory", "HardLink"};
    return std::string(kinds[static_cast<int>(c.kind)]) + (c.sticky ? "OnAStickyVolume" : "OnAVolumeOpenToAll");
}

void Take(Taken kind, const std::string &path) {
    switch (kind) {
    case Taken::kFile: ASSERT_TRUE(other_user::Plant(other_user::Entry::kFile, path)); break;
    case Taken::kFifo: ASSERT_TRUE(other_user::Plant(other_user::Entry::kFifo, path)); break;
    case Taken::kLink:
        ASSERT_EQ(symlink("/etc.defaults", path.c_str()), 0);
        ASSERT_EQ(lchown(path.c_str(), other_user::kUid, other_user::kUid), 0);
        break;
    case Taken::kDirectory:
        MakeDirs(path, 0777);
        WriteFile(path + "/theirs", "another user's");
        ASSERT_EQ(chown(path.c_str(), other_user::kUid, other_user::kUid), 0);
        break;
    case Taken::kHardLink: {
        // A file of root's in the same directory, with a second name there.
        const std::string own = std::filesystem::path(path).parent_path() / "rootsown";
        if (!Exists(own)) WriteFile(own, "root's own, with a second name", 0644);
        ASSERT_EQ(link(own.c_str(), path.c_str()), 0);
        break;
    }
    }
}

class NamesTaken : public ::testing::TestWithParam<TakenNames> {};

// The names a run takes on its volume, and names beside them that runs of
// before took.
const char *const kRunsNames[] = {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "checksum.zorv", "ZorvUpgradePackages",
                                  "ZorvUpgradeIndexdb.txz", "ZorvUpgradeZorvhdpackImg.txz", "b@ckup"};

}  // namespace

// Another user takes, on the run's volume, every name that the run takes
// and the names beside them that runs once used. On a sticky volume the
// names decide nothing: what stands at a name the run takes is set aside
// under a fresh name beside it, whole and theirs (never used, emptied or
// removed), the rest is left as it is, and the run stages everything whole
// and reports 0. Where others may write the volume's top without the sticky
// bit, the run is refused (3) before it changes anything.
TEST_P(NamesTaken, OnTheVolumeDecideNothingOrTheVolumeIsRefused) {
    SampleOptions options;
    options.volume = kVolume2;
    MountVolume(kVolume2, 64 << 20);
    SampleUpdate next = MakeSampleUpdate(options);
    ASSERT_EQ(chmod(kVolume2.c_str(), GetParam().sticky ? 01777 : 0777), 0);
    const std::string patch = options.patchDir;
    const auto packages = Digests(patch + "/packages");
    const std::string indexdb = CksumOf(patch + "/indexdb.txz"), images = CksumOf(patch + "/zorvhdpack_img.txz");
    const std::string chip = FlashChipImage();
    // Each taken entry: its path, inode and mode.
    struct Entry {
        std::string path;
        ino_t ino;
        mode_t mode;
    };
    std::vector<Entry> taken;
    auto take = [&](const std::string &path) {
        Take(GetParam().kind, path);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        taken.push_back({path, st.st_ino, st.st_mode});
    };
    for (const char *name : kRunsNames) {
        take(kVolume2 + "/" + name);
        for (const char *side : {".zorvpart", ".zorvdrop", ".new", ".old"}) take(kVolume2 + "/" + name + side);
    }

    RunResult r = RunOn(next, {"-v", kVolume2});
    if (!GetParam().sticky) {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(ReadProgress(), "A:-3:      ");
        EXPECT_TRUE(FlashChipImage() == chip);
        EXPECT_EQ(Digests(patch + "/packages"), packages);
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadProgress(), "R:0:        ");
        EXPECT_EQ(Digests(kVolume2 + "/ZorvUpgradePackages"), packages);
        EXPECT_EQ(CksumOf(kVolume2 + "/ZorvUpgradeIndexdb.txz"), indexdb);
        EXPECT_EQ(CksumOf(kVolume2 + "/ZorvUpgradeZorvhdpackImg.txz"), images);
        EXPECT_EQ(ChecksumDirVerify(kVolume2.c_str()), 0);
        ExpectNewImages(next);
        EXPECT_EQ(MigrationCopy().second, 0);
    }
    // Every taken entry is still there, theirs: at its name, or, where the
    // run took the name, under a fresh name beside it.
    for (const auto &t : taken) {
        std::string now;
        struct stat st;
        if (lstat(t.path.c_str(), &st) == 0 && st.st_ino == t.ino) now = t.path;
        for (const auto &e : std::filesystem::directory_iterator(kVolume2)) {
            const std::string p = e.path();
            if (now.empty() && GetParam().sticky && p.rfind(t.path + ".aside-", 0) == 0 &&
                lstat(p.c_str(), &st) == 0 && st.st_ino == t.ino)
                now = p;
        }
        ASSERT_FALSE(now.empty()) << t.path << " is gone";
        ASSERT_EQ(lstat(now.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, t.mode) << now;
        if (GetParam().kind != Taken::kHardLink) {
            EXPECT_EQ(st.st_uid, other_user::kUid) << now;
        }
        if (GetParam().kind == Taken::kDirectory) {
            EXPECT_EQ(ReadFile(now + "/theirs"), "another user's");
        }
    }
    if (GetParam().kind == Taken::kHardLink) {
        EXPECT_EQ(ReadFile(kVolume2 + "/rootsown"), "root's own, with a second name");
    }
}

// Whoever else may write the patch directory, or anything in it, could
// change what the run writes into the flash after the run checked it: such
// a patch directory is refused (3) before anything changes, its message
// naming the entry, and nothing in it is touched.
TEST(MovesRun, APatchDirectoryThatAnotherUserCanChangeIsRefused) {
    struct Case {
        std::string name, entry, why;
        std::function<void(const std::string &patch)> open;
    } cases[] = {
        {"the other user's own", "", "belongs to user 1000, not to root",
         [](const std::string &patch) { ASSERT_EQ(chown(patch.c_str(), other_user::kUid, other_user::kUid), 0); }},
        {"root's, open to all", "", "may be written by other users",
         [](const std::string &patch) { ASSERT_EQ(chmod(patch.c_str(), 0777), 0); }},
        {"root's, open to all with the sticky bit", "", "may be written by other users",
         [](const std::string &patch) { ASSERT_EQ(chmod(patch.c_str(), 01777), 0); }},
        {"a file of another user's in it", "/zImage", "belongs to user 1000, not to root",
         [](const std::string &patch) { ASSERT_EQ(chown((patch + "/zImage").c_str(), 1000, 1000), 0); }},
        {"a file anyone may write", "/hda1.tgz", "may be written by other users",
         [](const std::string &patch) { ASSERT_EQ(chmod((patch + "/hda1.tgz").c_str(), 0666), 0); }},
        {"a directory deep in it open to all", "/packages/deep", "may be written by other users",
         [](const std::string &patch) { MakeDirs(patch + "/packages/deep", 0777); }},
        {"a link to another user's file", "/vendor", "is a link to what belongs to user 1000, not to root",
         [](const std::string &patch) {
             WriteFile("/volume1/theirs", "theirs");
             ASSERT_EQ(chown("/volume1/theirs", 1000, 1000), 0);
             ASSERT_EQ(symlink("/volume1/theirs", (patch + "/vendor").c_str()), 0);
         }},
    };
    MakeSampleAppliance();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SampleUpdate sample = MakeSamplePatch();
        const std::string patch = sample.options.patchDir;
        c.open(patch);
        const std::string chip = FlashChipImage();
        const auto before = Digests(patch);
        SyslogClear();
        RunResult r = RunOn(sample, {});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(ReadProgress(), "A:-3:      ");
        EXPECT_EQ(ReadFile("/tmp/update.message"),
                  "extramsg=\"The update cannot run: [" + patch + c.entry + "] " + c.why + ".\"\n");
        EXPECT_TRUE(FlashChipImage() == chip);
        EXPECT_EQ(Digests(patch), before);
        EXPECT_FALSE(Exists("/volume1/ZorvUpgrade.tar"));
        EXPECT_FALSE(Exists("/volume1/b@ckup"));
        RemoveAll(patch);
        RemoveAll("/volume1/theirs");
    }
}

INSTANTIATE_TEST_SUITE_P(
    MovesRun, NamesTaken,
    ::testing::Values(TakenNames{Taken::kFile, false}, TakenNames{Taken::kFile, true}, TakenNames{Taken::kLink, false},
                      TakenNames{Taken::kLink, true}, TakenNames{Taken::kFifo, false}, TakenNames{Taken::kFifo, true},
                      TakenNames{Taken::kDirectory, false}, TakenNames{Taken::kDirectory, true},
                      TakenNames{Taken::kHardLink, false}, TakenNames{Taken::kHardLink, true}),
    [](const auto &info) { return Name(info.param); });
