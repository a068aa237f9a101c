// Whole update runs of the updater program on the sample MTD appliance: the
// analysis, the flash stage on the simulated boot flash, the post-action on
// the real system partition and volume; and the late failures that roll the
// flash back. The same on the sample as an eMMC boot board, whose boot files
// must come back with the flash.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "held_record.h"
#include "kept_backup_fixture.h"
#include "rename_cut.h"
#include "unlink_fault.h"
#include "fault_env.h"
#include "sample_run.h"
#include "sample_update.h"
#include "staged_files.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"
#include "vlibc_raii.h"

using namespace appliance;
using namespace update_run;

namespace {

std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}



constexpr uint32_t kBlock = 0x10000;


// The boards' six partitions laid out as `offsets` (from the chip's start,
// by name) and listed by the directory in the order of `names`.
FlashLayout Relaid(const std::map<std::string, uint32_t> &offsets, const std::vector<std::string> &names) {
    FlashLayout board = FlashLayout::Appliance(), l = board;
    l.parts.clear();
    for (const auto &name : names) {
        l.parts.push_back(*board.Part(name));
        if (offsets.count(name) != 0) l.parts.back().offset = offsets.at(name);
    }
    return l;
}


TEST_F(MtdUpdateRun, WholeUpdateOfAnMtdAppliance) {
    Make();
    RunResult r = Run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.sys405, (std::vector<long>{1, 0}));
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_EQ(LastUpdateLogLine(), "Congratulations!! The update has been completed!!");
    std::string log = ReadFile("/var/log/zorvupdate.log");
    EXPECT_NE(log.find("\tStart of the update...\n"), std::string::npos);
    EXPECT_NE(log.find("\tUpgrade from version 6.2.7300 to version 6.2.7321\n"), std::string::npos);

    // The flash holds the new kernel and ramdisk, and their entries say so.
    EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
    EXPECT_EQ(Prefix("/dev/mtd2", sample_.newRdBin.size()), sample_.newRdBin);
    FisSummary fis = ReadFis();
    FisSummary expected = fisBefore_;
    std::get<2>(expected["zImage"]) = static_cast<uint32_t>(sample_.newZImage.size());
    std::get<2>(expected["rd.gz"]) = static_cast<uint32_t>(sample_.newRdBin.size());
    EXPECT_EQ(fis, expected);
    EXPECT_FALSE(Exists(Staged("b@ckup")));

    // The volume: the decompressed tarball with its verified checksum line,
    // the packages and the two data files.
    EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar.gz")));
    std::string line = ReadFile(Staged("checksum.zorv"));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.substr(0, line.find(" ZorvUpgrade.tar ")), sample_.tarCksum);
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    EXPECT_EQ(Names(Staged("ZorvUpgradePackages")), Sorted(sample_.packages));
    EXPECT_TRUE(Exists(Staged("ZorvUpgradeIndexdb.txz")));
    EXPECT_TRUE(Exists(Staged("ZorvUpgradeZorvhdpackImg.txz")));
    for (const char *moved : {"packages", "indexdb.txz", "zorvhdpack_img.txz"})
        EXPECT_FALSE(Exists(Patch() + "/" + moved)) << moved;
    EXPECT_EQ(ReadFile(Patch() + "/hda1.tgz"), sample_.tgz);

    // The system partition: the migration copy, which the recovery check accepts.
    EXPECT_FALSE(Mounted("/tmpRoot"));
    MountDevice("/dev/sda1", "/mnt/system", "ext4");
    std::vector<std::string> copied = sample_.patchFiles;
    copied.push_back("checksum.zorv");
    EXPECT_EQ(Names("/mnt/system/.zorv/patch"), Sorted(copied));
    EXPECT_EQ(ChecksumDirVerify("/mnt/system/.zorv/patch"), 0);
    EXPECT_EQ(RunUpdater({"-a", "/mnt/system"}).status, 0);
}

TEST_F(MtdUpdateRun, WholeUpdateStartedWithSigchldIgnored) {
    // A parent that ignores SIGCHLD hands that on across exec; the kernel
    // would then discard the statuses of every child the run waits for
    // (copies, checksum verifications, the decompression).
    Make();
    RunOptions opt;
    opt.argv0 = Patch() + "/updater";
    opt.alloc = Sys405Answer::Success();
    opt.release = Sys405Answer::Success();
    opt.sigchldIgnored = true;
    RunResult r = RunUpdater({}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_EQ(LastUpdateLogLine(), "Congratulations!! The update has been completed!!");
    EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
    EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    EXPECT_FALSE(Exists(Staged("b@ckup")));
}

TEST_F(MtdUpdateRun, KernelGrowsAlongTheFlashWhateverOrderTheDirectoryListsIt) {
    // The ramdisk lies below the kernel, vendor and "RedBoot Config" right
    // above it, and the directory lists them in yet another order. The new
    // kernel is two blocks larger than its partition.
    SampleOptions options;
    options.flash = Relaid({{"rd.gz", 0x040000}, {"zImage", 0x4D0000}},
                           {"FIS Directory", "vendor", "zImage", "RedBoot Config", "rd.gz", "RedBoot"});
    options.zImageBytes = 0x300000 + 2 * kBlock;
    Make(options);
    const std::string before = FlashChipImage();
    RunResult r = Run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_EQ(LastUpdateLogLine(), "Congratulations!! The update has been completed!!");

    // The ramdisk gave its last two blocks, and the kernel moved down into
    // them; everything above the kernel is as it was.
    const uint32_t base = options.flash.flashBase;
    const std::string chip = FlashChipImage();
    EXPECT_TRUE(chip.substr(0x040000, sample_.newRdBin.size()) == sample_.newRdBin);
    EXPECT_TRUE(chip.substr(0x4B0000, 0x320000) == sample_.newZImage);
    EXPECT_TRUE(chip.substr(0, 0x040000) == before.substr(0, 0x040000));           // RedBoot
    EXPECT_TRUE(chip.substr(0x7D0000, 2 * kBlock) == before.substr(0x7D0000, 2 * kBlock));  // vendor, config
    FisSummary expected = fisBefore_;
    expected["rd.gz"] = {base + 0x040000, 0x490000 - 2 * kBlock, static_cast<uint32_t>(sample_.newRdBin.size())};
    expected["zImage"] = {base + 0x4B0000, 0x300000 + 2 * kBlock, static_cast<uint32_t>(sample_.newZImage.size())};
    EXPECT_EQ(ReadFis(), expected);
    EXPECT_EQ(ReadFile("/dev/mtd1"), sample_.newZImage);
}

TEST_F(MtdUpdateRun, GrowthIntoAFixedPartitionIsRefusedBeforeTheFlashIsTouched) {
    // vendor lies between the kernel and the ramdisk, which would give the
    // kernel its two blocks: the kernel cannot grow without overwriting it.
    SampleOptions options;
    options.flash = Relaid({{"vendor", 0x340000}, {"rd.gz", 0x350000}},
                           {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"});
    options.flash.Part("rd.gz")->size -= kBlock;
    options.zImageBytes = 0x300000 + 2 * kBlock;
    Make(options);
    const std::string before = FlashChipImage();
    RunFailingWrite();
    EXPECT_TRUE(SyslogContains("): partition [zImage] would overlap [vendor]: start 0xF8040000, size 0x320000"));
    EXPECT_TRUE(SyslogContains("): fail to resize"));
    ExpectFlashUntouched(before);
    EXPECT_FALSE(Exists(Staged("b@ckup")));  // nothing to restore from it
}

TEST_F(MtdUpdateRun, WriteRefusedBeforeAnyDeviceRollsNothingBack) {
    // A new bootloader, and a kernel that takes two blocks from the ramdisk,
    // which then moves, but the patch has no ramdisk to write there: the
    // write is refused before any device is touched, and the rollback
    // rewrites nothing, the bootloader least of all.
    SampleOptions options;
    options.zImageBytes = 0x300000 + 2 * kBlock;
    Make(options);
    WriteFile(Patch() + "/RedBoot.msys", std::string(100 * 1024, 'B'));
    RemoveAll(Patch() + "/rd.bin");
    const std::string before = FlashChipImage();
    RunFailingWrite();
    EXPECT_TRUE(SyslogContains("image [rd.bin] of partition [rd.gz]"));
    EXPECT_TRUE(SyslogContains("UPDTRollBack: skip recoverying [RedBoot]"));
    ExpectFlashUntouched(before);
}

TEST_F(MtdUpdateRun, FailedWriteRestoresOnlyThePartitionsItChanged) {
    // The kernel's entry cannot be rewritten: the kernel partition was
    // written, the ramdisk's never reached.
    Make();
    const std::string before = FlashChipImage();
    SetFlashFault(FlashFault::Errno("fis", 1, 5));
    RunFailingWrite();
    EXPECT_TRUE(FlashChipImage() == before);
    EXPECT_EQ(ReadFis(), fisBefore_);
    for (const char *skipped : {"RedBoot", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"})
        EXPECT_TRUE(SyslogContains(std::string("UPDTRollBack: skip recoverying [") + skipped + "]")) << skipped;
    for (const std::string &op : FlashChangingOps())
        EXPECT_TRUE(op.substr(op.find(' ')) == " /dev/mtd1" || op == "fis /dev/mtd5") << op;
    EXPECT_EQ(FlashEraseCounts()[0x340000 / kBlock], 0u);  // the ramdisk's first block
    ExpectNothingStaged();
    EXPECT_FALSE(Exists(Staged("b@ckup")));
}

TEST_F(MtdUpdateRun, FailingDecompressionRollsTheFlashBack) {
    struct Case {
        std::string name, xz;
    } cases[] = {
        {"xz fails", "#!/bin/sh\nhead -c 100000 /dev/zero\nexit 1\n"},
        {"child killed by a signal",
         "#!/bin/sh\nhead -c 100000 /dev/zero\np=$PPID\nwhile [ \"$p\" -gt 1 ]; do\n"
         "  pp=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)\n"
         "  if [ \"$(cat /proc/$p/comm)\" = \"$(cat /proc/$pp/comm)\" ]; then kill -KILL $p; exit 0; fi\n"
         "  p=$pp\ndone\nexit 3\n"},
    };
    Make();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InstallStandIn("/usr/bin/xz", c.xz);
        ExpectRolledBack(Run(), 26);
        EXPECT_TRUE(SyslogContains("Fail to move/extract hda1 and packages!!"));
    }
}

TEST_F(MtdUpdateRun, FailedMigrationCopyOnADualHeadSystemRollsTheFlashBack) {
    MakeDualHead();
    WriteFile(Patch() + "/release-notes.txt", "a patch file without a checksum line");
    RunResult r = Run();
    ExpectRolledBack(r, 61);
    EXPECT_TRUE(SyslogContains("Failed to backup image"));
    EXPECT_TRUE(Exists(Patch() + "/packages"));
}

TEST_F(MtdUpdateRun, FailedRollbackKeepsTheFlashBackup) {
    Make();
    // The ramdisk's entry cannot be rewritten (the write step fails with 20),
    // and neither can any entry in the rollback that follows.
    FlashFault fis = FlashFault::Errno("fis", 2, 5);
    fis.repeat = 0;
    SetFlashFault(fis);
    RunResult r = Run();
    // The run keeps its code, and says that the box is not whole.
    ExpectNotWhole(r, 20);
    EXPECT_TRUE(SyslogContains("UPDTRollBack() fail"));
    EXPECT_TRUE(SyslogContains("the rollback could not put back the flash: the box is not whole"));
    // The rollback went on after the failed entries: both partitions hold
    // their old contents again.
    EXPECT_EQ(Prefix("/dev/mtd1", sample_.oldZImage.size()), sample_.oldZImage);
    EXPECT_EQ(Prefix("/dev/mtd2", sample_.oldRdBin.size()), sample_.oldRdBin);
    // What the directory still lacks is recovered by hand from the backup,
    // which stays whole.
    ASSERT_TRUE(Exists(Staged("b@ckup")));
    EXPECT_EQ(Prefix(Staged("b@ckup") + "/mtd_zImage", sample_.oldZImage.size()), sample_.oldZImage);
    EXPECT_EQ(Prefix(Staged("b@ckup") + "/mtd_rd.gz", sample_.oldRdBin.size()), sample_.oldRdBin);
    std::string savedDir = ReadFile(Staged("b@ckup") + "/mtd_FIS Directory");
    ASSERT_GE(savedDir.size(), 2u * 256);
    FIS_ENTRY savedZImage;
    memcpy(&savedZImage, savedDir.data() + 256, sizeof(savedZImage));
    EXPECT_STREQ(savedZImage.name, "zImage");
    EXPECT_EQ(savedZImage.data_length, std::get<2>(fisBefore_["zImage"]));
    EXPECT_NE(std::get<2>(ReadFis()["zImage"]), std::get<2>(fisBefore_["zImage"]));
    ExpectNothingStaged();
}

TEST_F(MtdUpdateRun, MovedTarballIsThereForTheNextRunAfterAFailedChecksumLine) {
    Make();
    // Room for the flash backup (8 MiB) in the patch directory, but then too
    // little to decompress: the tarball is moved.
    FillVolume();
    std::string kept = InstallStandIn(
        "/usr/bin/cksum", "#!/bin/sh\n[ \"$3\" = ZorvUpgrade.tar.gz ] && exit 1\nexec /usr/libexec/ovx-sandbox/cksum \"$@\"\n");
    ExpectRolledBack(Run(), 26);
    EXPECT_TRUE(SyslogContains("Move hda1.tgz to ZorvUpgrade.tar.gz"));

    InstallStandIn("/usr/bin/cksum", "#!/bin/sh\nexec " + kept + " \"$@\"\n");
    RunResult r = Run();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(Staged("ZorvUpgrade.tar.gz")), sample_.tgz);
    EXPECT_FALSE(Exists(Patch() + "/hda1.tgz"));
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
}

TEST_F(MtdUpdateRun, FinalLetterAndTheKernelCallAtTheVeryEnd) {
    // A complete update whose last kernel call fails keeps everything it
    // did, but exits with 23 under the final letter and asks for a reboot.
    struct Case {
        std::vector<std::string> args;
        Sys405Answer release;
        int status;
        std::string progress;
    } cases[] = {
        {{"-s"}, Sys405Answer::Enosys(), 0, "S:0:        "},
        {{}, Sys405Answer::Errno(EIO), 23, "R:-23:      "},
        {{"-s"}, Sys405Answer::Errno(EPERM), 23, "S:-23:      "},
    };
    const std::string rebootLine = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";
    Make();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.progress);
        if (&c != &cases[0]) sample_ = MakeSamplePatch(sample_.options);
        RemoveAll("/tmp/update.message");
        RunResult r = Run(c.args, c.release);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.sys405, (std::vector<long>{1, 0}));
        EXPECT_EQ(ReadProgress(), c.progress);
        EXPECT_EQ(ReadFileIfExists("/tmp/update.message").value_or(""), c.status == 23 ? rebootLine : "");
        EXPECT_EQ(LastUpdateLogLine(), c.status == 0 ? "Congratulations!! The update has been completed!!"
                                                     : "Failed to accomplish the update! (errno = 23)");
        EXPECT_TRUE(SyslogContains("Congratulations!! The update has been completed!!"));
        // No rollback: the new images and the staged tarball stay.
        EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
        EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
        EXPECT_FALSE(Exists(Staged("b@ckup")));
    }
}

