// The record of backups that a killed run left, seen through whole update
// runs: the fixture that kills a run, runs others after it and compares the
// box they leave with the box of before, shared by the files of its cases.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sample_run.h"
#include "sample_update.h"
#include "staged_files.h"
#include "update_run_fixture.h"

namespace update_run {

using staged_files::StagedFiles;

// The box as a rollback must leave it, byte for byte: the chip with its FIS
// directory, the boot files (eMMC boards), the staged files with whether
// their checksum line verifies, and the migration copy with what the
// recovery check (-a) answers.
struct Box {
    std::string chip;
    FisSummary fis;
    BootFiles boot;
    std::map<std::string, std::string> staged;
    int stagedVerifies = -1;
    RecoveryView recovery;
};

// The backups that a killed run left complete serve every later run, whatever
// its patch, patch directory or volume, until a run completes or the box
// boots another system: each part whose mark still holds is kept, and only
// the parts not held whole are made afresh from what the box holds. A
// rollback puts back exactly that.
class KeptBackupRun : public EmmcUpdateRun {
protected:
    bool emmc_ = false;
    std::string realXz_;

    void MakeBoard(bool emmc, const SampleOptions &base = {}) {
        emmc_ = emmc;
        SampleOptions options = base;
        options.emmcBoot = emmc;
        Make(options);
        bootBefore_ = sample_.oldBootFiles;
        realXz_ = InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
        DecompressionFails(false);
    }
    void DecompressionFails(bool fails) {
        InstallStandIn("/usr/bin/xz", fails ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\nexec " + realXz_ + " \"$@\"\n");
    }
    Box Snapshot() {
        Box b;
        b.chip = FlashChipImage();
        b.fis = ReadFis();
        if (emmc_) b.boot = ReadBootPartition();
        b.staged = StagedFiles(sample_.options.volume);
        b.stagedVerifies = ChecksumDirVerify(sample_.options.volume.c_str());
        b.recovery = ReadRecoveryView();
        return b;
    }
    void ExpectBox(const Box &now, const Box &expected) {
        EXPECT_TRUE(now.chip == expected.chip) << "the flash differs";
        EXPECT_EQ(now.fis, expected.fis);
        EXPECT_EQ(Differing(now.boot, expected.boot), std::vector<std::string>{});
        EXPECT_TRUE(now.staged == expected.staged) << "the staged files differ";
        EXPECT_EQ(now.stagedVerifies, expected.stagedVerifies);
        ExpectSameRecovery(now.recovery, expected.recovery);
    }
    // The box `found`, but for the flash and its FIS directory of `before`,
    // and its boot files verifying: what a late failure leaves when only
    // the flash backup of before was kept.
    void ExpectFoundWithTheFlashOf(const Box &found, const Box &before) {
        Box expected = found;
        expected.chip = before.chip;
        expected.fis = before.fis;
        ExpectBox(Snapshot(), expected);
        EXPECT_EQ(BootVerifies(), 0);
    }
    // What a completed run of `s` leaves of the box `before`, byte for byte:
    // each partition the patch brings an image for holds that image, erased
    // after it, and its FIS entry gives the image's length; the rest of the
    // chip is as it was (the directory's own block is compared by the
    // entries it holds). On an eMMC board the boot partition holds the new
    // images beside the files the install left, the files of `before` where
    // the patch brings none. The recovery check accepts the migration copy.
    void ExpectTheCompletedBox(const SampleUpdate &s, const Box &before, const Box &now) {
        constexpr uint32_t kChipBase = 0xF8000000u;
        std::map<std::string, std::string> images = {{"rd.gz", s.newRdBin}};
        if (s.options.withZImage) images["zImage"] = s.newZImage;
        if (s.options.emmcBoot && s.options.withVendor) images["vendor"] = s.newVendor;
        std::string chip = before.chip;
        FisSummary fis = before.fis;
        for (const auto &[name, image] : images) {
            ASSERT_EQ(fis.count(name), 1u) << name;
            auto &[base, size, length] = fis[name];
            ASSERT_LE(image.size(), size) << name;
            chip.replace(base - kChipBase, size, image + std::string(size - image.size(), '\xff'));
            length = static_cast<uint32_t>(image.size());
        }
        const auto &[dirBase, dirSize, dirLength] = before.fis.at("FIS Directory");
        (void)dirLength;
        chip.replace(dirBase - kChipBase, dirSize, now.chip.substr(dirBase - kChipBase, dirSize));
        EXPECT_TRUE(now.chip == chip) << "the flash is not the new one";
        EXPECT_EQ(now.fis, fis);
        if (s.options.emmcBoot) {
            BootFiles boot = before.boot;
            if (s.options.withZImage) boot["zImage"] = s.newZImage;
            boot["rd.bin"] = s.newRdBin;
            if (s.options.withVendor) boot["vendor"] = s.newVendor;
            boot["checksum.zorv"] = now.boot.count("checksum.zorv") ? now.boot.at("checksum.zorv") : "";
            EXPECT_EQ(Differing(now.boot, boot), std::vector<std::string>{});
        }
        EXPECT_EQ(now.recovery.check, 0);
    }
    RunResult RunOf(const SampleUpdate &s, const std::vector<std::string> &args = {},
                    const std::vector<std::string> &env = {}) {
        RunOptions base;
        base.env.insert(base.env.end(), env.begin(), env.end());
        return sample_run::Run(s, args, Sys405Answer::Success(), base);
    }
    // The run of `s` killed (SIGKILL) in the middle of its kernel write.
    void KillInTheKernelWrite(const SampleUpdate &s, const std::vector<std::string> &args = {}) {
        FlashFault kill = FlashFault::Kill("write", 42, "updater");
        kill.device = "/dev/mtd1";
        SetFlashFault(kill);
        RunResult r = RunOf(s, args);
        ClearFlashFaults();
        ASSERT_EQ(r.status, 128 + 9) << r.err;
        SyslogClear();
    }
    // The run of `s` whose flash write fails (20) on its first write of the
    // kernel partition, every attempt.
    // `notWhole`: the run is known not to give back a whole box (the
    // backups of a killed run before it were gone), and says so.
    void RunFailingTheFlashWrite(const SampleUpdate &s, bool notWhole = false) {
        SetIoError("write", "/dev/mtd1", 3);
        RunResult r = RunOf(s);
        ClearFlashFaults();
        ExpectFailure(r, 'P', 20, notWhole);
    }
    // The run of `s` killed (SIGKILL) in its decompression, its flash stage
    // complete: a stand-in xz writes part of the tarball and kills the run
    // itself, the outermost updater above it (the decompression child, a
    // fork of the run, is one too), whose end takes the child and xz along.
    void KillInTheDecompression(const SampleUpdate &s) {
        InstallStandIn("/usr/bin/xz", "#!/bin/sh\nyes killed | head -c 65536\np=$PPID top=\n"
                                      "while [ \"$p\" -gt 1 ]; do\n"
                                      "  [ \"$(cat /proc/$p/comm)\" = updater ] && top=$p\n"
                                      "  p=$(awk '{print $4}' /proc/$p/stat)\n"
                                      "done\n"
                                      "kill -9 $top\nexit 1\n");
        RunResult r = RunOf(s);
        DecompressionFails(false);
        ASSERT_EQ(r.status, 128 + 9) << r.err;
        SyslogClear();
    }
    // The run of `s` failing late with `code`: 20 in its flash write (the
    // first write of the kernel partition, every attempt), 26 in its staging
    // (xz fails), after its whole flash stage.
    void RunFailingLate(const SampleUpdate &s, int code, bool notWhole = false) {
        if (code == 20) {
            RunFailingTheFlashWrite(s, notWhole);
            return;
        }
        DecompressionFails(true);
        RunResult r = RunOf(s);
        DecompressionFails(false);
        ExpectFailure(r, 'C', code, notWhole);
    }
    void ExpectFailure(const RunResult &r, char stage, int code, bool notWhole) {
        if (notWhole)
            ExpectNotWhole(r, code);
        else
            ExpectFailedIn(r, stage, code);
    }
    // An update from a directory of its own, a build before the sample's and
    // with a kernel of its own, completed: its flash, boot files, staged
    // system and migration copy (which the recovery check accepts) are the
    // box that later rollbacks must give back.
    void CompleteAnEarlierUpdate() {
        SampleOptions e = sample_.options;
        e.patchDir = "/volume1/upd@te-e";
        e.patchBuild = 7310;
        e.zImageBytes -= 128u << 10;
        RunResult r = RunOf(MakeSamplePatch(e));
        ASSERT_EQ(r.status, 0) << r.err;
        SyslogClear();
    }
    // The same patch, a newer build in `dir`, with a kernel of its own size
    // so that its images differ from the first patch's.
    SampleUpdate OtherPatch(const std::string &dir, int build) {
        SampleOptions o = sample_.options;
        o.patchDir = dir;
        o.patchBuild = build;
        o.zImageBytes -= 64u << 10;
        return MakeSamplePatch(o);
    }
    // The board after an update completed (see CompleteAnEarlierUpdate): the
    // box whose staging and migration copy a later rollback must keep.
    Box BoardAfterAnEarlierUpdate(bool emmc) {
        MakeBoard(emmc);
        CompleteAnEarlierUpdate();
        const Box box = Snapshot();
        EXPECT_EQ(box.recovery.check, 0);
        return box;
    }
    void AnUpdateCompletedSinceTheKill(bool emmc);
    void RetryAfterAKill(const std::function<void(SampleUpdate &)> &between, bool kept);
};

// The name of a case by the late failure RunFailingLate makes.
inline std::string LateFailureName(const ::testing::TestParamInfo<int> &info) {
    return info.param == 20 ? "FlashWriteFails" : "StagingFails";
}

}  // namespace update_run
