// Whole update runs after a run killed part way, whose patch wrote what the
// later run's patch does not: the later run puts that back from the killed
// run's backup before it writes its own images, so that once it completes
// (and the backup goes) the box holds its images where it brings them and
// those of before the killed run elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kept_backup_fixture.h"
#include "sample_run.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"

using namespace appliance;
using namespace update_run;

namespace {

constexpr uint32_t kChipBase = 0xF8000000u;

// The regular files where the boot partition is mounted.
BootFiles FilesInBoot() {
    BootFiles files;
    for (const auto &e : std::filesystem::directory_iterator(UPDT_BOOT_MOUNT))
        if (e.is_regular_file()) files[e.path().filename()] = ReadFile(e.path());
    return files;
}

class UnwrittenAfterAKill : public KeptBackupRun {
protected:
    // The bytes of the partition `name` as the FIS directory of `box` places it.
    // Patch B: the sample patch, a newer build in a directory of its own,
    // with a kernel of its own size, that brings no image where `brings`
    // says.
    SampleUpdate PatchWithout(bool SampleOptions::*brings) {
        SampleOptions o = sample_.options;
        o.patchDir = "/volume1/upd@te-b";
        o.patchBuild = 7322;
        o.zImageBytes -= 64u << 10;
        o.*brings = false;
        return MakeSamplePatch(o);
    }
    static std::string Partition(const Box &box, const std::string &name) {
        const auto &[base, size, length] = box.fis.at(name);
        (void)length;
        return box.chip.substr(base - kChipBase, size);
    }
};

// On an MTD board, patch A is killed in its ramdisk write, its kernel
// already written whole; patch B brings no kernel. B completes: the kernel
// partition and its FIS entry are those of before A, the ramdisk B's.
TEST_F(UnwrittenAfterAKill, AnMtdPartitionThePatchDoesNotWriteIsPutBack) {
    MakeBoard(false);
    const Box before = Snapshot();
    const SampleUpdate a = sample_;
    const SampleUpdate b = PatchWithout(&SampleOptions::withZImage);

    FlashFault kill = FlashFault::Kill("write", 8, "updater");
    kill.device = "/dev/mtd2";
    SetFlashFault(kill);
    RunResult killed = RunOf(a);
    ClearFlashFaults();
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    SyslogClear();
    const Box afterA = Snapshot();
    ASSERT_EQ(Partition(afterA, "zImage").substr(0, a.newZImage.size()), a.newZImage);
    ASSERT_NE(afterA.fis.at("zImage"), before.fis.at("zImage"));

    RunResult r = RunOf(b);
    ASSERT_EQ(r.status, 0) << r.err;
    const Box now = Snapshot();
    ExpectTheCompletedBox(b, before, now);
    EXPECT_TRUE(Partition(now, "zImage") == Partition(before, "zImage"));
    EXPECT_EQ(now.fis.at("zImage"), before.fis.at("zImage"));
    EXPECT_TRUE(SyslogContains("[zImage], which this run does not write, is put back"));
    EXPECT_EQ(now.stagedVerifies, 0);
}

// On an eMMC board, patch A is killed while it installs "vendor" (after the
// kernel and the ramdisk); patch B brings no "vendor". B completes: the boot
// partition holds B's kernel and ramdisk and the "vendor" of before A, and
// verifies.
TEST_F(UnwrittenAfterAKill, ABootFileThePatchDoesNotInstallIsPutBack) {
    MakeBoard(true);
    const Box before = Snapshot();
    ASSERT_EQ(before.boot.count("vendor"), 1u);
    const SampleUpdate a = sample_;
    // Made before the kill, which may leave the boot partition mounted
    // where the sample cannot read it.
    const SampleUpdate b = PatchWithout(&SampleOptions::withVendor);

    const std::string cp =
        KillingCp("for a; do dest=$a; done\nsrc=$2\n[ -d \"$dest\" ] && dest=$dest/${src##*/}\n",
                  "[ \"$dest\" = /tmp/bootmnt/vendor ]", 16u << 10);
    ASSERT_EQ(InstallStandIn("/usr/bin/cp", cp), kRealCp);
    RunResult killed = RunOf(a);
    InstallStandIn("/usr/bin/cp", kPlainCp);
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    SyslogClear();
    // A run killed in its install leaves the boot partition mounted there.
    const BootFiles cut = Mounted(UPDT_BOOT_MOUNT) ? FilesInBoot() : ReadBootPartition();
    ASSERT_EQ(cut.at("zImage"), a.newZImage);
    ASSERT_EQ(cut.at("rd.bin"), a.newRdBin);
    ASSERT_NE(cut.at("vendor"), before.boot.at("vendor"));

    RunResult r = RunOf(b);
    ASSERT_EQ(r.status, 0) << r.err;
    const Box now = Snapshot();
    ExpectTheCompletedBox(b, before, now);
    EXPECT_TRUE(now.boot.at("zImage") == b.newZImage);
    EXPECT_TRUE(now.boot.at("rd.bin") == b.newRdBin);
    EXPECT_TRUE(now.boot.at("vendor") == before.boot.at("vendor")) << "the vendor is not the one of before";
    EXPECT_TRUE(SyslogContains("[vendor], which this run does not install, is put back"));
    EXPECT_EQ(BootVerifies(), 0);
    EXPECT_EQ(now.stagedVerifies, 0);
}

}  // namespace