TEST_F(MtdUpdateRun, SkippedFlashStageIsNotRolledBack) {
    // "noflashupdate" and then a failing migration copy on a dual-head
    // system (61, the skip file has no checksum line): the flash is not
    // touched, what an earlier run staged stays, and the end still makes its
    // kernel call.
    MakeDualHead();
    WriteFile(Patch() + "/noflashupdate", "");
    WriteFile(Staged("ZorvUpgradeIndexdb.txz"), "from an earlier run");
    RunResult r = Run();
    EXPECT_EQ(r.status, 61);
    EXPECT_TRUE(SyslogContains("Failed to backup image"));
    EXPECT_EQ(r.sys405, (std::vector<long>{0}));
    EXPECT_EQ(ReadProgress(), "C:-61:      ");
    EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = 61)");
    ExpectOldFlash();
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "from an earlier run");
    EXPECT_FALSE(SyslogContains("UPDTRollBack"));
}

}  // namespace

// A run whose migration copy fails, and a run that rolls back after its copy
// was made, leave the previous complete copy exactly as it was, with nothing
// beside it: the recovery check answers as before the run.
void update_run::MtdUpdateRun::FailedRunsKeepTheCompleteMigrationCopy() {
    struct Case {
        std::string name;
        bool dualHead, orphan, xzFails, interruptedSwap, skipFlash;
        int status;
        std::string progress;
    } cases[] = {
        {"failed copy on a dual-head system", true, true, false, false, false, 61, "C:-61:      "},
        {"failed copy elsewhere, only logged", false, true, false, false, false, 0, "R:0:        "},
        {"copy made, then the staging fails and the run rolls back", false, false, true, false, false, 26,
         "C:-26:      "},
        {"the same after a swap that was cut short between its renames", false, false, true, true, false, 26,
         "C:-26:      "},
        // Nothing to roll back, yet the system the copy stands for was never
        // staged.
        {"copy made, flash stage skipped, then the staging fails", false, false, true, false, true, 26,
         "C:-26:      "},
    };
    Make();
    const std::string realXz = InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");

    // No copy before: a rolled-back run leaves none, not even a partial one.
    RecoveryView none = ReadRecoveryView();
    ASSERT_EQ(none.check, 255);
    ASSERT_EQ(Run().status, 26);
    ExpectSameRecovery(ReadRecoveryView(), none);

    InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexec " + realXz + " \"$@\"\n");
    ASSERT_EQ(Run().status, 0);
    const RecoveryView before = ReadRecoveryView();
    ASSERT_EQ(before.check, 0);
    ASSERT_TRUE(before.zorv.count("patch/VERSION"));
    ASSERT_EQ(before.zorv.size(), sample_.patchFiles.size() + 2);  // the files, their checksum file, "patch/"

    int build = 7322;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A newer patch, whose copy would differ from the one in place.
        SampleOptions next = sample_.options;
        next.patchBuild = build++;
        sample_ = MakeSamplePatch(next);
        DualHead(c.dualHead);
        if (c.orphan) WriteFile(Patch() + "/release-notes.txt", "a patch file without a checksum line");
        if (c.xzFails) InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
        if (c.skipFlash) {
            WriteFile(Patch() + "/noflashupdate", "");
            WriteFile(Patch() + "/checksum.zorv",
                      ReadFile(Patch() + "/checksum.zorv") + ChecksumLine(Patch(), "noflashupdate"));
        }
        if (c.interruptedSwap) {
            // The copy set aside, the new one not yet in its place.
            MountDevice("/dev/sda1", "/mnt/system", "ext4");
            ASSERT_EQ(rename("/mnt/system/.zorv/patch", "/mnt/system/.zorv/patch.old"), 0);
            WriteFile("/mnt/system/.zorv/patch.new/VERSION", "half a copy");
            Unmount("/mnt/system");
        }
        SyslogClear();
        RunResult r = Run();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(ReadProgress(), c.progress);
        EXPECT_EQ(SyslogContains("fail to back up image to /tmpRoot/.zorv/patch"), c.orphan);
        ExpectSameRecovery(ReadRecoveryView(), before);
        EXPECT_FALSE(Mounted("/tmpRoot"));
        unlink((Patch() + "/release-notes.txt").c_str());
        unlink((Patch() + "/noflashupdate").c_str());
        InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexec " + realXz + " \"$@\"\n");
    }

    // The next run that works replaces the copy, with nothing left beside it.
    DualHead(false);
    sample_ = MakeSamplePatch(sample_.options);
    ASSERT_EQ(Run().status, 0);
    RecoveryView after = ReadRecoveryView();
    EXPECT_EQ(after.check, 0);
    EXPECT_NE(after.zorv["patch/VERSION"], before.zorv.at("patch/VERSION"));
    EXPECT_EQ(after.zorv.size(), before.zorv.size());
}

