// Whole update runs on the sample eMMC board that fail late (their staging
// fails, 26) and whose rollback meets an I/O error: in the flash's erase,
// write or FIS rewrite, in the restore's dd, in making the boot partition's
// mount point, or in the rename that puts the migration copy of before
// back. Once, the rollback tries the step again and puts back the box of
// before the run. For good, it says that the box is not whole (progress
// letter N, the message, the log) with the run's own code, never that it was
// put back; it leaves no migration copy that the recovery check accepts
// beside a flash it does not describe; and the next run, failing late too,
// puts back the box of before.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fault_env.h"
#include "kept_backup_fixture.h"
#include "updater.h"

using namespace appliance;
using namespace update_run;

namespace {

// A fault of the rollback, armed as the staging starts (so that its count
// starts at the rollback's first such step), once or for good.
struct RollbackFault {
    std::string label;
    // The flash simulator's fault, as its control takes it ("" for none),
    // armed by the stand-in xz.
    std::string flash;
    // The fault preload's, in the updater.
    std::function<Fault(bool forGood)> preload;
    // The restore's dd of this device fails (a program the run starts gets
    // no preload: its environment is the path alone).
    std::string ddOf;
    // What the stand-in xz does first, as root.
    std::string before;
    // Where what a fault for good leaves differs from the box of before.
    enum Left { kFlash, kBootFiles, kCopy } left;
    // What the log says once the fault hit.
    std::string hit;
};

void PrintTo(const RollbackFault &f, std::ostream *os) { *os << f.label; }

class RollbackFaults : public KeptBackupRun, public ::testing::WithParamInterface<RollbackFault> {
protected:
    // An earlier update completed: a migration copy of before for the
    // rollback to put back, and the boot partition's mount point made.
    void SetUp() override {
        MakeBoard(true);
        CompleteAnEarlierUpdate();
    }

    // The staging fails after arming the flash fault (`forGood`: every
    // later such operation) and doing what the case does first.
    void StagingFailsArming(bool forGood) {
        const RollbackFault &c = GetParam();
        std::string script = "#!/bin/sh\n" + c.before + "\n";
        if (!c.flash.empty())
            script += "printf '%s' '" + c.flash + (forGood ? " repeat=0" : " repeat=1") + "' > /run/flashsim/dev/control\n";
        InstallStandIn("/usr/bin/xz", script + "exit 1\n");
    }
    // A stand-in dd that fails its write of `device`, the first time or
    // every time, and otherwise is dd.
    static std::string FailingDd(const std::string &device, bool forGood) {
        return "#!/bin/sh\nfor a; do [ \"$a\" = of=" + device + " ] && " +
               (forGood ? "exit 1" : "mkdir /tmp/dd-failed 2>/dev/null && exit 1") +
               "; done\nexec /usr/libexec/ovx-sandbox/dd \"$@\"\n";
    }
    RunResult RunWithTheFault(bool forGood) {
        const RollbackFault &c = GetParam();
        StagingFailsArming(forGood);
        std::vector<std::string> env;
        if (c.preload) env = FaultEnv(c.preload(forGood));
        if (!c.ddOf.empty()) InstallStandIn("/usr/bin/dd", FailingDd(c.ddOf, forGood));
        RunResult r = RunOf(sample_, {}, env);
        if (!c.ddOf.empty()) InstallStandIn("/usr/bin/dd", "#!/bin/sh\nexec /usr/libexec/ovx-sandbox/dd \"$@\"\n");
        ClearFlashFaults();
        DecompressionFails(false);
        return r;
    }
};

}  // namespace

// Once: the step is tried again, and the box of before comes back whole,
// with the report of a complete rollback.
TEST_P(RollbackFaults, OnceIsTriedAgainAndTheBoxComesBack) {
    const Box before = Snapshot();
    RunResult r = RunWithTheFault(false);
    ExpectFailedIn(r, 'C', 26);
    EXPECT_TRUE(SyslogContains(GetParam().hit)) << "the fault never hit";
    ExpectNotReportedNotWhole();
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
}

// For good: the run keeps its code and says that the box is not whole; the
// recovery check accepts no copy that does not go with the flash; the next
// run, failing late too, puts back the box of before.
TEST_P(RollbackFaults, ForGoodSaysTheBoxIsNotWholeAndTheNextRunPutsItBack) {
    const RollbackFault &c = GetParam();
    const Box before = Snapshot();
    RunResult r = RunWithTheFault(true);
    ExpectNotWhole(r, 26);
    const Box left = Snapshot();
    switch (c.left) {
    case RollbackFault::kFlash:
        EXPECT_FALSE(left.chip == before.chip && left.fis == before.fis) << "reported not whole, but whole";
        break;
    case RollbackFault::kBootFiles:
        EXPECT_FALSE(Differing(left.boot, before.boot).empty()) << "reported not whole, but whole";
        break;
    case RollbackFault::kCopy:
        EXPECT_TRUE(left.chip == before.chip);
        EXPECT_NE(left.recovery.check, 0) << "the recovery check accepts a copy that does not go with the flash";
        break;
    }

    SyslogClear();
    DecompressionFails(true);
    ExpectFailedIn(RunOf(sample_), 'C', 26);
    DecompressionFails(false);
    EXPECT_TRUE(SyslogContains("left are kept"));
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RollbackFaults,
    ::testing::Values(
        RollbackFault{"FlashErase", "fault op=erase nth=1 device=mtd1 errno=5", nullptr, "", "", RollbackFault::kFlash,
                      "recovering [zImage] failed, trying again"},
        RollbackFault{"FlashWrite", "fault op=write nth=1 device=mtd1 errno=5", nullptr, "", "", RollbackFault::kFlash,
                      "recovering [zImage] failed, trying again"},
        RollbackFault{"FisRewrite", "fault op=fis nth=1 device=mtd5 errno=5", nullptr, "", "", RollbackFault::kFlash,
                      "failed, trying again"},
        RollbackFault{"RestoreDd", "", nullptr, "/dev/mtd1", "", RollbackFault::kFlash,
                      "recovering [zImage] failed, trying again"},
        // The mount point is gone by the rollback: it must be made again in
        // a /tmp short of room.
        RollbackFault{"BootMountPoint", "",
                      [](bool forGood) {
                          return Fault(Fault::kCreate)
                              .Path(std::string(UPDT_BOOT_MOUNT) + ".zorvnew.*")
                              .Error(ENOSPC)
                              .Count(forGood ? 0 : 1);
                      },
                      "", "rmdir /tmp/bootmnt", RollbackFault::kBootFiles,
                      "for the restore failed, trying again"},
        RollbackFault{"MigrationCopyRename", "",
                      [](bool forGood) {
                          return Fault(Fault::kRename)
                              .Path("/tmpRoot/.zorv/patch.old")
                              .Error(ENOSPC)
                              .Count(forGood ? 0 : 1);
                      },
                      "", "", RollbackFault::kCopy, "fail to rename /tmpRoot/.zorv/patch.old"}),
    [](const ::testing::TestParamInfo<RollbackFault> &info) { return info.param.label; });
