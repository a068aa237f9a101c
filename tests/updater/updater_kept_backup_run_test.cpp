// Whole update runs after a run killed part way, on the sample appliance:
// every later run keeps the killed run's complete backups, whatever its
// patch, until a run completes or the box boots another system, and the
// rollback of its late failure puts back the box of before the killed run.
// What another user leaves on the volume decides nothing and holds no run;
// a "VERSION" of any size is read whole.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fifo_wait_watch.h"
#include "kept_backup_fixture.h"
#include "other_user.h"
#include "rename_cut.h"
#include "sample_run.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"

using namespace appliance;
using namespace update_run;

namespace {

// ---- Another patch failing late after a kill ------------------------------

// The regular files of a directory by name.
BootFiles FilesIn(const std::string &dir) {
    BootFiles files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename()] = ReadFile(e.path());
    return files;
}

// Where the run of patch A is killed.
enum class Kill {
    kInstallingTheBootKernel,  // in its copy of the new kernel into the boot partition
    kAtTheFirstFlashErase,     // its boot files all new, the flash not yet changed
    kInTheKernelWrite,         // the kernel partition part written
};

struct LateFailure {
    std::string label;
    bool emmc;
    Kill kill;
    int code;             // 20: B's flash write fails; 26: its staging does
    bool earlierUpdate;   // an update completed before A, with its staging and migration copy
};

void PrintTo(const LateFailure &f, std::ostream *os) { *os << f.label; }

class AnotherPatchAfterAKill : public KeptBackupRun, public ::testing::WithParamInterface<LateFailure> {
protected:
    // Kills the run of `a` where `kill` says; what it left is checked
    // against the box of before it.
    void KillAt(Kill kill, const SampleUpdate &a, const Box &before) {
        if (kill == Kill::kInTheKernelWrite) {
            KillInTheKernelWrite(a);
            ASSERT_FALSE(FlashChipImage() == before.chip);
            return;
        }
        RunResult r;
        if (kill == Kill::kInstallingTheBootKernel) {
            // The stand-in copies the first 100 KiB of the new kernel into
            // the boot partition and kills the run.
            const std::string cp = KillingCp(
                "for a; do dest=$a; done\nsrc=$2\n[ -d \"$dest\" ] && dest=$dest/${src##*/}\n",
                "[ \"$dest\" = /tmp/bootmnt/zImage ]", 100u << 10);
            ASSERT_EQ(InstallStandIn("/usr/bin/cp", cp), kRealCp);
            r = RunOf(a);
            InstallStandIn("/usr/bin/cp", kPlainCp);
        } else {
            SetFlashFault(FlashFault::Kill("erase", 1, "updater"));
            r = RunOf(a);
            ClearFlashFaults();
        }
        ASSERT_EQ(r.status, 128 + 9) << r.err;
        SyslogClear();
        // The flash as it was; the boot files cut, or all new and verifying.
        // A run killed in its install leaves the boot partition mounted where
        // it installs: read there, as a second mount of it is refused.
        ASSERT_TRUE(FlashChipImage() == before.chip);
        const BootFiles boot = Mounted(UPDT_BOOT_MOUNT) ? FilesIn(UPDT_BOOT_MOUNT) : ReadBootPartition();
        ASSERT_NE(boot.at("zImage"), before.boot.at("zImage"));
        if (kill == Kill::kAtTheFirstFlashErase) {
            ASSERT_EQ(boot.at("zImage"), a.newZImage);
            ASSERT_EQ(boot.at("rd.bin"), a.newRdBin);
            ASSERT_EQ(boot.at("vendor"), a.newVendor);
            ASSERT_EQ(BootVerifies(), 0);
        }
    }
};