namespace {

TEST_F(MtdUpdateRun, FailedRunsKeepTheCompleteMigrationCopy) { FailedRunsKeepTheCompleteMigrationCopy(); }

// A kernel without renameat2 cannot exchange two directories in one step:
// the copies change places by two renames, with the same outcome.
TEST_F(MtdUpdateRun, FailedRunsKeepTheCompleteMigrationCopyOnAKernelWithoutRenameExchange) {
    noRenameat2_ = true;
    FailedRunsKeepTheCompleteMigrationCopy();
}

// A completed update, not yet booted, and the same update again, which
// fails late and rolls back: the flash goes back to what the first run
// wrote, and the first run's staging stays on the volume as it was, still
// verifying, whether it decompressed the tarball or moved it off the patch
// directory.
TEST_F(MtdUpdateRun, RollbackLeavesWhatAnEarlierRunStaged) {
    struct Case {
        std::string name;
        bool moved, dualHead;
        int status;
        std::string progress;
    } cases[] = {
        {"decompressed, then a failed flash write", false, false, 20, "P:-20:      "},
        {"decompressed, then a failed migration copy on a dual-head system", false, true, 61, "C:-61:      "},
        {"moved, then a failed flash write", true, false, 20, "P:-20:      "},
        {"moved, then a failed migration copy on a dual-head system", true, true, 61, "C:-61:      "},
    };
    Make();
    bool filled = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.moved && !filled) {
            FillVolume();
            filled = true;
        }
        RunResult first = Run();
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(Exists(Staged("ZorvUpgrade.tar.gz")), c.moved);
        ASSERT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
        const auto staged = StagedFiles(sample_.options.volume);
        ASSERT_EQ(staged.count("ZorvUpgradeIndexdb.txz"), 1u);
        const FisSummary fisFirst = ReadFis();

        // The same patch directory again, and a late failure.
        DualHead(c.dualHead);
        if (c.dualHead) WriteFile(Patch() + "/release-notes.txt", "a patch file without a checksum line");
        if (!c.dualHead) SetFlashFault(FlashFault::Errno("fis", 2, 5));
        RunResult r = Run();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(ReadProgress(), c.progress);
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = " + std::to_string(c.status) + ")");
        EXPECT_TRUE(StagedFiles(sample_.options.volume) == staged);
        EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
        // Nothing went back into the patch directory: it stays staged.
        for (const char *source : {"packages", "indexdb.txz", "zorvhdpack_img.txz"})
            EXPECT_FALSE(Exists(Patch() + "/" + source)) << source;
        EXPECT_EQ(Exists(Patch() + "/hda1.tgz"), !c.moved);
        EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
        EXPECT_EQ(Prefix("/dev/mtd2", sample_.newRdBin.size()), sample_.newRdBin);
        EXPECT_EQ(ReadFis(), fisFirst);
        ClearFlashFaults();
        DualHead(false);
        unlink((Patch() + "/release-notes.txt").c_str());
    }
    // The next run completes, with the staging in place.
    ASSERT_EQ(Run().status, 0);
    EXPECT_EQ(ReadFile(Staged("ZorvUpgrade.tar.gz")), sample_.tgz);
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
}

// A later run's tarball takes the earlier run's name only once it is whole:
// when its decompression fails, what the earlier run staged stays, its
// tarball and line too, still verifying.
TEST_F(MtdUpdateRun, FailedStagingOverAnEarlierRunLeavesItsStagingWhole) {
    Make();
    ASSERT_EQ(Run().status, 0);
    auto before = StagedFiles(sample_.options.volume);
    ASSERT_EQ(before.count("ZorvUpgrade.tar"), 1u);

    SampleOptions next = sample_.options;
    next.patchBuild = 7322;
    sample_ = MakeSamplePatch(next);
    InstallStandIn("/usr/bin/xz", "#!/bin/sh\nhead -c 100000 /dev/zero\nexit 1\n");
    RunResult r = Run();
    EXPECT_EQ(r.status, 26) << r.err;
    EXPECT_EQ(ReadProgress(), "C:-26:      ");
    EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
    EXPECT_TRUE(StagedFiles(sample_.options.volume) == before);
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    EXPECT_EQ(ReadFile(Patch() + "/hda1.tgz"), sample_.tgz);
    EXPECT_EQ(Sorted(Names(Patch() + "/packages")), Sorted(sample_.packages));
}

