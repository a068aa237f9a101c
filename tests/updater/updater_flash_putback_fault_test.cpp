// After a run killed in its kernel write, the next run compares every
// partition with the killed run's backup: before its write step each one it
// does not write (here the bootloader: the patch brings none), and in its
// rollback each one of the list. A read error of the bootloader, which no
// run wrote, is no difference: the comparison is tried again, and one that
// stays unreadable leaves the partition as it is and the box not whole,
// with the backups kept for the next run. The bootloader is never unlocked,
// erased or written.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kept_backup_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"

using namespace appliance;
using namespace update_run;

namespace {

struct ReadFault {
    std::string label;
    // Armed as the staging starts, so that it hits the rollback's
    // comparison (the staging then fails, 26); else before the run, for the
    // comparison ahead of the write step.
    bool inRollback;
    bool forGood;
    // Every write of the bootloader's partition fails as well.
    bool writesFail;
};

void PrintTo(const ReadFault &f, std::ostream *os) { *os << f.label; }

class UnreadableBootloader : public KeptBackupRun, public ::testing::WithParamInterface<ReadFault> {
protected:
    void SetUp() override {
        MakeBoard(false);
        before_ = Snapshot();
        KillInTheKernelWrite(sample_);
        redBoot_ = ReadFile("/dev/mtd0");
        ClearFlashJournal();
    }

    RunResult RunWithTheFault() {
        const ReadFault &c = GetParam();
        const std::string fault =
            std::string("fault op=read nth=1 device=mtd0 errno=5") + (c.forGood ? " repeat=0" : " repeat=1");
        if (c.inRollback) {
            InstallStandIn("/usr/bin/xz",
                           "#!/bin/sh\nprintf '%s' '" + fault + "' > /run/flashsim/dev/control\nexit 1\n");
        } else {
            FlashFault f = FlashFault::Errno("read", 1, EIO);
            f.device = "/dev/mtd0";
            f.repeat = c.forGood ? 0 : 1;
            SetFlashFault(f);
        }
        if (c.writesFail) SetIoError("write", "/dev/mtd0", 0);
        RunResult r = RunOf(sample_);
        ClearFlashFaults();
        DecompressionFails(false);
        return r;
    }

    // What changed the bootloader's partition, from the journal.
    static std::vector<std::string> BootloaderChanges() {
        std::vector<std::string> ops;
        for (const auto &op : FlashJournal())
            if (op.device == "/dev/mtd0" && (op.op == "unlock" || op.op == "erase" || op.op == "write"))
                ops.push_back(op.op);
        return ops;
    }

    Box before_;
    std::string redBoot_;
};

}  // namespace

TEST_P(UnreadableBootloader, IsNeverRewrittenAndLeavesTheBoxNotWholeOnlyForGood) {
    const ReadFault &c = GetParam();
    RunResult r = RunWithTheFault();
    EXPECT_TRUE(SyslogContains("cannot compare [/dev/mtd0] with [/volume1/b@ckup/mtd_RedBoot]: read [/dev/mtd0]"))
        << "the fault never hit";
    EXPECT_TRUE(SyslogContains("recovering [RedBoot] failed, trying again [1/3]"));
    EXPECT_EQ(BootloaderChanges(), std::vector<std::string>{});
    EXPECT_TRUE(ReadFile("/dev/mtd0") == redBoot_) << "the bootloader changed";
    EXPECT_FALSE(SyslogContains("[RedBoot], which this run does not write, is put back"));

    if (!c.forGood) {
        // Read again, it holds its saved bytes: the run goes on as if
        // nothing had happened.
        EXPECT_NE(ReadFileIfExists("/tmp/update.message").value_or(""), kNotWholeMessage);
        if (c.inRollback) {
            ExpectFailedIn(r, 'C', 26);
            ExpectBox(Snapshot(), before_);
        } else {
            ASSERT_EQ(r.status, 0) << r.err;
            ExpectTheCompletedBox(sample_, before_, Snapshot());
        }
        return;
    }
    // A put-back that cannot tell fails the flash stage (20); the rollback
    // cannot tell either.
    ExpectNotWhole(r, c.inRollback ? 26 : 20);
    EXPECT_TRUE(SyslogContains("cannot tell whether [RedBoot] holds its saved image: it is left as it is"));
    EXPECT_TRUE(SyslogContains("the flash could not be put back"));
    EXPECT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));

    // The flash reads again: the next run, failing late, puts back the box
    // of before the killed run from the backups kept.
    SyslogClear();
    RunFailingLate(sample_, 26);
    EXPECT_TRUE(SyslogContains("left are kept"));
    ExpectBox(Snapshot(), before_);
}

INSTANTIATE_TEST_SUITE_P(
    Comparisons, UnreadableBootloader,
    ::testing::Values(ReadFault{"PutBackOnce", false, false, false},
                      ReadFault{"PutBackOnceWritesFailing", false, false, true},
                      ReadFault{"PutBackForGood", false, true, false},
                      ReadFault{"RollbackOnce", true, false, false},
                      ReadFault{"RollbackForGood", true, true, true}),
    [](const ::testing::TestParamInfo<ReadFault> &info) { return info.param.label; });