// Patch A killed part way; patch B, in another directory and a newer build,
// then fails late. B keeps what A saved before it changed anything (the boot
// files, the flash, whichever A had reached) and saves afresh only what A
// had not reached, which A had not changed either: B's rollback puts back
// the box of before A, boot files (verifying) and flash with its directory,
// and the migration copy that the recovery check accepts. A staging that
// failed never took the name of the earlier update's tarball: that one
// stays, still verifying.
TEST_P(AnotherPatchAfterAKill, ItsLateFailurePutsBackTheBoxOfBeforeTheKilledRun) {
    const LateFailure &f = GetParam();
    MakeBoard(f.emmc);
    if (f.earlierUpdate) CompleteAnEarlierUpdate();
    const Box before = Snapshot();
    if (f.earlierUpdate) {
        ASSERT_EQ(before.recovery.check, 0);
    }
    const SampleUpdate a = sample_;
    // Made before the kill, which may leave the boot partition mounted
    // where the sample cannot read it.
    const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
    KillAt(f.kill, a, before);
    if (HasFatalFailure()) return;

    RunFailingLate(b, f.code);
    ExpectBox(Snapshot(), before);
    if (f.emmc) {
        EXPECT_EQ(BootVerifies(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KilledRuns, AnotherPatchAfterAKill,
    ::testing::Values(
        LateFailure{"InstallingTheBootKernelThenItsFlashWriteFails", true, Kill::kInstallingTheBootKernel, 20, false},
        LateFailure{"InstallingTheBootKernelThenItsStagingFails", true, Kill::kInstallingTheBootKernel, 26, false},
        LateFailure{"AtTheFirstFlashEraseThenItsFlashWriteFails", true, Kill::kAtTheFirstFlashErase, 20, false},
        LateFailure{"AtTheFirstFlashEraseThenItsStagingFails", true, Kill::kAtTheFirstFlashErase, 26, false},
        LateFailure{"InTheKernelWriteOfAnMtdBoardThenItsFlashWriteFails", false, Kill::kInTheKernelWrite, 20, true},
        LateFailure{"InTheKernelWriteOfAnMtdBoardThenItsStagingFails", false, Kill::kInTheKernelWrite, 26, true},
        LateFailure{"InTheKernelWriteOfAnEmmcBoardThenItsFlashWriteFails", true, Kill::kInTheKernelWrite, 20, true},
        LateFailure{"InTheKernelWriteOfAnEmmcBoardThenItsStagingFails", true, Kill::kInTheKernelWrite, 26, true}),
    [](const ::testing::TestParamInfo<LateFailure> &info) { return info.param.label; });

// ---- What the other user does on the volume -----------------------------

// What the other user plants at the volume's "checksum.zorv": a file that
// verifies (one valid line for a file of their own), or a FIFO.
enum class Planted { kVerifyingFile, kFifo };

// The volume's top directory as the other user finds it: open to every
// user, with or without the sticky bit.
enum class Top { kSticky, kNotSticky };

struct PlantedCase {
    Planted planted;
    Top top;
    int code = 0;  // how the retry fails late: 20 in its flash write, 26 in its staging
};

std::string CaseName(const PlantedCase &c) {
    return std::string(c.planted == Planted::kVerifyingFile ? "VerifyingFile" : "Fifo") +
           (c.top == Top::kSticky ? "OnAStickyVolume" : "OnAVolumeWithoutTheStickyBit") +
           (c.code == 20 ? "ThenItsFlashWriteFails" : c.code == 26 ? "ThenItsStagingFails" : "");
}

void PrintTo(const PlantedCase &c, std::ostream *os) { *os << CaseName(c); }

// Their own file on the volume, which their line describes.
constexpr const char *kTheirs = "theirs";
const std::string kTheirContent(96u << 10, 'u');

// What the other user planted, to find it again after a run.
struct Plant {
    std::string checksum, theirs;  // the paths on the volume
    Planted planted;
    std::string line;  // the line of a verifying file
};

// The volume's top directory opened to every user as `top` says.
void OpenTheVolume(const std::string &volume, Top top) {
    ASSERT_EQ(chmod(volume.c_str(), top == Top::kSticky ? 01777 : 0777), 0);
}

// As the other user: a verifying "checksum.zorv" beside a file of their own
// (its line made as the staging makes one, with the appliance's cksum and
// sampler), or a FIFO at that name.
Plant PlantAtTheVolumesChecksum(const std::string &volume, Planted planted) {
    Plant p{volume + "/checksum.zorv", volume + "/" + kTheirs, planted, ""};
    if (planted == Planted::kFifo) {
        EXPECT_TRUE(other_user::Does([&] { return mkfifo(p.checksum.c_str(), 0644) == 0; }));
        return p;
    }
    EXPECT_TRUE(other_user::Does([&] { return other_user::WriteNewFile(p.theirs, kTheirContent); }));
    p.line = ChecksumLine(volume, kTheirs);
    EXPECT_TRUE(other_user::Does([&] { return other_user::WriteNewFile(p.checksum, p.line); }));
    // A run that trusted any checksum file of the volume would take this
    // one for a staging that verifies.
    EXPECT_EQ(ChecksumDirVerify(volume.c_str()), 0);
    return p;
}

// After a failed run: what the other user planted is as they left it, or
// gone, never written through nor taken over; then it goes, so that the
// box can be compared with one the other user never touched.
void ExpectPlantedUntouchedAndRemoveIt(const Plant &p) {
    struct stat st;
    if (lstat(p.checksum.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, other_user::kUid) << "the run took over the planted checksum.zorv";
        if (p.planted == Planted::kFifo) {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        } else if (S_ISREG(st.st_mode) && st.st_uid == other_user::kUid) {
            EXPECT_EQ(ReadFile(p.checksum), p.line);
        }
        if (st.st_uid == other_user::kUid) RemoveAll(p.checksum);
    }
    if (lstat(p.theirs.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, other_user::kUid);
        EXPECT_EQ(ReadFile(p.theirs), kTheirContent);
        RemoveAll(p.theirs);
    }
}

// ---- What another user plants at the volume's checksum file ---------------

class PlantedVolumeChecksum : public KeptBackupRun, public ::testing::WithParamInterface<PlantedCase> {
protected:
    RunResult WatchedRunOf(const SampleUpdate &s) {
        FifoWaitWatch watch(Staged("checksum.zorv"));
        RunResult r = RunOf(s);
        EXPECT_FALSE(watch.Waited()) << "the run waited at the FIFO planted on the volume";
        return r;
    }
};

class PlantedAfterAKillInTheDecompression : public PlantedVolumeChecksum {};
class PlantedAfterAKillBeforeTheMovedTarballsLine : public PlantedVolumeChecksum {};

// A killed in its decompression, its flash stage complete; the other user
// then plants at the volume's "checksum.zorv". On a sticky volume neither
// their verifying line (which describes no staging of A's) nor their FIFO
// is A's staging: the retry keeps A's backups, never waits at the FIFO, and
// the rollback of its late failure puts back the box of before A. A volume
// whose top others may write without the sticky bit is refused (3) before
// the retry changes anything: the box stays as the kill left it.
TEST_P(PlantedAfterAKillInTheDecompression, ARetryThatFailsLatePutsBackTheBoxOfBeforeOrIsRefused) {
    const PlantedCase &c = GetParam();
    MakeBoard(true);
    const std::string volume = sample_.options.volume;
    const Box before = Snapshot();
    KillInTheDecompression(sample_);
    const Box killed = Snapshot();
    ASSERT_FALSE(killed.chip == before.chip);  // A's flash stage was complete
    OpenTheVolume(volume, c.top);
    const Plant plant = PlantAtTheVolumesChecksum(volume, c.planted);
    if (c.top == Top::kNotSticky) {
        ExpectFailedIn(WatchedRunOf(sample_), 'A', 3);
        EXPECT_TRUE(SyslogContains("may be written by other users, without the sticky bit"));
        ExpectPlantedUntouchedAndRemoveIt(plant);
        ExpectBox(Snapshot(), killed);
        return;
    }

    if (c.code == 20) SetIoError("write", "/dev/mtd1", 3);
    DecompressionFails(c.code == 26);
    RunResult r = WatchedRunOf(sample_);
    ClearFlashFaults();
    DecompressionFails(false);
    ExpectFailedIn(r, c.code == 20 ? 'P' : 'C', c.code);
    ExpectPlantedUntouchedAndRemoveIt(plant);
    Box now = Snapshot(), expected = before;
    if (c.code == 20 && now.staged.count("ZorvUpgrade.tar") != 0) {
        expected.staged = killed.staged;
        expected.stagedVerifies = killed.stagedVerifies;
    }
    ExpectBox(now, expected);
    EXPECT_EQ(BootVerifies(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    OtherUser, PlantedAfterAKillInTheDecompression,
    ::testing::Values(PlantedCase{Planted::kVerifyingFile, Top::kSticky, 20},
                      PlantedCase{Planted::kVerifyingFile, Top::kSticky, 26},
                      PlantedCase{Planted::kVerifyingFile, Top::kNotSticky, 20},
                      PlantedCase{Planted::kVerifyingFile, Top::kNotSticky, 26},
                      PlantedCase{Planted::kFifo, Top::kSticky, 20}, PlantedCase{Planted::kFifo, Top::kSticky, 26},
                      PlantedCase{Planted::kFifo, Top::kNotSticky, 20},
                      PlantedCase{Planted::kFifo, Top::kNotSticky, 26}),
    [](const ::testing::TestParamInfo<PlantedCase> &info) { return CaseName(info.param); });

// A killed between the move of its tarball onto the volume (too full to
// decompress) and that tarball's checksum line; the other user then plants
// at the volume's "checksum.zorv". On a sticky volume the retry completes
// the killed run's staging: it reports 0 only once its own line for the
// moved tarball stands there, root's file, and the volume verifies by it;
// it never waits at the FIFO, and what the other user planted is set aside,
// theirs still. Without the sticky bit the retry is refused (3) and changes
// nothing.
TEST_P(PlantedAfterAKillBeforeTheMovedTarballsLine, ARetryWritesItsOwnLineForTheMovedTarballOrIsRefused) {
    const PlantedCase &c = GetParam();
    MakeBoard(false);
    FillVolume();
    const std::string volume = sample_.options.volume;
    const auto cut = RenameCutEnv("hda1.tgz", Staged("ZorvUpgrade.tar.gz"));
    const Box before = Snapshot();
    ASSERT_EQ(RunOf(sample_, {}, cut).status, 128 + 9);
    ASSERT_FALSE(Exists(Patch() + "/hda1.tgz"));
    ASSERT_EQ(ReadFile(Staged("ZorvUpgrade.tar.gz")), sample_.tgz);
    const Box killed = Snapshot();
    OpenTheVolume(volume, c.top);
    const Plant plant = PlantAtTheVolumesChecksum(volume, c.planted);
    if (c.top == Top::kNotSticky) {
        ExpectFailedIn(WatchedRunOf(sample_), 'A', 3);
        ExpectPlantedUntouchedAndRemoveIt(plant);
        ExpectBox(Snapshot(), killed);
        return;
    }

    RunResult r = WatchedRunOf(sample_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    other_user::ExpectRunsOwnFile(Staged("checksum.zorv"));
    const std::string line = ReadFile(Staged("checksum.zorv"));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    std::istringstream fields(line);
    std::string crc, size, name;
    fields >> crc >> size >> name;
    EXPECT_EQ(name, "ZorvUpgrade.tar.gz");
    EXPECT_EQ(crc + " " + size, CksumOf(Staged("ZorvUpgrade.tar.gz")));
    EXPECT_EQ(ReadFile(Staged("ZorvUpgrade.tar.gz")), sample_.tgz);
    EXPECT_EQ(ChecksumDirVerify(volume.c_str()), 0);
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar")));
    for (const char *data : {"ZorvUpgradePackages", "ZorvUpgradeIndexdb.txz", "ZorvUpgradeZorvhdpackImg.txz"})
        EXPECT_TRUE(Exists(Staged(data))) << data;
    // Theirs, set aside: never used, emptied, removed, or taken over.
    int aside = 0;
    for (const auto &e : std::filesystem::directory_iterator(volume)) {
        if (e.path().filename().string().rfind("checksum.zorv.aside-", 0) != 0) continue;
        struct stat st;
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other_user::kUid);
        EXPECT_EQ(c.planted == Planted::kFifo ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode), true);
        if (c.planted == Planted::kVerifyingFile) {
            EXPECT_EQ(ReadFile(e.path()), plant.line);
        }
        RemoveAll(e.path());
        ++aside;
    }
    EXPECT_EQ(aside, 1);
    if (c.planted == Planted::kVerifyingFile) {
        EXPECT_EQ(ReadFile(plant.theirs), kTheirContent);
    }
    ExpectTheCompletedBox(sample_, before, Snapshot());
}

INSTANTIATE_TEST_SUITE_P(OtherUser, PlantedAfterAKillBeforeTheMovedTarballsLine,
                         ::testing::Values(PlantedCase{Planted::kVerifyingFile, Top::kSticky},
                                           PlantedCase{Planted::kVerifyingFile, Top::kNotSticky},
                                           PlantedCase{Planted::kFifo, Top::kSticky},
                                           PlantedCase{Planted::kFifo, Top::kNotSticky}),
                         [](const ::testing::TestParamInfo<PlantedCase> &info) { return CaseName(info.param); });

// ---- A "VERSION" past 64 KiB ----------------------------------------------

// Which "VERSION" is padded past 64 KiB.
struct LongVersion {
    std::string label;
    bool patch, installed;
};

void PrintTo(const LongVersion &v, std::ostream *os) { *os << v.label; }

class LongVersionFile : public KeptBackupRun, public ::testing::WithParamInterface<LongVersion> {
protected:
    // Comment lines, which the key=value reader passes over, past 64 KiB in
    // all; the file's keys still read as before.
    static void Pad(const std::string &path, const std::string &build) {
        std::string text = ReadFile(path);
        while (text.size() <= (80u << 10))
            text += "# notes of the build, kept with it: nothing the update reads, only its size\n";
        WriteFile(path, text);
        char value[32] = {};
        ASSERT_GT(VLIBCFileGetKeyValue(path.c_str(), "buildnumber", value, sizeof(value), 0), 0);
        EXPECT_EQ(std::string(value), build);
    }
};

// The system a run is made on and its patch are told by their "VERSION",
// read whole whatever its size: one past 64 KiB neither fails the update nor
// goes unread. The analysis accepts it, and the update completes.
TEST_P(LongVersionFile, AnUpdateCompletes) {
    const LongVersion &v = GetParam();
    MakeBoard(true);
    if (v.patch) {
        Pad(Patch() + "/VERSION", std::to_string(sample_.options.patchBuild));
        DropChecksumLine("VERSION");
        WriteFile(Patch() + "/checksum.zorv", ReadFile(Patch() + "/checksum.zorv") + ChecksumLine(Patch(), "VERSION"));
    }
    if (v.installed) Pad("/etc.defaults/VERSION", std::to_string(sample_.options.installedBuild));
    const Box before = Snapshot();

    RunResult r = RunOf(sample_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    const Box now = Snapshot();
    ExpectTheCompletedBox(sample_, before, now);
    EXPECT_EQ(BootVerifies(), 0);
    EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
    other_user::ExpectRunsOwnFile(Staged("checksum.zorv"));
    EXPECT_EQ(now.stagedVerifies, 0);
    if (v.patch) {
        EXPECT_EQ(now.recovery.zorv.at("patch/VERSION"), staged_files::Digest(Patch() + "/VERSION"));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LongVersionFile,
                         ::testing::Values(LongVersion{"OfThePatch", true, false},
                                           LongVersion{"OfTheInstalledSystem", false, true},
                                           LongVersion{"OfBoth", true, true}),
                         [](const ::testing::TestParamInfo<LongVersion> &info) { return info.param.label; });

// ---- The chain of kept backups ----------------------------------------------

// A killed in its kernel write; B, another patch, keeps A's backups and is
// itself killed right after its migration copy took the place of the
// earlier update's. What B added to the record (the copy it set aside) and
// what it kept of A's stay for the next run: A's retry, whose flash write
// fails, puts back the box of before A, boot files, flash and the copy
// that the recovery check accepts.
TEST_F(KeptBackupRun, ARunKeepingAKilledRunsBackupsKilledInItsMigrationCopyLeavesThemToTheNext) {
    const Box before = BoardAfterAnEarlierUpdate(true);
    const SampleUpdate a = sample_;
    KillInTheKernelWrite(a);
    const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
    RunResult r = RunOf(b, {}, RenameCutEnv("/tmpRoot/.zorv/patch.new", "/tmpRoot/.zorv/patch"));
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    if (Mounted("/tmpRoot")) Unmount("/tmpRoot");
    ASSERT_EQ(Prefix("/dev/mtd1", b.newZImage.size()), b.newZImage);  // B's flash stage was complete
    SyslogClear();

    RunFailingTheFlashWrite(a);
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
}

// A kept boot-file backup must hold every saved boot file it lists: one
// whose saved kernel is gone is not restored from (it would leave the board
// without a kernel that goes with its ramdisk). It is made afresh from the
// boot files the retry finds, and the log says so; the flash backup beside
// it, whole, is kept. The rollback of the retry's failed flash write puts
// back those boot files and the flash of before the killed run, and says
// that the box is not whole: the boot files of before are gone.
TEST_F(KeptBackupRun, AKeptBootFileBackupWithoutItsSavedKernelIsMadeAfresh) {
    MakeBoard(true);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    ASSERT_TRUE(Exists(Staged("zorvb@ckup/.complete")));
    RemoveAll(Staged("zorvb@ckup/zImage"));
    const Box found = Snapshot();
    ASSERT_FALSE(Differing(found.boot, before.boot).empty());  // A's new boot files are in

    RunFailingTheFlashWrite(sample_, true);
    EXPECT_TRUE(SyslogContains("made afresh"));
    ExpectFoundWithTheFlashOf(found, before);
}

}  // namespace
