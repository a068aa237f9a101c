// How a failed run ends, seen through whole update runs: what it puts back
// (after a kill, the killed run's backups whatever it failed in), what it
// leaves for the next run when a restore cannot be completed, the migration
// copy and the staged system that go with the box it leaves, and the code
// and letter it reports.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fault_env.h"
#include "held_record.h"
#include "kept_backup_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"

using namespace appliance;
using namespace update_run;

namespace {

class FailureFlowRun : public KeptBackupRun {
protected:
    // The staging fails (26, xz fails) after a stand-in xz armed `flashFault`
    // (a line of the flash simulator's control file), so that the fault
    // hits the rollback and nothing before it.
    void StagingFailsArming(const std::string &flashFault) {
        InstallStandIn("/usr/bin/xz",
                       "#!/bin/sh\nprintf '%s' '" + flashFault + "' > /run/flashsim/dev/control\nexit 1\n");
    }
    // Every later write of the kernel partition fails.
    static constexpr const char *kKernelWritesFail = "fault op=write nth=1 device=mtd1 errno=5 repeat=0";
};

// ---- After a kill, a failure before the run's own write ----------------------

// How a run after a kill fails before it writes anything of its own, once
// its flash stage has decided to keep the killed run's backups.
struct EarlyFailure {
    const char *name;
    bool emmc;
    int code;
    std::function<void(const std::string &patch)> spoil;
};

void PrintTo(const EarlyFailure &c, std::ostream *os) { *os << c.name; }

const EarlyFailure kEarlyFailures[] = {
    // The boot-loader script is no regular file: before the eMMC and MTD
    // stages take any backup into use.
    {"BootLoaderScriptOnAnMtdBoard", false, 19, [](const std::string &p) { MakeDirs(p + "/uboot_do_upd.sh"); }},
    {"BootLoaderScriptOnAnEmmcBoard", true, 19, [](const std::string &p) { MakeDirs(p + "/uboot_do_upd.sh"); }},
    // The kernel image is no regular file: the eMMC stage's list refuses it,
    // before the boot files are saved.
    {"EmmcListOnAnEmmcBoard", true, 19,
     [](const std::string &p) {
         RemoveAll(p + "/zImage");
         MakeDirs(p + "/zImage");
     }},
};

class EarlyFailureAfterAKill : public FailureFlowRun, public ::testing::WithParamInterface<EarlyFailure> {};

// A run killed in its kernel write leaves the flash (and on an eMMC board
// the boot files) part written; the next full run fails before its own
// write. It goes back to the killed run's backups, and reports its own
// failure: the box is as it was before the killed run.
TEST_P(EarlyFailureAfterAKill, GoesBackToTheKilledRunsBackups) {
    const EarlyFailure &c = GetParam();
    MakeBoard(c.emmc);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    ASSERT_FALSE(FlashChipImage() == before.chip);
    if (c.emmc) {
        ASSERT_FALSE(Differing(ReadBootPartition(), before.boot).empty());
    }
    c.spoil(Patch());
    RunResult r = RunOf(sample_);
    ExpectFailedIn(r, 'P', c.code);
    ExpectNotReportedNotWhole();
    ExpectBox(Snapshot(), before);
    if (c.emmc) {
        EXPECT_EQ(BootVerifies(), 0);
    }
    // Put back whole, the backups no longer stand for the box.
    EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
    EXPECT_FALSE(Exists(Staged("b@ckup")));
}

INSTANTIATE_TEST_SUITE_P(Failure, EarlyFailureAfterAKill, ::testing::ValuesIn(kEarlyFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// The same, the killed run's kernel partition failing every write: the run
// cannot go back and says so, with its own code, keeping the backups for
// the next run, which puts the box back when it fails.
TEST_F(FailureFlowRun, RunAfterAKillThatCannotGoBackBeforeItsWriteSaysSo) {
    MakeBoard(false);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    MakeDirs(Patch() + "/uboot_do_upd.sh");
    SetIoError("write", "/dev/mtd1", 0);
    RunResult r = RunOf(sample_);
    ClearFlashFaults();
    RemoveAll(Patch() + "/uboot_do_upd.sh");
    ExpectNotWhole(r, 19);
    EXPECT_FALSE(FlashChipImage() == before.chip);
    EXPECT_TRUE(Exists(Staged("b@ckup") + "/.complete"));

    SyslogClear();
    RunFailingLate(sample_, 26);
    ExpectBox(Snapshot(), before);
}

// The driver buffer cannot be had (23), before the run could decide to keep
// the killed run's backups: it changes nothing, and says that the box is
// not whole instead of asking for a reboot onto a part-written kernel. So
// does one that cannot read the FIS directory, which the decision to keep
// the flash backup needs (18). The next run goes back to the backups.
TEST_F(FailureFlowRun, AFailureBeforeTheBackupsAreKeptSaysTheBoxIsNotWhole) {
    MakeBoard(false);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    const Box killed = Snapshot();
    ASSERT_FALSE(killed.chip == before.chip);
    RunOptions opt;
    opt.argv0 = sample_.options.patchDir + "/updater";
    opt.alloc = Sys405Answer::Errno(ENOMEM);
    opt.release = Sys405Answer::Success();
    ExpectNotWhole(RunUpdater({}, opt), 23);
    ExpectBox(Snapshot(), killed);

    SyslogClear();
    SetIoError("read", "/dev/mtd5", 0);
    RunResult r = RunOf(sample_);
    ClearFlashFaults();
    ExpectNotWhole(r, 18);
    EXPECT_TRUE(SyslogContains("fail to get partition info"));
    ExpectBox(Snapshot(), killed);

    SyslogClear();
    RunFailingLate(sample_, 26);
    ExpectBox(Snapshot(), before);
}

// ---- The killed run's backups are gone -------------------------------------------

// A run killed in its kernel write on "/volume2", which is gone at the next
// runs: they save the flash afresh as the kill left it, and no rollback of
// theirs gives back a whole box. Each failed run says so, the second too,
// though its own backups are complete (the record says what they
// describe); a group update is refused meanwhile; a run that completes
// ends it.
TEST_F(FailureFlowRun, BackupsMadeAfreshOverAPartWrittenBoxLeaveItNotWholeUntilARunCompletes) {
    MakeBoard(false);
    MountVolume("/volume2", 64ull << 20);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_, {"-v", "/volume2"});
    Unmount("/volume2");
    const std::string killed = FlashChipImage();
    ASSERT_FALSE(killed == before.chip);

    RunFailingLate(sample_, 26, true);
    EXPECT_TRUE(SyslogContains("the backups of the flash that a killed run left are gone or not whole"));
    EXPECT_TRUE(FlashChipImage() == killed);
    SyslogClear();
    RunFailingLate(sample_, 20, true);
    EXPECT_TRUE(FlashChipImage() == killed);
    EXPECT_TRUE(SyslogContains("the box of before a cut update could not be put back"));

    SyslogClear();
    RunResult group = RunOf(sample_, {"-g"});
    EXPECT_EQ(group.status, 15) << group.err;
    EXPECT_EQ(ReadProgress(), "A:-15:      ");
    EXPECT_TRUE(FlashChipImage() == killed);

    // The run that completes leaves the box whole, though the driver
    // buffer cannot be released at its very end (23, as after any
    // completed run).
    SyslogClear();
    RunResult done = sample_run::Run(sample_, {}, Sys405Answer::Errno(EIO));
    EXPECT_EQ(done.status, 23) << done.err;
    EXPECT_TRUE(SyslogContains("Congratulations"));
    EXPECT_EQ(ReadProgress(), "R:-23:      ");
    EXPECT_NE(ReadFileIfExists(UPDT_MESSAGE_FILE).value_or("").find("Please reboot"), std::string::npos);
    EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
    SyslogClear();
    RunFailingLate(sample_, 26);
    ExpectNotReportedNotWhole();
}

// On an eMMC board the boot-file backup's mark is gone after the kill: the
// flash backup is kept, the boot files are saved afresh as the kill left
// them, and the failed run, which gives back the flash of before beside
// those boot files, says that the box is not whole.
TEST_F(FailureFlowRun, BootFilesSavedAfreshBesideAKeptFlashLeaveTheBoxNotWhole) {
    MakeBoard(true);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    RemoveAll(Staged("zorvb@ckup/.complete"));
    const Box killed = Snapshot();
    RunFailingLate(sample_, 26, true);
    EXPECT_TRUE(SyslogContains("left are kept: flash"));
    const Box left = Snapshot();
    EXPECT_TRUE(left.chip == before.chip);
    EXPECT_EQ(left.fis, before.fis);
    EXPECT_TRUE(Differing(left.boot, killed.boot).empty());
}

// ---- The flash or boot files cannot be put back -------------------------------

// How the flash's rollback fails for good: on an eMMC board after the
// staging failed (26, the run's migration copy made), on an MTD board in the
// write step itself (20, no copy made).
struct FlashKept {
    const char *name;
    bool emmc;
    int code;
};

void PrintTo(const FlashKept &c, std::ostream *os) { *os << c.name; }

class FlashRollbackFailsForGood : public FailureFlowRun, public ::testing::WithParamInterface<FlashKept> {};

// The migration copy of before goes with the flash of before: it stays
// aside, as the record lists it, and the run's own copy no longer passes
// the recovery check beside a flash it does not describe. The next run
// keeps the flash backup and that copy, and puts both back when it fails.
TEST_P(FlashRollbackFailsForGood, KeepsThePreviousCopyForTheRunThatPutsTheFlashBack) {
    const FlashKept &c = GetParam();
    MakeBoard(c.emmc);
    CompleteAnEarlierUpdate();
    const Box before = Snapshot();
    RunResult r;
    if (c.code == 26) {
        StagingFailsArming(kKernelWritesFail);
        r = RunOf(sample_);
        DecompressionFails(false);
    } else {
        SetIoError("write", "/dev/mtd1", 0);
        r = RunOf(sample_);
    }
    ClearFlashFaults();
    ExpectNotWhole(r, c.code);
    const Box left = Snapshot();
    EXPECT_FALSE(left.chip == before.chip);
    if (c.code == 26) {
        EXPECT_NE(left.recovery.check, 0) << "a copy passes beside a flash it does not go with";
        EXPECT_EQ(left.recovery.zorv.at("patch.old/checksum.zorv"), before.recovery.zorv.at("patch/checksum.zorv"));
        EXPECT_FALSE(SyslogContains("fail to restore the previous migration copy"));
    } else {
        // No copy of the run's own: the copy of before is as it was.
        ExpectSameRecovery(left.recovery, before.recovery);
    }

    SyslogClear();
    RunFailingLate(sample_, 26);
    ExpectBox(Snapshot(), before);
    if (c.emmc) {
        EXPECT_EQ(BootVerifies(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Failure, FlashRollbackFailsForGood,
                         ::testing::Values(FlashKept{"StagingOnAnEmmcBoard", true, 26},
                                           FlashKept{"FlashWriteOnAnMtdBoard", false, 20}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The migration copy cannot be put back --------------------------------------

// The put-back of the copy of before fails for good (no room for its
// renames), and so does every unlink of the run's own copy's checksum file:
// that file is set aside in the copy, so that the recovery check does not
// accept the copy beside the flash of before. The next run keeps the copy of
// before and puts it back.
TEST_F(FailureFlowRun, ACopyWhoseChecksumFileCannotBeRemovedFailsTheRecoveryCheck) {
    MakeBoard(true);
    CompleteAnEarlierUpdate();
    const Box before = Snapshot();
    std::vector<std::string> env =
        FaultEnv(Fault(Fault::kRename).Path("/tmpRoot/.zorv/patch.old").Error(ENOSPC).Count(0));
    for (const auto &e : FaultEnv(Fault(Fault::kUnlink).Path("/tmpRoot/.zorv/patch/checksum.zorv").Count(0)))
        env.push_back(e);
    DecompressionFails(true);
    RunResult r = RunOf(sample_, {}, env);
    DecompressionFails(false);
    ExpectNotWhole(r, 26);
    const Box left = Snapshot();
    EXPECT_TRUE(left.chip == before.chip);
    EXPECT_NE(left.recovery.check, 0) << "the run's own copy passes beside the flash of before";
    EXPECT_TRUE(SyslogContains("/tmpRoot/.zorv/patch no longer passes for the migration copy"));

    SyslogClear();
    RunFailingLate(sample_, 26);
    ExpectBox(Snapshot(), before);
}

// ---- The staged system cannot be removed -------------------------------------------

// After a staging on "/volume2" that could not be taken back: the run's
// tarball stays with no line that vouches for it, nothing there verifies,
// and the flash is as it was.
void ExpectTarballLeftWithoutItsLine(const Box &before) {
    EXPECT_TRUE(Exists("/volume2/ZorvUpgrade.tar"));
    EXPECT_FALSE(Exists("/volume2/checksum.zorv"));
    EXPECT_NE(ChecksumDirVerify("/volume2"), 0);
    EXPECT_TRUE(FlashChipImage() == before.chip);
    EXPECT_EQ(ReadFis(), before.fis);
}

// The faults that make a staging on "/volume2" fail with its tarball
// staying: the sync of the volume's directory after the checksum line fails
// (its third sync: the flash backup's, the tarball's, the line's), and every
// unlink of the tarball fails.
std::vector<std::string> LineSyncAndTarballUnlinksFail() {
    std::vector<std::string> env = FaultEnv(Fault(Fault::kSync).Path("/volume2").Nth(3));
    for (const auto &e : FaultEnv(Fault(Fault::kUnlink).Path("/volume2/ZorvUpgrade.tar").Count(0))) env.push_back(e);
    return env;
}

// The tarball staged on "/volume2" and its checksum line put in place, the
// sync of the volume's directory after the line fails (its third sync: the
// flash backup's, the tarball's, the line's), so the staging fails (26);
// every unlink of the tarball fails too. The line, the run's own, goes:
// nothing that verifies is left beside the flash put back, and the run says
// the box is not whole. The next run stages its system whole.
TEST_F(FailureFlowRun, AStagedTarballThatCannotBeRemovedLosesItsLineAndIsReported) {
    MakeBoard(false);
    MountVolume("/volume2", 64ull << 20);
    const Box before = Snapshot();
    RunResult r = RunOf(sample_, {"-v", "/volume2"}, LineSyncAndTarballUnlinksFail());
    ASSERT_TRUE(SyslogContains("Failed to write file /volume2/checksum.zorv"));
    ExpectNotWhole(r, 26);
    EXPECT_TRUE(SyslogContains("unlink /volume2/ZorvUpgrade.tar fail"));
    ExpectTarballLeftWithoutItsLine(before);

    SyslogClear();
    ASSERT_EQ(RunOf(sample_, {"-v", "/volume2"}).status, 0);
    EXPECT_EQ(CksumOf("/volume2/ZorvUpgrade.tar"), sample_.tarCksum);
    EXPECT_EQ(ChecksumDirVerify("/volume2"), 0);
}

// An earlier run staged the very same patch on "/volume2", whole; this run
// stages it again, and its line (the same bytes as the earlier one) is
// undone when the sync fails: the earlier run's file is back at the name.
// The tarball cannot be taken off. The checksum file at the name is not
// the run's own, whatever it holds: it stays, and still verifies the
// tarball at the name, the same bytes as the earlier one.
TEST_F(FailureFlowRun, AnEarlierRunsLineOfTheSamePatchStaysBesideATarballThatCannotBeRemoved) {
    MakeBoard(false);
    MountVolume("/volume2", 64ull << 20);
    ASSERT_EQ(RunOf(sample_, {"-v", "/volume2"}).status, 0);
    const std::string earlierLine = ReadFileIfExists("/volume2/checksum.zorv").value_or("");
    ASSERT_EQ(ChecksumDirVerify("/volume2"), 0);
    struct stat earlier;
    ASSERT_EQ(lstat("/volume2/checksum.zorv", &earlier), 0);
    const Box before = Snapshot();
    SyslogClear();
    RunResult r = RunOf(sample_, {"-v", "/volume2"}, LineSyncAndTarballUnlinksFail());
    ASSERT_TRUE(SyslogContains("Failed to write file /volume2/checksum.zorv"));
    ExpectNotWhole(r, 26);
    EXPECT_TRUE(SyslogContains("unlink /volume2/ZorvUpgrade.tar fail"));
    EXPECT_FALSE(SyslogContains("the checksum line of the tarball that stays is removed"));
    struct stat now;
    ASSERT_EQ(lstat("/volume2/checksum.zorv", &now), 0) << "the earlier run's line is removed";
    EXPECT_EQ(now.st_ino, earlier.st_ino);
    EXPECT_EQ(ReadFileIfExists("/volume2/checksum.zorv").value_or(""), earlierLine);
    EXPECT_EQ(CksumOf("/volume2/ZorvUpgrade.tar"), sample_.tarCksum);
    EXPECT_EQ(ChecksumDirVerify("/volume2"), 0);
    EXPECT_TRUE(FlashChipImage() == before.chip);
    EXPECT_EQ(ReadFis(), before.fis);
}

// The same faults on a volume with no staging of before, and the undo of
// the run's line fails too (every unlink of it by the name the line's
// writer uses): the line, the file the run made, stays at the name. The
// rollback removes it beside the tarball that stays.
TEST_F(FailureFlowRun, TheRunsOwnLineThatCouldNotBeUndoneGoesBesideATarballThatStays) {
    MakeBoard(false);
    MountVolume("/volume2", 64ull << 20);
    const Box before = Snapshot();
    std::vector<std::string> env = LineSyncAndTarballUnlinksFail();
    for (const auto &e : FaultEnv(Fault(Fault::kUnlink).Path("checksum.zorv").Count(0))) env.push_back(e);
    RunResult r = RunOf(sample_, {"-v", "/volume2"}, env);
    ASSERT_TRUE(SyslogContains("Failed to write file /volume2/checksum.zorv"));
    ExpectNotWhole(r, 26);
    EXPECT_TRUE(SyslogContains("the checksum line of the tarball that stays is removed"));
    ExpectTarballLeftWithoutItsLine(before);
}

// The line's sync fails (the line is undone), and from the first try to
// take the tarball off on, no lstat of the tarball's path answers: the
// fourth, after the freeing of the name, the placement and the opening for
// the sync (the line's writer names it from the volume). The rollback
// tries again; a tarball it cannot examine may be the run's own and stays,
// and the run says the box is not whole.
TEST_F(FailureFlowRun, AStagedTarballThatCannotBeExaminedIsReported) {
    MakeBoard(false);
    MountVolume("/volume2", 64ull << 20);
    const Box before = Snapshot();
    std::vector<std::string> env = FaultEnv(Fault(Fault::kSync).Path("/volume2").Nth(3));
    for (const auto &e : FaultEnv(Fault(Fault::kStat).Path("/volume2/ZorvUpgrade.tar").Nth(4).Count(0)))
        env.push_back(e);
    RunResult r = RunOf(sample_, {"-v", "/volume2"}, env);
    ASSERT_TRUE(SyslogContains("Failed to write file /volume2/checksum.zorv"));
    ASSERT_TRUE(SyslogContains("fail to take /volume2/ZorvUpgrade.tar off the volume"));
    ExpectNotWhole(r, 26);
    EXPECT_TRUE(SyslogContains("examining /volume2/ZorvUpgrade.tar failed, trying again [2/3]"));
    ExpectTarballLeftWithoutItsLine(before);
}

// ---- The record of backups cannot be ended -----------------------------------------

// After the run staged its system whole, the record of its backups cannot
// be removed (every unlink fails). The record says so itself: the run
// completes, and the next run's gate ends the record before anything else.
TEST_F(FailureFlowRun, ARecordThatCannotBeEndedAfterAWholeStagingLeavesTheRunComplete) {
    MakeBoard(true);
    CompleteAnEarlierUpdate();
    const Box before = Snapshot();
    RunResult r = RunOf(sample_, {}, FaultEnv(Fault(Fault::kUnlink).Path(UPDT_KEPT_RECORD_FILE).Count(0)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_TRUE(SyslogContains("fail to remove [" UPDT_KEPT_RECORD_FILE "]"));
    EXPECT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));
    const Box now = Snapshot();
    ExpectTheCompletedBox(sample_, before, now);
    EXPECT_EQ(now.stagedVerifies, 0);
    EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
    // Neither backup stands for the box any more.
    EXPECT_FALSE(Exists(Staged("b@ckup")));
    EXPECT_FALSE(Exists(Staged("zorvb@ckup/.complete")));

    SyslogClear();
    const SampleUpdate next = OtherPatch("/volume1/upd@te-n", 7330);
    ASSERT_EQ(RunOf(next).status, 0);
    EXPECT_TRUE(SyslogContains("the run that left them staged its system whole"));
    EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
}

// The record of a run that completes can be neither ended nor rewritten
// once the run has staged its system (its removal always fails, every
// rename onto it from the sixth on). The backups of before describe
// nothing the box may go back to: their marks go all the same. Even with
// the staging gone by hand afterwards, so that the record no longer says
// it was whole, the next run keeps none of them, and its failed flash
// write leaves the completed flash and boot files.
TEST_F(FailureFlowRun, ACompletedRunLeavesNoBackupOfBeforeThoughItsRecordStays) {
    MakeBoard(true);
    CompleteAnEarlierUpdate();
    const Box before = Snapshot();
    std::vector<std::string> env = RecordThatCannotBeEndedEnv();
    for (const auto &e : FaultEnv(Fault(Fault::kRename).To(UPDT_KEPT_RECORD_FILE).Nth(6).Count(0))) env.push_back(e);
    RunResult r = RunOf(sample_, {}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(SyslogContains("fail to write [" UPDT_KEPT_RECORD_FILE "]")) << "the fault never hit";
    const Box done = Snapshot();
    ExpectTheCompletedBox(sample_, before, done);
    ASSERT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));
    EXPECT_FALSE(Exists(Staged("b@ckup") + "/.complete"));
    EXPECT_FALSE(Exists(Staged("zorvb@ckup") + "/.complete"));

    RemoveAll(Staged("checksum.zorv"));
    SyslogClear();
    SetIoError("write", "/dev/mtd1", 3);
    RunResult next = RunOf(sample_);
    ClearFlashFaults();
    EXPECT_EQ(next.status, 20) << next.err;
    EXPECT_FALSE(SyslogContains("left are kept"));
    const Box after = Snapshot();
    EXPECT_TRUE(after.chip == done.chip);
    EXPECT_EQ(after.fis, done.fis);
    EXPECT_EQ(Differing(after.boot, done.boot), std::vector<std::string>{});
    EXPECT_EQ(BootVerifies(), 0);
}

// ---- The report ------------------------------------------------------------------------

class BufferReleaseFails : public FailureFlowRun, public ::testing::WithParamInterface<bool> {};

// The kernel's driver buffer cannot be released at the end of a failed run.
// Put back whole, the box may be restarted: the run ends with 23 and asks
// for a reboot. Not whole, it must not be: the run keeps its own code, and
// says to run the update again first.
TEST_P(BufferReleaseFails, AfterAFailedRunAsksForARebootOnlyOverAWholeBox) {
    const bool whole = GetParam();
    MakeBoard(true);
    CompleteAnEarlierUpdate();
    if (whole)
        DecompressionFails(true);
    else
        StagingFailsArming(kKernelWritesFail);
    RunResult r = sample_run::Run(sample_, {}, Sys405Answer::Errno(EIO));
    ClearFlashFaults();
    DecompressionFails(false);
    EXPECT_TRUE(SyslogContains("fail to malloc mtd driver buffer, error = 5"));
    if (whole) {
        ExpectFailedIn(r, 'C', 23);
        ExpectNotReportedNotWhole();
        EXPECT_EQ(ReadFileIfExists(UPDT_MESSAGE_FILE).value_or(""),
                  "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
    } else {
        ExpectNotWhole(r, 26);
    }
}

INSTANTIATE_TEST_SUITE_P(Release, BufferReleaseFails, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "PutBackWhole" : "NotWhole"); });

}  // namespace
