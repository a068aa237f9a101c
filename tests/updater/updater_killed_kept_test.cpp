// The backups a killed run left, as later whole update runs on the sample
// appliance keep them: only the parts whose marks hold, each where the
// record names it, root-only while the run uses it; the rest made afresh
// where the run works. What the killed run wrote of a partition that the
// next patch does not write is put back from the kept flash backup before
// that run can complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "kept_backup_fixture.h"
#include "sample_run.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"

using namespace appliance;
using namespace update_run;

namespace {

// The migration copy at the copy's own name, as recovery finds it there.
std::map<std::string, std::string> CopyAtItsName(const RecoveryView &v) {
    std::map<std::string, std::string> copy;
    for (const auto &[path, digest] : v.zorv)
        if (path.rfind("patch/", 0) == 0) copy[path] = digest;
    return copy;
}

mode_t ModeOf(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class KeptBackups : public KeptBackupRun, public ::testing::WithParamInterface<int> {};

// A killed in its decompression, its migration copy in the place of the
// earlier update's; its boot-file backup then no longer holds (its mark
// carries another token), its flash backup does. The copy of before goes
// with the boot files of before: beside boot files saved afresh from A's, it
// would not match what the box holds. The retry keeps the flash backup
// alone, and its late failure puts back the flash of before, A's boot files
// (verifying) and A's migration copy, which the recovery check accepts; it
// says that the box is not whole, the boot files of before being gone.
TEST_P(KeptBackups, TheMigrationCopyOfBeforeIsNotPutBackBesideBootFilesSavedAfresh) {
    const Box before = BoardAfterAnEarlierUpdate(true);
    KillInTheDecompression(sample_);
    const std::string mark = Staged("zorvb@ckup/.complete");
    std::string text = ReadFile(mark);
    text[1] = text[1] == '0' ? '1' : '0';
    WriteFile(mark, text);
    const Box found = Snapshot();
    ASSERT_NE(CopyAtItsName(found.recovery), CopyAtItsName(before.recovery));
    ASSERT_EQ(found.recovery.check, 0);

    RunFailingLate(sample_, GetParam(), true);
    EXPECT_TRUE(SyslogContains("left are kept: flash"));
    EXPECT_FALSE(SyslogContains("left are kept: flash, migration copy"));
    EXPECT_TRUE(SyslogContains("made afresh"));
    Box now = Snapshot(), expected = found;
    expected.chip = before.chip;
    expected.fis = before.fis;
    EXPECT_EQ(CopyAtItsName(now.recovery), CopyAtItsName(found.recovery));
    now.recovery.zorv = expected.recovery.zorv = {};
    ExpectBox(now, expected);
    EXPECT_EQ(BootVerifies(), 0);
}

// A killed in its kernel write; its flash backup then no longer holds (an
// image it lists is gone), its boot-file backup does. The retry, staging on
// another volume, keeps the boot-file backup where the record names it and
// saves the flash afresh on its own volume, never in the killed run's
// directory. Its failed flash write puts back the flash it found and the
// boot files of before the kill, verifying, and says that the box is not
// whole: the flash of before is gone.
TEST_P(KeptBackups, AFreshFlashBackupLiesOnTheRunsOwnVolume) {
    MakeBoard(true);
    MountVolume("/volume2", 512ull << 20);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    RemoveAll(Staged("b@ckup/mtd_rd.gz"));
    const Box found = Snapshot();

    RunOptions opt;
    opt.journal = kJournalCreations | kJournalRenames;
    if (GetParam() == 20) SetIoError("write", "/dev/mtd1", 3);
    DecompressionFails(GetParam() == 26);
    RunResult r = sample_run::Run(sample_, {"-v", "/volume2"}, Sys405Answer::Success(), opt);
    ClearFlashFaults();
    DecompressionFails(false);
    ExpectNotWhole(r, GetParam());
    EXPECT_TRUE(SyslogContains("left are kept: boot files"));
    EXPECT_TRUE(SyslogContains("made afresh"));
    bool fresh = false;
    for (const JournalEntry &e : r.journal) {
        if (e.comm != "updater" || e.paths.empty()) continue;
        EXPECT_NE(e.paths[0].rfind("/volume1/b@ckup", 0), 0u) << e.Line();
        fresh = fresh || (e.call == "rename" && e.paths.size() == 2 && e.paths[1] == "/volume2/b@ckup");
    }
    EXPECT_TRUE(fresh) << "no flash backup was made on /volume2";
    EXPECT_FALSE(Exists("/volume2/b@ckup"));  // removed after the rollback
    Box expected = found;
    expected.boot = before.boot;
    ExpectBox(Snapshot(), expected);
    EXPECT_EQ(BootVerifies(), 0);
}

// A killed in its kernel write; its backup directories are then opened to
// every user's reading. Kept, each is made root-only as the retry takes it
// into use: a retry killed in its own kernel write leaves both at 0700. The
// next retry keeps them still, and its late failure puts back the box of
// before the first kill.
TEST_P(KeptBackups, AKeptBackupOpenToReadingIsMadeRootOnly) {
    MakeBoard(true);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    for (const char *dir : {"b@ckup", "zorvb@ckup"}) ASSERT_EQ(chmod(Staged(dir).c_str(), 0755), 0);

    KillInTheKernelWrite(sample_);
    for (const char *dir : {"b@ckup", "zorvb@ckup"}) EXPECT_EQ(ModeOf(Staged(dir)), 0700u) << dir;
    RunFailingLate(sample_, GetParam());
    EXPECT_TRUE(SyslogContains("left are kept: boot files, flash"));
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
}

INSTANTIATE_TEST_SUITE_P(LateFailures, KeptBackups, ::testing::Values(20, 26), LateFailureName);

// ---- What the next patch does not write ---------------------------------------

class NotWrittenByTheNextPatch : public KeptBackupRun, public ::testing::WithParamInterface<bool> {
protected:
    const std::string redBoot_ = std::string(100u << 10, 'B');
    Box before_;
    SampleUpdate next_;  // another patch, which brings no bootloader

    // The killed run's patch brings a new bootloader; the kill comes in
    // its kernel write, the bootloader written whole.
    void SetUp() override {
        MakeBoard(GetParam());
        before_ = Snapshot();
        next_ = OtherPatch("/volume1/upd@te-b", 7322);
        WriteFile(Patch() + "/RedBoot.msys", redBoot_);
        WriteFile(Patch() + "/checksum.zorv",
                  ReadFile(Patch() + "/checksum.zorv") + ChecksumLine(Patch(), "RedBoot.msys"));
        KillInTheKernelWrite(sample_);
        ASSERT_EQ(Prefix("/dev/mtd0", redBoot_.size()), redBoot_);
    }
};

std::string Board(const ::testing::TestParamInfo<bool> &info) { return info.param ? "Emmc" : "Mtd"; }

// The run that keeps the killed run's flash backup completes only with every
// partition whole: the bootloader that the killed run wrote, and that its
// own patch does not write, is put back from the backup first. The box is
// the new one with the old bootloader.
TEST_P(NotWrittenByTheNextPatch, AKilledRunsBootloaderIsPutBackByARunThatDoesNotWriteIt) {
    RunResult r = RunOf(next_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_TRUE(SyslogContains("[RedBoot], which this run does not write, is put back from"));
    const Box now = Snapshot();
    ExpectTheCompletedBox(next_, before_, now);
    EXPECT_EQ(now.stagedVerifies, 0);
    if (GetParam()) {
        EXPECT_EQ(BootVerifies(), 0);
    }
}

// The put back of that bootloader fails (every erase, or every write, of its
// partition): the run fails in its flash stage (20) rather than complete
// over a bootloader it could not make whole, and keeps the backup. Once the
// flash works again, the next run puts the old bootloader back and
// completes.
TEST_P(NotWrittenByTheNextPatch, AFailedPutBackFailsTheRun) {
    const Box &before = before_;
    // What the failing flash leaves of the bootloader's partition: the
    // killed run's bootloader where no erase is done, an erased partition
    // where no write is.
    const struct {
        const char *op;
        std::string left;
    } faults[] = {{"erase", redBoot_}, {"write", std::string(redBoot_.size(), '\xff')}};
    for (const auto &f : faults) {
        SCOPED_TRACE(f.op);
        SetIoError(f.op, "/dev/mtd0", 0);
        RunResult r = RunOf(next_);
        ClearFlashFaults();
        ExpectNotWhole(r, 20);  // the rollback cannot put it back either
        EXPECT_TRUE(SyslogContains("fail to put back [RedBoot]"));
        EXPECT_FALSE(SyslogContains("Congratulations"));
        EXPECT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));
        // The rest of the flash, and the boot files, are put back.
        const Box now = Snapshot();
        const auto &[base, size, length] = before.fis.at("RedBoot");
        (void)length;
        const size_t at = base - sample_.options.flash.flashBase;
        EXPECT_TRUE(now.chip.substr(at, f.left.size()) == f.left) << "the bootloader's partition";
        EXPECT_TRUE(now.chip.substr(0, at) == before.chip.substr(0, at));
        EXPECT_TRUE(now.chip.substr(at + size) == before.chip.substr(at + size)) << "the flash differs";
        EXPECT_EQ(now.fis, before.fis);
        EXPECT_EQ(Differing(now.boot, before.boot), std::vector<std::string>{});
        SyslogClear();
    }

    RunResult r = RunOf(next_);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectTheCompletedBox(next_, before, Snapshot());
}

INSTANTIATE_TEST_SUITE_P(Boards, NotWrittenByTheNextPatch, ::testing::Bool(), Board);

}  // namespace
