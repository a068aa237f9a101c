// Whole runs on the sample eMMC board whose restore of the boot files meets
// an error, or finds nothing to do: a saved copy that cannot be opened is
// never taken for a file that was not there, a put-back that fails for
// good removes nothing, and a file that is not there where nothing was
// saved is as it was. A restore that cannot be made says that the box is
// not whole, and the next run puts it back; one that could is a plain
// failure.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "fault_env.h"
#include "kept_backup_fixture.h"
#include "updater.h"

using namespace appliance;
using namespace update_run;

namespace {

class BootRestoreFaults : public KeptBackupRun {
protected:
    // An earlier update completed: a boot partition that verifies, with a
    // ramdisk image and a vendor file, for the rollback to put back.
    void SetUp() override {
        MakeBoard(true);
        CompleteAnEarlierUpdate();
    }
    // This run fails late (26), after its whole flash stage, with `fault`.
    RunResult FailLateWith(const Fault &fault) {
        DecompressionFails(true);
        RunResult r = RunOf(sample_, {}, FaultEnv(fault));
        DecompressionFails(false);
        return r;
    }
    // The next run, failing late too, puts back the box of before.
    void ExpectTheNextRunPutsBack(const Box &before) {
        SyslogClear();
        RunFailingLate(sample_, 26);
        ExpectBox(Snapshot(), before);
        EXPECT_EQ(BootVerifies(), 0);
    }
};

}  // namespace

// The saved kernel is there, but its open fails: once, the restore tries
// again and puts it back; for good, the run says the box is not whole and
// the install's kernel stays. Never is the kernel removed as if nothing
// had been there before the run.
TEST_F(BootRestoreFaults, SavedCopyThatCannotBeOpenedIsNeverTakenForNone) {
    const struct {
        const char *name;
        int error, count;
        bool whole;
    } cases[] = {
        {"once", EIO, 1, true},
        {"for good", EMFILE, 0, false},
    };
    const Box before = Snapshot();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogClear();
        RunResult r = FailLateWith(
            Fault(Fault::kOpen).Path(sample_.options.volume + "/zorvb@ckup/zImage").Error(c.error).Count(c.count));
        EXPECT_TRUE(SyslogContains("fail to open the saved copy of [zImage]: " + std::string(strerror(c.error))))
            << "the fault never hit";
        EXPECT_FALSE(SyslogContains("Removing file [/tmp/bootmnt/zImage]"));
        const BootFiles left = ReadBootPartition();
        if (c.whole) {
            ExpectFailedIn(r, 'C', 26);
            EXPECT_NE(ReadFileIfExists("/tmp/update.message").value_or(""), kNotWholeMessage);
            ExpectBox(Snapshot(), before);
            EXPECT_EQ(BootVerifies(), 0);
        } else {
            ExpectNotWhole(r, 26);
            EXPECT_EQ(left.count("zImage") ? left.at("zImage") : "<none>", sample_.newZImage);
            ExpectTheNextRunPutsBack(before);
        }
    }
}

// Every rename in the boot partition fails for good, with an I/O error or
// with ENOSPC on a partition that has the room: no put-back can be made,
// and none needs room, so nothing is removed for room. The partition keeps
// the whole set the install wrote, which verifies, and the next run puts
// back the box of before.
TEST_F(BootRestoreFaults, PutBackFailingForGoodRemovesNothing) {
    const Box before = Snapshot();
    for (int error : {EIO, ENOSPC}) {
        SCOPED_TRACE(strerror(error));
        SyslogClear();
        RunResult r =
            FailLateWith(Fault(Fault::kRename).Path(std::string(UPDT_BOOT_MOUNT) + "/*").Error(error).Count(0));
        ExpectNotWhole(r, 26);
        EXPECT_FALSE(SyslogContains("for room"));
        const BootFiles left = ReadBootPartition();
        for (const char *name : {"zImage", "rd.gz", "rd.bin", "vendor", "checksum.zorv"})
            EXPECT_EQ(left.count(name), 1u) << name << " is gone";
        EXPECT_EQ(left.count("zImage") ? left.at("zImage") : "<none>", sample_.newZImage);
        EXPECT_EQ(BootVerifies(), 0);
        ExpectTheNextRunPutsBack(before);
    }
}

namespace {

// A board never updated lacks a boot file the install writes (its saved
// copy is none), and the install stops (16) before writing it: the
// patch's checksum file has no line for `stopAt`.
struct EarlyStop {
    std::string label, missing, stopAt;
};

void PrintTo(const EarlyStop &s, std::ostream *os) { *os << s.label; }

class BootRestoreWithoutAFile : public EmmcUpdateRun, public ::testing::WithParamInterface<EarlyStop> {};

}  // namespace

// Nothing of the missing file was written, and nothing of it was there:
// the restore has it as it was. The run is a plain failure, the box whole,
// its backup released.
TEST_P(BootRestoreWithoutAFile, NothingToRemoveIsNoFailure) {
    const EarlyStop &c = GetParam();
    MakeEmmc();
    MountDevice("/dev/sda4", "/tmp/edit-boot", "ext4");
    RemoveAll("/tmp/edit-boot/" + c.missing);
    // The partition's checksum file lists what the board has.
    std::string sums;
    for (const char *name : {"zImage", "rd.gz", "vendor"})
        if (c.missing != name) sums += ChecksumLine("/tmp/edit-boot", name);
    WriteFile("/tmp/edit-boot/checksum.zorv", sums);
    Unmount("/tmp/edit-boot");
    bootBefore_ = ReadBootPartition();
    ASSERT_EQ(BootVerifies(), 0);
    DropChecksumLine(c.stopAt);

    ExpectFailedIn(Run(), 'P', 16);
    EXPECT_TRUE(SyslogContains("File [/tmp/bootmnt/" + c.missing + "] is not there, as before the run"));
    EXPECT_FALSE(SyslogContains("the box is not whole"));
    EXPECT_FALSE(SyslogContains("is kept for the next run"));
    EXPECT_NE(ReadFileIfExists("/tmp/update.message").value_or(""), kNotWholeMessage);
    ExpectOldBootFiles();
    ExpectOldFlash();
}

INSTANTIATE_TEST_SUITE_P(EarlyStops, BootRestoreWithoutAFile,
                         ::testing::Values(EarlyStop{"NoRamdiskImageStoppedBeforeAnyCopy", "rd.bin", "zImage"},
                                           EarlyStop{"NoRamdiskImageStoppedAfterTheKernel", "rd.bin", "rd.gz"},
                                           EarlyStop{"NoVendorStoppedBeforeIt", "vendor", "vendor"}),
                         [](const ::testing::TestParamInfo<EarlyStop> &info) { return info.param.label; });