// A volume with room for the tarball but not for the packages and the two
// data files: each move that runs out of room leaves nothing at its staged
// name and its source whole in the patch directory, and is only logged.
TEST_F(MtdUpdateRun, MovesThatRunOutOfRoomLeaveTheirSourcesWhole) {
    Make();
    // Room for the flash backup (the whole 8 MiB chip) and the tarball, not
    // for the packages and data files made larger here.
    MountVolume("/volume2", 9 << 20);
    for (const char *name : {"packages/big.spk", "indexdb.txz", "zorvhdpack_img.txz"})
        WriteFile(Patch() + "/" + name, std::string(1 << 20, 'x'));
    std::vector<std::string> listed = sample_.patchFiles;
    listed.insert(listed.end(), {"hda1.tgz", "indexdb.txz", "zorvhdpack_img.txz"});
    WriteChecksumFile(Patch(), listed);
    // A link among the packages: the cut copy goes without following it.
    WriteFile("/volume1/outside/kept", "not to be touched");
    ASSERT_EQ(symlink("/volume1/outside/kept", (Patch() + "/packages/a-link").c_str()), 0);
    const auto packages = Contents(Patch() + "/packages");
    const std::string indexdb = ReadFile(Patch() + "/indexdb.txz");
    const std::string images = ReadFile(Patch() + "/zorvhdpack_img.txz");

    RunResult r = Run({"-v", "/volume2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_EQ(ReadFile("/volume2/ZorvUpgrade.tar.gz"), sample_.tgz);
    EXPECT_EQ(ChecksumDirVerify("/volume2"), 0);
    for (const auto &[source, staged] : std::map<std::string, std::string>{
             {"packages", "ZorvUpgradePackages"},
             {"indexdb.txz", "ZorvUpgradeIndexdb.txz"},
             {"zorvhdpack_img.txz", "ZorvUpgradeZorvhdpackImg.txz"}}) {
        EXPECT_FALSE(Exists("/volume2/" + staged)) << staged;
        EXPECT_FALSE(Exists("/volume2/" + staged + ".zorvpart")) << staged;  // nor the cut copy
        EXPECT_TRUE(SyslogContains("mv " + source + " to /volume2/" + staged + " fail.")) << source;
    }
    EXPECT_EQ(Contents(Patch() + "/packages"), packages);
    EXPECT_EQ(std::filesystem::read_symlink(Patch() + "/packages/a-link"), "/volume1/outside/kept");
    EXPECT_EQ(ReadFile(Patch() + "/indexdb.txz"), indexdb);
    EXPECT_EQ(ReadFile(Patch() + "/zorvhdpack_img.txz"), images);
    EXPECT_EQ(ReadFile("/volume1/outside/kept"), "not to be touched");

    // With room on the volume, the next run stages them whole.
    ASSERT_EQ(RunProgram({"/bin/mount", "-o", "remount,size=64m", "/volume2"}).status, 0);
    ASSERT_EQ(Run({"-v", "/volume2"}).status, 0);
    EXPECT_EQ(Contents("/volume2/ZorvUpgradePackages"), packages);
    EXPECT_EQ(ReadFile("/volume2/ZorvUpgradeIndexdb.txz"), indexdb);
    EXPECT_EQ(ReadFile("/volume2/ZorvUpgradeZorvhdpackImg.txz"), images);
    EXPECT_FALSE(Exists(Patch() + "/packages"));
}


// The updater killed while it copies a data file to another file system:
// a stand-in cp writes half of it and kills the run. Nothing is left at the
// staged name for the next boot to take for the update's own, the source
// stays whole, and the next run stages it whole.
TEST_F(MtdUpdateRun, MoveKilledInItsCopyLeavesNothingAtTheStagedName) {
    Make();
    MountVolume("/volume2", 64 << 20);
    const std::string indexdb = ReadFile(Patch() + "/indexdb.txz");
    std::string script = KillingCp("for a; do src=$dest; dest=$a; done\n",
                                   "[ \"${dest#/volume2/ZorvUpgradeIndexdb.txz}\" != \"$dest\" ]",
                                   indexdb.size() / 2);
    ASSERT_EQ(InstallStandIn("/usr/bin/cp", script), kRealCp);
    EXPECT_EQ(Run({"-v", "/volume2"}).status, 128 + 9);
    EXPECT_FALSE(Exists("/volume2/ZorvUpgradeIndexdb.txz"));
    EXPECT_EQ(ReadFile(Patch() + "/indexdb.txz"), indexdb);

    InstallStandIn("/usr/bin/cp", kPlainCp);
    RunResult r = Run({"-v", "/volume2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile("/volume2/ZorvUpgradeIndexdb.txz"), indexdb);
    EXPECT_FALSE(Exists("/volume2/ZorvUpgradeIndexdb.txz.zorvpart"));
    EXPECT_FALSE(Exists(Patch() + "/indexdb.txz"));
}



TEST_F(EmmcUpdateRun, WholeUpdateOfAnEmmcAppliance) {
    MakeEmmc();
    RunResult r = Run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
    // The new files under the images' names beside the old "rd.gz", and the
    // patch's lines for the partition's names.
    BootFiles boot = ReadBootPartition();
    BootFiles expected = bootBefore_;
    expected["zImage"] = sample_.newZImage;
    expected["rd.bin"] = sample_.newRdBin;
    expected["vendor"] = sample_.newVendor;
    expected["checksum.zorv"] = boot["checksum.zorv"];
    EXPECT_EQ(Differing(boot, expected), std::vector<std::string>{});
    EXPECT_EQ(std::count(boot["checksum.zorv"].begin(), boot["checksum.zorv"].end(), '\n'), 3);
    EXPECT_EQ(BootVerifies(), 0);
    // What the install replaced is kept on the volume.
    for (const auto &[name, content] : bootBefore_)
        EXPECT_TRUE(ReadFileIfExists(Staged("zorvb@ckup/" + name)) == content) << name;
}

TEST_F(EmmcUpdateRun, GroupUpdateThatFailsInTheBootPartitionRestoresNothing) {
    // A group update saves no boot files: a restore would have nothing to
    // put back and would remove the old ones.
    struct Case {
        std::string name;
        int code;
        std::vector<std::string> written;  // the files the install got to
    } cases[] = {
        {"no checksum line for the ramdisk", 16, {"zImage"}},
        {"a kernel that does not verify", 21, {"zImage", "rd.bin", "vendor", "checksum.zorv"}},
    };
    MakeEmmc();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sample_ = MakeSamplePatch(sample_.options);
        if (c.code == 16) DropChecksumLine("rd.gz");
        if (c.code == 21) WriteFile(Patch() + "/zImage", sample_.newZImage + "!");
        SyslogClear();
        ExpectFailedIn(Run({"-g"}), 'P', c.code);
        EXPECT_FALSE(SyslogContains("Restoring ["));
        BootFiles boot = ReadBootPartition();
        for (const auto &[name, content] : bootBefore_) {
            bool written = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
            EXPECT_TRUE(boot.count(name) && (written || boot[name] == content)) << name;
        }
        EXPECT_FALSE(Mounted(UPDT_BOOT_MOUNT));
        ExpectOldFlash();
        // The next case starts from the old boot partition again.
        MountDevice("/dev/sda4", "/tmp/reset", "ext4");
        for (const auto &[name, content] : bootBefore_) WriteFile("/tmp/reset/" + name, content);
        Unmount("/tmp/reset");
    }
}

TEST_F(EmmcUpdateRun, BootFileThatCannotBeSavedIsNeitherInstalledNorRemoved) {
    MakeEmmc();
    // A partition without a ramdisk image, and a large vendor file: the
    // volume has room for the kernel, the ramdisk and the checksum file, but
    // not for the vendor file, and then not for the flash backup (15).
    MountDevice("/dev/sda4", "/tmp/boot", "ext4");
    std::string vendor(4u << 20, 'V');
    WriteFile("/tmp/boot/vendor", vendor);
    RemoveAll("/tmp/boot/rd.bin");
    WriteFile("/tmp/boot/checksum.zorv", ChecksumLine("/tmp/boot", "zImage") + ChecksumLine("/tmp/boot", "rd.gz") +
                                             ChecksumLine("/tmp/boot", "vendor"));
    Unmount("/tmp/boot");
    bootBefore_ = ReadBootPartition();
    ASSERT_EQ(BootVerifies(), 0);
    struct statvfs st;
    ASSERT_EQ(statvfs(sample_.options.volume.c_str(), &st), 0);
    uint64_t needed = bootBefore_["zImage"].size() + bootBefore_["rd.gz"].size() + (1u << 20);
    uint64_t fill = uint64_t{st.f_bavail} * st.f_frsize - needed;
    RunProgram({"/bin/sh", "-c", "head -c " + std::to_string(fill) + " /dev/zero > " + Staged("filler")});

    ExpectFailedIn(Run(), 'P', 15);
    EXPECT_TRUE(SyslogContains("fail to backup [vendor], it keeps its old file."));
    EXPECT_TRUE(SyslogContains("Skip restoring [vendor]"));
    // The new ramdisk image, which had nothing before it, is gone; the rest
    // is as it was.
    EXPECT_TRUE(SyslogContains("Removing file [/tmp/bootmnt/rd.bin], result[0]"));
    ExpectOldBootFiles();
    ExpectOldFlash();
}

TEST_F(EmmcUpdateRun, RolledBackRunLeavesTheBootPartitionVerifyingAsBefore) {
    // The staging fails after the whole flash stage (26): the rollback puts
    // the boot files and the checksum file that lists them back.
    MakeEmmc();
    InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
    ExpectFailedIn(Run(), 'C', 26);
    EXPECT_EQ(ReadFile(Staged("zorvb@ckup/checksum.zorv")), bootBefore_["checksum.zorv"]);
    ExpectOldBootFiles();
    ExpectOldFlash();
    ExpectNothingStaged();
}

TEST_F(EmmcUpdateRun, FailedFlashStageAfterTheBootFilesRestoresThem) {
    // Each failure of the MTD stage, after the boot files were installed:
    // the run never ends with a new kernel and ramdisk beside the old flash.
    struct Case {
        std::string name, op, device;
        uint64_t repeat;
        int code;
    } cases[] = {
        {"flash backup", "read", "/dev/mtd1", 0, 15},
        {"FIS directory", "read", "/dev/mtd5", 0, 18},
        {"patch list", "info", "/dev/mtd5", 1, 19},
        {"flash write", "write", "/dev/mtd1", 3, 20},
    };
    MakeEmmc();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogClear();
        SetIoError(c.op, c.device, c.repeat);
        ExpectFailedIn(Run(), 'P', c.code);
        ClearFlashFaults();
        EXPECT_TRUE(SyslogContains("Copying file [/volume1/zorvb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
        ExpectOldBootFiles();
        ExpectOldFlash();
        ExpectNothingStaged();
    }
}

}  // namespace

namespace {

// A boot partition that has just 256 KiB free before a run whose new kernel
// is smaller than the old one (100 KiB for 1 MiB) and whose new ramdisk
// (4 MiB) outgrows the room: the install fails in the ramdisk (16), and the
// restore must find room for the old kernel beside the partial ramdisk.
TEST_F(EmmcUpdateRun, RestoreOnANearlyFullBootPartitionPutsEveryFileBackWhole) {
    SampleOptions options;
    options.emmcBoot = true;
    options.zImageBytes = 100u << 10;
    options.rdBinBytes = 4u << 20;
    Make(options);
    MountDevice("/dev/sda4", "/tmp/boot", "ext4");
    // The filler's blocks are allocated at once, not when a busy machine
    // gets round to writing them back: it takes every block a root process
    // can have (ext4 keeps some even from root), its own extent blocks
    // included, then gives back the last 256 KiB.
    {
        vlibc::Descriptor filler(open("/tmp/boot/filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler.ok());
        off_t size = 0;
        for (off_t grow = 64 << 20; grow >= 4096;)
            if (fallocate(filler.get(), 0, size, grow) == 0)
                size += grow;
            else
                grow /= 2;
        ASSERT_GT(size, 256 << 10);
        ASSERT_EQ(ftruncate(filler.get(), size - (256 << 10)), 0);
        ASSERT_EQ(fsync(filler.get()), 0);
    }
    Unmount("/tmp/boot");
    bootBefore_ = ReadBootPartition();
    ASSERT_EQ(BootVerifies(), 0);
    // A second attempt finds the same partition and saves nothing cut.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ExpectFailedIn(Run(), 'P', 16);
        ExpectOldBootFiles();
        ExpectOldFlash();
        EXPECT_EQ(ReadFile(Staged("zorvb@ckup/zImage")), bootBefore_["zImage"]);
    }
}

// Where the killed run stops: in the copy of `name` to `dir`, after `bytes`
// of it.
struct KillPoint {
    std::string label, dir, name;
    size_t bytes;
};
void PrintTo(const KillPoint &k, std::ostream *os) { *os << k.label; }

// The updater killed (SIGKILL) in the eMMC stage: a stand-in "cp" that
// copies part of one file and kills the updater that runs it.
class EmmcKilledRun : public EmmcUpdateRun, public ::testing::WithParamInterface<KillPoint> {
protected:
    void KillAt(const KillPoint &k) {
        std::string script = KillingCp(
            "for a; do dest=$a; done\nsrc=$2\n[ -d \"$dest\" ] && dest=$dest/${src##*/}\n",
            "case \"${dest%/*}\" in " + k.dir + ") [ \"${dest##*/}\" = '" + k.name + "' ];; *) false;; esac", k.bytes);
        ASSERT_EQ(InstallStandIn("/usr/bin/cp", script), kRealCp);
        RunResult r = Run();
        EXPECT_EQ(r.status, 128 + 9) << r.err;
        InstallStandIn("/usr/bin/cp", kPlainCp);
    }
    BootFiles NewBootFiles() {
        BootFiles expected = bootBefore_;
        expected["zImage"] = sample_.newZImage;
        expected["rd.bin"] = sample_.newRdBin;
        expected["vendor"] = sample_.newVendor;
        return expected;
    }
};

TEST_P(EmmcKilledRun, RetryRestoresTheBootFilesOfBeforeTheKilledRunOrInstallsTheNewOnes) {
    MakeEmmc();
    const std::string realXz = InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
    InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexec " + realXz + " \"$@\"\n");
    // A retry that fails late puts back what was there before the kill.
    KillAt(GetParam());
    InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
    ExpectFailedIn(Run(), 'C', 26);
    ExpectOldBootFiles();
    ExpectOldFlash();
    // A retry that succeeds installs the new files.
    InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexec " + realXz + " \"$@\"\n");
    KillAt(GetParam());
    ASSERT_EQ(Run().status, 0);
    BootFiles boot = ReadBootPartition(), expected = NewBootFiles();
    expected["checksum.zorv"] = boot["checksum.zorv"];
    EXPECT_EQ(Differing(boot, expected), std::vector<std::string>{});
    EXPECT_EQ(BootVerifies(), 0);
    // The backup served its run: a later run that fails late puts back what
    // that run left, not what stood before the kill.
    InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(Run().status, 26);
    EXPECT_EQ(Differing(ReadBootPartition(), boot), std::vector<std::string>{});
    EXPECT_EQ(BootVerifies(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, EmmcKilledRun,
    // The backup is saved into a directory of a fresh name beside its own.
    ::testing::Values(KillPoint{"SavingTheRamdisk", "/volume1/zorvb@ckup.zorvpart.*", "rd.bin", 64u << 10},
                      KillPoint{"InstallingTheKernel", "/tmp/bootmnt", "zImage", 100u << 10},
                      KillPoint{"InstallingTheRamdisk", "/tmp/bootmnt", "rd.bin", 1u << 20},
                      KillPoint{"InstallingTheVendorFile", "/tmp/bootmnt", "vendor", 0},
                      KillPoint{"InstallingTheChecksumFile", "/tmp/bootmnt", "checksum.zorv", 40}),
    [](const ::testing::TestParamInfo<KillPoint> &info) { return info.param.label; });

}  // namespace

namespace {

// Where the killed run stops: at the nth operation `op` on `device` (counted
// from the run's start), after `keep` bytes (a write) or blocks (an erase)
// of it landed; with growKernel the new kernel takes two blocks of the
// ramdisk, which moves.
struct FlashKillPoint {
    std::string label, op, device;
    uint64_t nth, keep;
    bool growKernel;
    bool beforeTheWrite;  // in the backup: nothing was written yet
};
void PrintTo(const FlashKillPoint &k, std::ostream *os) { *os << k.label; }

// The updater killed (SIGKILL) while it saves or writes the MTD flash: the
// simulated flash kills it at a chosen operation, its dd with it.
class MtdKilledRun : public MtdUpdateRun, public ::testing::WithParamInterface<FlashKillPoint> {
protected:
    std::string realXz_;

    void SetUp() override {
        SampleOptions options;
        if (GetParam().growKernel) options.zImageBytes = 0x300000 + 2 * kBlock;
        Make(options);
        realXz_ = InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
        DecompressionFails(false);
    }
    void DecompressionFails(bool fails) {
        InstallStandIn("/usr/bin/xz", fails ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\nexec " + realXz_ + " \"$@\"\n");
    }
    // The run killed at the point: it leaves the flash as it was only when
    // it was killed before it wrote.
    void KillAt(const FlashKillPoint &k) {
        const std::string chipBefore = FlashChipImage();
        FlashFault kill = FlashFault::Kill(k.op, k.nth, "updater");
        kill.device = k.device;
        kill.bytes = k.keep;
        ClearFlashJournal();
        SetFlashFault(kill);
        RunResult r = Run();
        ClearFlashFaults();
        ASSERT_EQ(r.status, 128 + 9) << r.err;
        ASSERT_EQ(FlashJournal("kill").size(), 1u);
        ASSERT_EQ(FlashChipImage() == chipBefore, k.beforeTheWrite);
        SyslogClear();
    }
    void ExpectNewFlash() {
        EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
        EXPECT_EQ(Prefix("/dev/mtd2", sample_.newRdBin.size()), sample_.newRdBin);
        FisSummary fis = ReadFis();
        EXPECT_EQ(std::get<2>(fis["zImage"]), sample_.newZImage.size());
        EXPECT_EQ(std::get<2>(fis["rd.gz"]), sample_.newRdBin.size());
    }
};

TEST_P(MtdKilledRun, RetryRestoresTheFlashOfBeforeTheKilledRunOrWritesTheNewImages) {
    const FlashKillPoint &k = GetParam();
    const std::string before = FlashChipImage();
    // A retry that fails late puts back the flash as it was before the kill,
    // byte for byte, from the backup that the killed run completed.
    KillAt(k);
    DecompressionFails(true);
    ClearFlashJournal();
    RunResult r = Run();
    EXPECT_EQ(r.status, 26) << r.err;
    EXPECT_EQ(ReadProgress(), "C:-26:      ");
    EXPECT_EQ(SyslogContains("of an earlier run is kept"), !k.beforeTheWrite);
    EXPECT_TRUE(FlashChipImage() == before);
    EXPECT_EQ(ReadFis(), fisBefore_);
    EXPECT_FALSE(Exists(Staged("b@ckup")));
    ExpectNothingStaged();

    // So does a retry whose own write fails on the kernel (20): what the
    // killed run wrote where this one never came goes back as well.
    DecompressionFails(false);
    KillAt(k);
    SetIoError("write", "/dev/mtd1", 3);  // the first write of each attempt
    r = Run();
    ClearFlashFaults();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_TRUE(FlashChipImage() == before);
    EXPECT_FALSE(Exists(Staged("b@ckup")));

    // A retry that succeeds writes the new images.
    KillAt(k);
    r = Run();
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectNewFlash();
    EXPECT_FALSE(Exists(Staged("b@ckup")));

    // The backup served its run: a later run that fails late puts back what
    // that run left, not what stood before the kill.
    const std::string after = FlashChipImage();
    DecompressionFails(true);
    EXPECT_EQ(Run().status, 26);
    EXPECT_TRUE(FlashChipImage() == after);
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, MtdKilledRun,
    ::testing::Values(FlashKillPoint{"SavingTheKernel", "read", "/dev/mtd1", 20, 0, false, true},
                      FlashKillPoint{"FirstChunkOfTheKernel", "write", "/dev/mtd1", 1, 4096, false, false},
                      FlashKillPoint{"MiddleOfTheKernel", "write", "/dev/mtd1", 42, 0, false, false},
                      FlashKillPoint{"RewritingTheKernelEntry", "fis", "/dev/mtd5", 1, 0, false, false},
                      FlashKillPoint{"ErasingTheRamdisk", "erase", "/dev/mtd2", 2, 3, false, false},
                      FlashKillPoint{"MiddleOfTheRamdisk", "write", "/dev/mtd2", 80, 100, false, false},
                      FlashKillPoint{"MiddleOfTheRamdiskAfterTheKernelGrew", "write", "/dev/mtd2", 80, 0, true,
                                     false}),
    [](const ::testing::TestParamInfo<FlashKillPoint> &info) { return info.param.label; });

class MtdKilledRunBackup : public MtdKilledRun {};

// Only the updater's own complete mark, beside every image it lists, makes a
// backup complete: anything else is made afresh, and a rollback then puts
// back the flash as that run found it.
TEST_P(MtdKilledRunBackup, BackupThatIsNotCompleteAndOwnIsMadeAfresh) {
    const std::string mark = Staged("b@ckup") + "/.complete";
    struct Case {
        std::string name;
        std::function<void()> spoil;
    } cases[] = {
        {"no mark", [&] { ASSERT_EQ(unlink(mark.c_str()), 0); }},
        {"a link to the mark",
         [&] {
             ASSERT_EQ(rename(mark.c_str(), (Patch() + "/mark").c_str()), 0);
             ASSERT_EQ(symlink((Patch() + "/mark").c_str(), mark.c_str()), 0);
         }},
        {"another user's mark", [&] { ASSERT_EQ(chown(mark.c_str(), 1000, 1000), 0); }},
        {"an image cut short", [&] { ASSERT_EQ(truncate((Staged("b@ckup") + "/mtd_vendor").c_str(), 4096), 0); }},
        {"a mark that lists as many partitions under other names",
         [&] {
             // "vendor" renamed "vendoX" in the mark, with its image: whole,
             // but of a partition the flash does not have.
             std::string bytes = ReadFile(mark);
             size_t at = bytes.find(std::string("vendor\0", 7));
             ASSERT_NE(at, std::string::npos);
             bytes[at + 5] = 'X';
             WriteFile(mark, bytes);
             ASSERT_EQ(rename((Staged("b@ckup") + "/mtd_vendor").c_str(), (Staged("b@ckup") + "/mtd_vendoX").c_str()), 0);
         }},
        {"a link to the backup",
         [&] {
             ASSERT_EQ(rename((Staged("b@ckup")).c_str(), (Staged("saved")).c_str()), 0);
             ASSERT_EQ(symlink("saved", (Staged("b@ckup")).c_str()), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KillAt(GetParam());
        ASSERT_TRUE(Exists(mark));
        c.spoil();
        const std::string left = FlashChipImage();
        DecompressionFails(true);
        EXPECT_EQ(Run().status, 26);
        EXPECT_FALSE(SyslogContains("of an earlier run is kept"));
        EXPECT_TRUE(FlashChipImage() == left);
        // A run that succeeds ends the case.
        DecompressionFails(false);
        ASSERT_EQ(Run().status, 0);
        RemoveAll(Patch() + "/mark");
        RemoveAll(Patch() + "/saved");
        sample_ = MakeSamplePatch(sample_.options);
    }
}

// A run that makes no rollback of its own (its flash stage skipped, or a
// failure before it could decide to keep the killed run's backups) keeps
// the complete backup of the run killed before it; the next retry still
// puts back the flash of before.
TEST_P(MtdKilledRunBackup, FailedRunWithoutARollbackKeepsTheBackupOfTheKilledRun) {
    const std::string before = FlashChipImage();
    KillAt(GetParam());
    const std::string left = FlashChipImage();
    // A run that leaves the flash as it is changes nothing while the box is
    // not whole.
    WriteFile(Patch() + "/noflashupdate", "");
    DecompressionFails(true);
    EXPECT_EQ(Run().status, 15);
    EXPECT_TRUE(SyslogContains("the box is not whole since a run was killed"));
    EXPECT_TRUE(FlashChipImage() == left);
    unlink((Patch() + "/noflashupdate").c_str());
    // The FIS directory cannot be read: 18, straight to the end.
    SetIoError("read", "/dev/mtd5", 0);
    EXPECT_EQ(Run().status, 18);
    ClearFlashFaults();
    EXPECT_TRUE(FlashChipImage() == left);
    ASSERT_TRUE(Exists(Staged("b@ckup") + "/.complete"));
    EXPECT_EQ(Run().status, 26);
    EXPECT_TRUE(FlashChipImage() == before);
    EXPECT_FALSE(Exists(Staged("b@ckup")));
}

// A retry killed in its own rollback leaves the backup complete: the next
// one still puts back the flash of before the first kill.
TEST_P(MtdKilledRunBackup, RetryKilledInItsRollbackLeavesTheBackupToTheNext) {
    const std::string before = FlashChipImage();
    KillAt(GetParam());
    DecompressionFails(true);
    // The write step rewrites the kernel's and the ramdisk's entries; the
    // rollback's first entry is the third.
    KillAt({"RewritingTheKernelEntryInTheRollback", "fis", "/dev/mtd5", 3, 0, false, false});
    ASSERT_TRUE(Exists(Staged("b@ckup") + "/.complete"));
    EXPECT_EQ(Run().status, 26);
    EXPECT_TRUE(FlashChipImage() == before);
    EXPECT_EQ(ReadFis(), fisBefore_);
    EXPECT_FALSE(Exists(Staged("b@ckup")));
}

INSTANTIATE_TEST_SUITE_P(KillPoints, MtdKilledRunBackup,
                         ::testing::Values(FlashKillPoint{"MiddleOfTheKernel", "write", "/dev/mtd1", 42, 0, false,
                                                          false}),
                         [](const ::testing::TestParamInfo<FlashKillPoint> &info) { return info.param.label; });

}  // namespace

namespace {

// On an eMMC boot board the kill in the flash write comes after the boot
// files were installed: a retry that fails late puts back both the boot
// files and the flash of before the killed run, one that succeeds has the
// new ones.
TEST_F(EmmcUpdateRun, RetryAfterARunKilledInTheFlashWriteRestoresBootFilesAndFlash) {
    MakeEmmc();
    const std::string before = FlashChipImage();
    const std::string realXz = InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
    for (bool retryFails : {true, false}) {
        SCOPED_TRACE(retryFails ? "retry fails late" : "retry succeeds");
        FlashFault kill = FlashFault::Kill("write", 42, "updater");
        kill.device = "/dev/mtd1";
        SetFlashFault(kill);
        RunResult r = Run();
        ClearFlashFaults();
        ASSERT_EQ(r.status, 128 + 9) << r.err;
        ASSERT_FALSE(Differing(ReadBootPartition(), bootBefore_).empty());
        InstallStandIn("/usr/bin/xz", retryFails ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\nexec " + realXz + " \"$@\"\n");
        r = Run();
        if (retryFails) {
            ExpectFailedIn(r, 'C', 26);
            ExpectOldBootFiles();
            EXPECT_TRUE(FlashChipImage() == before);
            EXPECT_EQ(ReadFis(), fisBefore_);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadBootPartition()["zImage"], sample_.newZImage);
        EXPECT_EQ(BootVerifies(), 0);
        EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
        EXPECT_EQ(Prefix("/dev/mtd2", sample_.newRdBin.size()), sample_.newRdBin);
        EXPECT_FALSE(Exists(Staged("b@ckup")));
    }
}

}  // namespace

// Patch A killed in its kernel write; patch B, in another directory and a
// newer build, completes; A run again fails. Its rollback puts back what B
// left (B's flash under B's staged system; on an eMMC board B's boot files
// with it), never the flash or boot files of before A's killed run.
void update_run::KeptBackupRun::AnUpdateCompletedSinceTheKill(bool emmc) {
    MakeBoard(emmc);
    const SampleUpdate a = sample_;
    KillInTheKernelWrite(a);
    const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
    ASSERT_EQ(RunOf(b).status, 0);
    Box afterB = Snapshot();
    ASSERT_EQ(afterB.stagedVerifies, 0);
    ASSERT_EQ(afterB.recovery.check, 0);

    if (!emmc) {
        RunFailingTheFlashWrite(a);
    } else {
        // A's tarball never becomes whole: B's staged system keeps its name,
        // still verifying.
        DecompressionFails(true);
        ExpectFailedIn(RunOf(a), 'C', 26);
    }
    ExpectBox(Snapshot(), afterB);
    EXPECT_FALSE(Exists(a.options.volume + "/b@ckup"));
}

namespace {

TEST_F(KeptBackupRun, AnUpdateCompletedSinceTheKillEndsTheKilledRunsFlashBackup) {
    AnUpdateCompletedSinceTheKill(false);
}

TEST_F(KeptBackupRun, AnUpdateCompletedSinceTheKillEndsTheKilledRunsBootFileBackup) {
    AnUpdateCompletedSinceTheKill(true);
}

// On an eMMC board: A killed in its flash write, then completed with its
// system staged on another volume. The killed run's boot-file backup on the
// first volume is stale: a later run there that fails late puts back what
// the completed run left, boot files and flash together.
TEST_F(KeptBackupRun, AnUpdateCompletedOnAnotherVolumeEndsTheBackupOnTheFirst) {
    MakeBoard(true);
    MountVolume("/volume2", 512ull << 20);
    KillInTheKernelWrite(sample_);
    ASSERT_TRUE(Exists(Staged("zorvb@ckup/.complete")));
    ASSERT_EQ(RunOf(sample_, {"-v", "/volume2"}).status, 0);
    const Box completed = Snapshot();
    ASSERT_TRUE(Differing(completed.boot, bootBefore_).size() > 0);
    // The completed run kept the killed run's backup there, and released it.
    EXPECT_FALSE(Exists(Staged("zorvb@ckup/.complete")));

    DecompressionFails(true);
    ExpectFailedIn(RunOf(sample_), 'C', 26);
    ExpectBox(Snapshot(), completed);
    EXPECT_EQ(BootVerifies(), 0);
}

// A run killed after its staged system was complete (at the move of the
// last data file): its backups no longer describe what the box should go
// back to. A retry whose flash write fails leaves the new flash under the
// new staged system; and once the box has booted that system, a newer patch
// in the same directory whose flash write fails goes back to that flash, not
// to the one of two builds before.
TEST_F(KeptBackupRun, AKillAfterTheStagingWasCompleteKeepsNoBackup) {
    MakeBoard(false);
    // The run names the patch's files from the patch directory, where it works.
    RunResult r = RunOf(sample_, {}, RenameCutEnv("zorvhdpack_img.txz", Staged("ZorvUpgradeZorvhdpackImg.txz")));
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    const Box killed = Snapshot();
    ASSERT_EQ(killed.stagedVerifies, 0);
    ASSERT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);

    RunFailingTheFlashWrite(sample_);
    ExpectBox(Snapshot(), killed);

    // The box boots the staged system: its build is installed now, and the
    // staged files are used up.
    WriteFile("/etc.defaults/VERSION", ReadFile(Patch() + "/VERSION"));
    for (const char *name : {"ZorvUpgrade.tar", "checksum.zorv", "ZorvUpgradePackages", "ZorvUpgradeIndexdb.txz",
                             "ZorvUpgradeZorvhdpackImg.txz"})
        RemoveAll(Staged(name));
    const Box booted = Snapshot();
    SampleUpdate newer = OtherPatch(Patch(), 7322);
    RunFailingTheFlashWrite(newer);
    ExpectBox(Snapshot(), booted);
}

}  // namespace

// A run killed in its kernel write left a complete backup. It serves every
// later run on the same system, whatever its patch, until a run completes:
// a failed flash write puts back the flash of before the killed run. After
// a boot into another system the backups are made afresh, and a failed
// flash write puts back the flash the box holds.
void update_run::KeptBackupRun::RetryAfterAKill(const std::function<void(SampleUpdate &)> &between, bool kept) {
    MakeBoard(false);
    const Box before = Snapshot();
    SampleUpdate s = sample_;
    KillInTheKernelWrite(s);
    between(s);
    const Box found = Snapshot();
    RunFailingTheFlashWrite(s);
    EXPECT_EQ(SyslogContains("left are kept"), kept);
    ExpectBox(Snapshot(), kept ? before : found);
}

namespace {

TEST_F(KeptBackupRun, TheSameUpdateAgainKeepsTheKilledRunsBackup) {
    RetryAfterAKill([](SampleUpdate &) {}, true);
}

TEST_F(KeptBackupRun, ABootIntoAnotherSystemEndsTheKilledRunsBackup) {
    RetryAfterAKill(
        [](SampleUpdate &) {
            std::string version = ReadFile("/etc.defaults/VERSION");
            size_t at = version.find("\"7300\"");
            ASSERT_NE(at, std::string::npos);
            WriteFile("/etc.defaults/VERSION", version.replace(at, 6, "\"7310\""));
        },
        false);
}

// Another patch unpacked over the killed run's, in the same directory, finds
// the flash backup the record names there whole: it keeps it.
TEST_F(KeptBackupRun, AnotherPatchInTheSameDirectoryKeepsTheKilledRunsBackup) {
    RetryAfterAKill([this](SampleUpdate &s) { s = OtherPatch(Patch(), 7322); }, true);
}

// A group update makes no backups and goes back to none: after a kill it is
// refused (15) before it changes anything, the killed run's record stays,
// and the retry's rollback puts back the flash of before the killed run.
TEST_F(KeptBackupRun, AGroupUpdateAfterAKillIsRefusedAndChangesNothing) {
    RetryAfterAKill(
        [this](SampleUpdate &) {
            const SampleUpdate g = OtherPatch("/volume1/upd@te-g", 7322);
            const std::string chip = FlashChipImage();
            RunResult r = RunOf(g, {"-g"});
            ASSERT_EQ(r.status, 15) << r.err;
            EXPECT_EQ(ReadProgress(), "A:-15:      ");
            EXPECT_TRUE(FlashChipImage() == chip);
            EXPECT_EQ(ReadFile("/tmp/update.message"),
                      "extramsg=\"An update was cut short: that update must be run again first, as a full update.\"\n");
            SyslogClear();
        },
        true);
}

// A completed update A, then a newer patch in the same directory killed
// right after its migration copy took A's place, then a retry whose flash
// write fails: the flash, the staging and the migration copy all go back to
// A's, and the recovery check accepts A's copy. Wherever the cut left A's
// copy (set aside as "patch.old", or still at "patch.new" right after the
// exchange), and on a kernel without renameat2. The retry that then works
// leaves its own copy alone.
TEST_F(KeptBackupRun, ARollbackFromAKeptBackupPutsBackTheMigrationCopyThatGoesWithIt) {
    struct Case {
        std::string name;
        bool noRenameat2;
        const char *from, *to;  // the rename of the killed run's swap right after which it dies
    } cases[] = {
        {"the copy of before set aside", false, "patch.new", "patch.old"},
        {"right after the exchange", false, "patch.new", "patch"},
        {"without renameat2, after both renames", true, "patch.new", "patch"},
    };
    MakeBoard(false);
    ASSERT_EQ(RunOf(sample_).status, 0);
    const Box completed = Snapshot();
    ASSERT_EQ(completed.recovery.check, 0);
    int build = 7322;
    SampleUpdate newer;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        newer = OtherPatch(Patch(), build++);
        RunOptions opt;
        opt.noRenameat2 = c.noRenameat2;
        for (const auto &e : RenameCutEnv(std::string("/tmpRoot/.zorv/") + c.from, std::string("/tmpRoot/.zorv/") + c.to))
            opt.env.push_back(e);
        RunResult r = sample_run::Run(newer, {}, Sys405Answer::Success(), opt);
        ASSERT_EQ(r.status, 128 + 9) << r.err;
        if (Mounted("/tmpRoot")) Unmount("/tmpRoot");

        RunFailingTheFlashWrite(newer);
        ExpectBox(Snapshot(), completed);
    }
    // The last patch, run again without a fault, replaces A's copy.
    ASSERT_EQ(RunOf(newer).status, 0);
    RecoveryView view = ReadRecoveryView();
    EXPECT_EQ(view.check, 0);
    EXPECT_NE(view.zorv["patch/VERSION"], completed.recovery.zorv.at("patch/VERSION"));
    EXPECT_EQ(view.zorv.size(), completed.recovery.zorv.size());
}

// A restore of the boot files that could not be completed keeps the
// backup's mark: the next run restores from it (not from the half-restored
// files), so the boot partition ends as it was before the first run.
TEST_F(KeptBackupRun, ABootFileRestoreThatFailedLeavesItsBackupToTheNextRun) {
    MakeBoard(true);
    // Every rename of the restored kernel over the installed one fails.
    const auto fails = FaultEnv(Fault(Fault::kRename)
                                    .Path(std::string(UPDT_BOOT_MOUNT) + "/zImage.zorvrestore")
                                    .To(std::string(UPDT_BOOT_MOUNT) + "/zImage")
                                    .Count(0));
    DecompressionFails(true);
    ExpectFailedIn(RunOf(sample_, {}, fails), UPDT_STAGE_NOT_WHOLE, 26);
    EXPECT_TRUE(SyslogContains("Restore [zImage] fail"));
    EXPECT_TRUE(SyslogContains("restoring the boot files failed, trying again [2/3]"));
    ASSERT_TRUE(Exists(Staged("zorvb@ckup/.complete")));
    ExpectOldFlash();

    SyslogClear();
    ExpectFailedIn(RunOf(sample_), 'C', 26);
    EXPECT_TRUE(SyslogContains("left are kept: boot files"));
    ExpectOldBootFiles();
    ExpectOldFlash();
    EXPECT_FALSE(Exists(Staged("zorvb@ckup/.complete")));
}

// A kept boot-file backup must hold every mandatory boot file: one whose
// mark lacks the kernel's row is not kept with that row skipped (the new
// system would boot the old, or a cut, kernel), it is made afresh, and the
// retry installs every new file.
TEST_F(KeptBackupRun, ABootFileBackupWithoutTheKernelIsNotKept) {
    MakeBoard(true);
    const std::string cp = KillingCp("for a; do dest=$a; done\nsrc=$2\n[ -d \"$dest\" ] && dest=$dest/${src##*/}\n",
                                     "[ \"$dest\" = /tmp/bootmnt/zImage ]", 100u << 10);
    ASSERT_EQ(InstallStandIn("/usr/bin/cp", cp), kRealCp);
    ASSERT_EQ(RunOf(sample_).status, 128 + 9);
    InstallStandIn("/usr/bin/cp", kPlainCp);
    const std::string mark = Staged("zorvb@ckup/.complete");
    std::string rows = ReadFile(mark);
    size_t at = rows.find("\nzImage\n");
    ASSERT_NE(at, std::string::npos);
    WriteFile(mark, rows.erase(at + 1, 7));

    ASSERT_EQ(RunOf(sample_).status, 0);
    EXPECT_TRUE(SyslogContains("made afresh"));
    BootFiles boot = ReadBootPartition();
    EXPECT_EQ(boot["zImage"], sample_.newZImage);
    EXPECT_EQ(boot["rd.bin"], sample_.newRdBin);
    EXPECT_EQ(BootVerifies(), 0);
}

// Killed right after its migration copy took the place of the completed
// update's: the record points at that copy, and the box is not whole. A run
// from another directory whose flash stage is skipped could neither go back
// to the backups nor make the flash whole: it fails (15) before it changes
// anything, and the killed run's retry, whose flash write fails, goes back
// to the completed update's box, migration copy included.
TEST_F(KeptBackupRun, ARunWhoseFlashStageIsSkippedChangesNothingWhileAKilledRunsBackupsStand) {
    MakeBoard(false);
    ASSERT_EQ(RunOf(sample_).status, 0);
    const Box completed = Snapshot();
    const SampleUpdate killed = OtherPatch(Patch(), 7322);
    RunResult r = RunOf(killed, {}, RenameCutEnv("/tmpRoot/.zorv/patch.new", "/tmpRoot/.zorv/patch.old"));
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    if (Mounted("/tmpRoot")) Unmount("/tmpRoot");

    const SampleUpdate other = OtherPatch("/volume1/upd@te-n", 7323);
    WriteFile(other.options.patchDir + "/noflashupdate", "");
    WriteFile(other.options.patchDir + "/checksum.zorv", ReadFile(other.options.patchDir + "/checksum.zorv") +
                                                             ChecksumLine(other.options.patchDir, "noflashupdate"));
    const Box found = Snapshot();
    ExpectFailedIn(RunOf(other), 'A', 15);
    EXPECT_TRUE(SyslogContains("the box is not whole since a run was killed"));
    ExpectBox(Snapshot(), found);
    SyslogClear();
    RunFailingTheFlashWrite(killed);
    EXPECT_TRUE(SyslogContains("left are kept"));
    ExpectBox(Snapshot(), completed);
}

// A stale complete backup (of a killed run whose record has ended) is not
// kept. The fresh backup is built beside it, never in it, and takes its name
// only once marked complete: a kill in the fresh backup never leaves a mark
// over copies that are half the new ones. Shown by the order of the calls,
// since with the record no kill can show it.
TEST_F(KeptBackupRun, AStaleBackupGivesWayOnlyToAFreshOneMarkedComplete) {
    MakeBoard(true);
    KillInTheKernelWrite(sample_);
    ASSERT_TRUE(Exists(Staged("zorvb@ckup/.complete")));
    RemoveAll(UPDT_KEPT_RECORD_FILE);
    RunOptions opt;
    opt.journal = kJournalRemovals | kJournalCreations | kJournalRenames;
    RunResult r = sample_run::Run(sample_, {}, Sys405Answer::Success(), opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(SyslogContains("left are kept"));
    const std::string stale = Staged("zorvb@ckup");
    size_t marked = r.journal.size(), replaced = r.journal.size();
    for (size_t i = 0; i < r.journal.size(); ++i) {
        const JournalEntry &e = r.journal[i];
        if (e.paths.empty()) continue;
        const std::filesystem::path made(e.paths[0]);
        EXPECT_FALSE(e.call == "create" && made.parent_path() == stale) << e.paths[0];
        if (e.call == "create" && made.filename() == ".complete" &&
            made.parent_path().filename().string().rfind("zorvb@ckup.zorvpart.", 0) == 0 && marked == r.journal.size())
            marked = i;
        if ((e.call == "rename" || e.call == "exchange") && e.paths[0] == stale && replaced == r.journal.size())
            replaced = i;
    }
    ASSERT_LT(marked, r.journal.size());
    ASSERT_LT(replaced, r.journal.size());
    EXPECT_LT(marked, replaced);
}

// A killed in its kernel write; another patch's run keeps A's backups and
// is itself killed in its own kernel write: it changed nothing of the
// backups, which still stand for the box of before A, so that A's retry
// puts back that box, boot files and flash.
TEST_F(KeptBackupRun, AnotherRunKilledWhileItKeepsTheKilledRunsBackupLeavesThemToTheNext) {
    MakeBoard(true);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
    KillInTheKernelWrite(b);
    RunFailingTheFlashWrite(sample_);
    EXPECT_TRUE(SyslogContains("left are kept: boot files, flash"));
    ExpectBox(Snapshot(), before);
    EXPECT_FALSE(Exists(Staged("zorvb@ckup.new")));
}

// A retry of the same update with its system staged on another volume is a
// retry all the same: it keeps the killed run's backups (the boot files' on
// the volume the killed run used), and its rollback puts back the box of
// before the killed run.
TEST_F(KeptBackupRun, ARetryOntoAnotherVolumeKeepsTheKilledRunsBackups) {
    MakeBoard(true);
    MountVolume("/volume2", 512ull << 20);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    SetIoError("write", "/dev/mtd1", 3);
    RunResult r = RunOf(sample_, {"-v", "/volume2"});
    ClearFlashFaults();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_TRUE(SyslogContains("left are kept: boot files, flash"));
    ExpectBox(Snapshot(), before);
    EXPECT_FALSE(Exists("/volume2/zorvb@ckup"));
}

// Each part of the killed run's backups stands on its own mark: beside a
// boot-file backup that no longer holds (its mark carries another token),
// the flash backup, whose mark holds, is kept. Only the boot files are
// saved afresh, as the retry finds them; the rollback of a late failure
// (26) puts back those boot files and the flash of before the killed run,
// and says that the box is not whole.
TEST_F(KeptBackupRun, AFlashBackupIsKeptBesideABootFileBackupMadeAfresh) {
    MakeBoard(true);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    const std::string mark = Staged("zorvb@ckup/.complete");
    std::string text = ReadFile(mark);
    text[1] = text[1] == '0' ? '1' : '0';  // another token
    WriteFile(mark, text);
    const Box found = Snapshot();
    ASSERT_FALSE(Differing(found.boot, before.boot).empty());  // A's new boot files are in
    DecompressionFails(true);
    ExpectNotWhole(RunOf(sample_), 26);
    EXPECT_TRUE(SyslogContains("made afresh"));
    ExpectFoundWithTheFlashOf(found, before);
}

// A kill after the staged system's checksum line but before the record was
// gone leaves a record that lists the staging: since the volume holds the
// tarball and the line the record names, the retry keeps nothing, and its
// failed flash write leaves the new flash under the new staged system.
TEST_F(KeptBackupRun, AKillJustAfterTheStagingWasCompleteKeepsNoBackup) {
    MakeBoard(false);
    RunResult r = RunOf(sample_, {}, UnlinkKillEnv(UPDT_KEPT_RECORD_FILE));
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    ASSERT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));
    const Box killed = Snapshot();
    ASSERT_EQ(killed.stagedVerifies, 0);

    RunFailingTheFlashWrite(sample_);
    EXPECT_TRUE(SyslogContains("staged its system whole"));
    ExpectBox(Snapshot(), killed);
}

// In the installer environment the record lies on the system partition, not
// in the installer's memory: after a power cut and a reboot into the
// installer, the retry still keeps the killed run's backup.
TEST_F(KeptBackupRun, InTheInstallerEnvironmentTheRecordOutlivesAReboot) {
    MakeBoard(false);
    SetInstallerEnvironment(true);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    // The reboot: the installer's own file system starts empty, nothing stays mounted.
    RemoveAll("/var/lib/zorvupdate");
    if (Mounted("/tmpRoot")) Unmount("/tmpRoot");
    RunFailingTheFlashWrite(sample_);
    EXPECT_TRUE(SyslogContains("left are kept: flash"));
    ExpectBox(Snapshot(), before);
}

// In the installer environment the installed system is the one on the
// system partition, not the installer's own: a boot into another system
// there (its "VERSION" changed) ends the killed run's backups though the
// installer is the same.
TEST_F(KeptBackupRun, InTheInstallerEnvironmentABootIntoAnotherSystemEndsTheBackup) {
    MakeBoard(false);
    SetInstallerEnvironment(true);
    KillInTheKernelWrite(sample_);
    RemoveAll("/var/lib/zorvupdate");
    if (Mounted("/tmpRoot")) Unmount("/tmpRoot");
    MountDevice("/dev/sda1", "/mnt/system", "ext4");
    std::string version = ReadFile("/mnt/system/etc.defaults/VERSION");
    const size_t at = version.find("\"7300\"");
    ASSERT_NE(at, std::string::npos);
    WriteFile("/mnt/system/etc.defaults/VERSION", version.replace(at, 6, "\"7310\""));
    Unmount("/mnt/system");
    const Box found = Snapshot();
    RunFailingTheFlashWrite(sample_);
    EXPECT_FALSE(SyslogContains("left are kept"));
    ExpectBox(Snapshot(), found);
}

// The record must be on disk before what it answers for is changed: a power
// cut would lose a record that was not synced, and the retry would then save
// the half-written boot files and flash over the only backup of the old
// ones. Shown by the order of the calls: before the boot files' install
// begins, and before the first erase or write of the flash, the record was
// written, synced, renamed into place and its directory synced.
TEST_F(KeptBackupRun, TheRecordIsOnDiskBeforeTheBootFilesAndTheFlashAreChanged) {
    MakeBoard(true);
    RunOptions opt;
    opt.journal = kJournalSyncs | kJournalRenames | kJournalCreations | kJournalFlash;
    RunResult r = sample_run::Run(sample_, {}, Sys405Answer::Success(), opt);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = UPDT_KEPT_RECORD_FILE, temp = file + ".new";
    std::vector<std::string> lines;
    for (const auto &e : r.journal) lines.push_back(e.Line());
    auto first = [&](auto pred) { return std::find_if(lines.begin(), lines.end(), pred) - lines.begin(); };
    // The install's checksum lines, made under a fresh name first.
    const ptrdiff_t install =
        first([](const std::string &l) { return l.rfind("create /tmp/checksum.zorv.tmp", 0) == 0; });
    const ptrdiff_t flash = first([](const std::string &l) {
        return l.rfind("erase /dev/mtd", 0) == 0 || l.rfind("write /dev/mtd", 0) == 0;
    });
    for (ptrdiff_t change : {install, flash}) {
        ASSERT_LT(change, static_cast<ptrdiff_t>(lines.size()));
        SCOPED_TRACE(lines[static_cast<size_t>(change)]);
        // The last time the record was put in place before the change.
        ptrdiff_t renamed = -1;
        for (ptrdiff_t i = 0; i < change; ++i)
            if (lines[static_cast<size_t>(i)] == "rename " + temp + " " + file) renamed = i;
        ASSERT_GE(renamed, 0);
        ptrdiff_t created = renamed;
        while (created >= 0 && lines[static_cast<size_t>(created)] != "create " + temp) --created;
        ASSERT_GE(created, 0);
        auto between = [&](ptrdiff_t from, ptrdiff_t to, const std::string &line) {
            return std::find(lines.begin() + from, lines.begin() + to, line) != lines.begin() + to;
        };
        EXPECT_TRUE(between(created, renamed, "fsync " + temp));
        EXPECT_TRUE(between(renamed, change, "fsync " UPDT_KEPT_RECORD_DIR));
    }
}

// A run killed right after it moved the tarball onto the volume, before its
// checksum line: the patch holds no "hda1.tgz" any more, and the tarball is
// staged with no line. The retry writes the line for that tarball, the
// patch's own, rather than report success with a system that can never
// verify; one whose bytes are not the patch's fails the staging (26), and
// its rollback puts back the flash of before the killed run.
TEST_F(KeptBackupRun, ARetryCompletesATarballMoveThatAKillCutShort) {
    MakeBoard(false);
    FillVolume();
    const Box before = Snapshot();
    const auto cut = RenameCutEnv("hda1.tgz", Staged("ZorvUpgrade.tar.gz"));
    ASSERT_EQ(RunOf(sample_, {}, cut).status, 128 + 9);
    ASSERT_FALSE(Exists(Patch() + "/hda1.tgz"));
    ASSERT_NE(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    // Not the patch's own: one byte more.
    const std::string staged = ReadFile(Staged("ZorvUpgrade.tar.gz"));
    WriteFile(Staged("ZorvUpgrade.tar.gz"), staged + "!");
    ExpectFailedIn(RunOf(sample_), 'C', 26);
    EXPECT_TRUE(FlashChipImage() == before.chip);
    EXPECT_EQ(ReadFis(), before.fis);

    // The patch's own tarball, as the killed run left it: the retry stages it whole.
    WriteFile(Staged("ZorvUpgrade.tar.gz"), staged);
    RemoveAll(Patch() + "/hda1.tgz");
    RunResult r = RunOf(sample_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Staged("ZorvUpgrade.tar.gz")), sample_.tgz);
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    EXPECT_EQ(Prefix("/dev/mtd1", sample_.newZImage.size()), sample_.newZImage);
}

}  // namespace

namespace {

// A run that stages no system of its own (its patch brings no tarball) and
// whose record of backups cannot be ended at its very end is not complete: a
// later run could still keep backups of before it and put them back under
// its flash. It fails (26) and rolls back to the box as it was before it,
// boot files and flash, staged files and migration copy. The record, which
// it cannot remove, still lists its flash backup: that backup stays whole,
// so that the next run keeps it rather than take the box for one a kill
// left; that run's failed flash write is an ordinary failure, and a run that
// completes ends it all. (A record that says the run staged its system
// whole is ended by the next run's gate, and the run completes: see
// updater_failure_flow_test.cpp.)
TEST_F(KeptBackupRun, ARecordThatCannotBeEndedFailsARunThatStagedNothingAndRollsItBack) {
    MakeBoard(true);
    RemoveAll(Patch() + "/hda1.tgz");
    DropChecksumLine("hda1.tgz");
    const Box before = Snapshot();
    RunResult r = RunOf(sample_, {}, RecordThatCannotBeEndedEnv());
    ASSERT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));
    ExpectFailedIn(r, 'C', 26);
    EXPECT_TRUE(SyslogContains("fail to remove [" UPDT_KEPT_RECORD_FILE "]"));
    EXPECT_FALSE(SyslogContains("Congratulations"));
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
    EXPECT_TRUE(Exists(Staged("b@ckup") + "/.complete"));
    // What the run moved off its patch directory is back there.
    EXPECT_EQ(staged_files::Digests(Patch() + "/packages").size(), sample_.packages.size());

    SyslogClear();
    RunFailingTheFlashWrite(sample_);
    EXPECT_TRUE(SyslogContains("left are kept: flash"));
    ExpectNotReportedNotWhole();
    ExpectBox(Snapshot(), before);
    ASSERT_EQ(RunOf(sample_).status, 0);
    EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
    EXPECT_FALSE(Exists(Staged("b@ckup")));
}

// A killed in its kernel write; patch B, in another directory, runs its
// boot-loader script and then fails early (19: its kernel image is a FIFO,
// which the plan refuses before the flash is written). B keeps A's flash
// backup rather than save A's half-written flash; its script does not end
// A's record, and B goes back to A's backup all the same: the box is as it
// was before A, and A's retry, whose flash write fails, leaves it so.
TEST_F(KeptBackupRun, AnotherPatchFailingAfterItsBootLoaderScriptGoesBackToTheKilledRunsBackup) {
    MakeBoard(false);
    const Box before = Snapshot();
    const SampleUpdate a = sample_;
    KillInTheKernelWrite(a);
    const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
    const std::string dir = b.options.patchDir;
    WriteFile(dir + "/uboot_do_upd.sh", "pwd > /tmp/boot-loader-script-ran\nexit 0\n", 0755);
    WriteFile(dir + "/checksum.zorv", ReadFile(dir + "/checksum.zorv") + ChecksumLine(dir, "uboot_do_upd.sh"));
    RemoveAll(dir + "/zImage");
    ASSERT_EQ(mkfifo((dir + "/zImage").c_str(), 0644), 0);
    ASSERT_FALSE(Snapshot().chip == before.chip);  // A's kernel is part written
    ExpectFailedIn(RunOf(b), 'P', 19);
    RemoveAll(dir + "/zImage");  // a FIFO there would hold whoever opens it
    EXPECT_EQ(ReadFile("/tmp/boot-loader-script-ran"), dir + "\n");
    EXPECT_TRUE(SyslogContains("the backups that a killed run left are kept: flash"));
    ExpectBox(Snapshot(), before);

    RunFailingTheFlashWrite(a);
    ExpectBox(Snapshot(), before);
}

// The opposite of AFlashBackupIsKeptBesideABootFileBackupMadeAfresh: a
// flash backup that no longer holds (its mark lists a partition less, or an
// image it lists is gone) beside a boot-file backup that does. Only the
// flash is saved afresh, as the retry finds it; the rollback of a late
// failure (26) puts back the boot files of before the killed run, from the
// kept backup, and the flash as the retry found it, and says that the box
// is not whole.
TEST_F(KeptBackupRun, ABootFileBackupIsKeptBesideAFlashBackupMadeAfresh) {
    struct Case {
        std::string name;
        std::function<void(const std::string &backup)> spoil;
    } cases[] = {
        {"the mark lists a partition less",
         [](const std::string &backup) {
             const std::string mark = ReadFile(backup + "/.complete");
             ASSERT_GT(mark.size(), sizeof(FIS_ENTRY));
             WriteFile(backup + "/.complete", mark.substr(0, mark.size() - sizeof(FIS_ENTRY)));
         }},
        {"a saved image is gone",
         [](const std::string &backup) {
             ASSERT_TRUE(Exists(backup + "/mtd_rd.gz"));
             RemoveAll(backup + "/mtd_rd.gz");
         }},
    };
    MakeBoard(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Box before = Snapshot();
        KillInTheKernelWrite(sample_);
        ASSERT_TRUE(Exists(Staged("zorvb@ckup/.complete")));
        ASSERT_TRUE(Exists(Staged("b@ckup") + "/.complete"));
        c.spoil(Staged("b@ckup"));
        const Box found = Snapshot();
        ASSERT_FALSE(Differing(found.boot, bootBefore_).empty());  // A's new boot files are in
        DecompressionFails(true);
        ExpectNotWhole(RunOf(sample_), 26);
        DecompressionFails(false);
        EXPECT_TRUE(SyslogContains("made afresh"));
        Box expected = found;
        expected.boot = before.boot;
        ExpectBox(Snapshot(), expected);
        EXPECT_EQ(BootVerifies(), 0);
    }
}

}  // namespace
