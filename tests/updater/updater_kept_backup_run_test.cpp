// Whole update runs after a run killed part way, on the sample appliance:
// every later run keeps the killed run's complete backups, whatever its
// patch, until a run completes or the box boots another system, and the
// rollback of its late failure puts back the box of before the killed run.
// What another user leaves on the volume decides nothing and holds no run;
// a "VERSION" of any size is read whole; the record's own directory is
// used only when no other user can change it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
// failed took the name of the earlier update's tarball: that one goes with
// it, and its line no longer verifies.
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
    Box now = Snapshot(), expected = before;
    if (f.code == 26 && before.staged.count("ZorvUpgrade.tar") != 0) {
        expected.staged.erase("ZorvUpgrade.tar");
        EXPECT_NE(now.stagedVerifies, 0);
        now.stagedVerifies = expected.stagedVerifies;
    }
    ExpectBox(now, expected);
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

}  // namespace
