// Whole update runs of the updater program on the sample MTD appliance: the
// analysis, the flash stage on the simulated boot flash, the post-action on
// the real system partition and volume; and the late failures that roll the
// flash back.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sample_run.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;

namespace {

using FisSummary = std::map<std::string, std::tuple<uint32_t, uint32_t, uint32_t>>;

// The FIS directory: each entry's flash base, size and data length.
FisSummary ReadFis() {
    int size = 0;
    int count = ZORVMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &size);
    EXPECT_GT(count, 0);
    std::vector<FIS_ENTRY> entries(count > 0 ? static_cast<size_t>(count) : 0);
    if (count <= 0 || ZORVMTDGetPartitionInfo("/dev/mtd5", entries.data(), size, &size) != count) return {};
    FisSummary fis;
    for (const auto &e : entries)
        fis[std::string(e.name, strnlen(e.name, sizeof(e.name)))] = {e.flash_base, e.size, e.data_length};
    return fis;
}

std::string Prefix(const std::string &device, size_t bytes) { return ReadFile(device).substr(0, bytes); }

bool Mounted(const std::string &dir) { return ReadFile("/proc/mounts").find(" " + dir + " ") != std::string::npos; }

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

class MtdUpdateRun : public ::testing::Test {
protected:
    SampleUpdate sample_;
    FisSummary fisBefore_;

    void Make(const SampleOptions &options = {}) {
        sample_ = MakeSampleUpdate(options);
        fisBefore_ = ReadFis();
    }
    // The sample appliance as a dual-head system, where a failed migration
    // copy fails the run.
    void MakeDualHead() {
        Make();
        WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"unique", "\"ovx_armada_ds214\""},
                                                       {"supportraid", "\"no\""},
                                                       {"support_dual_head", "\"yes\""},
                                                       {"support_emmc_boot", "\"no\""}});
    }
    const std::string &Patch() const { return sample_.options.patchDir; }
    std::string Staged(const std::string &name) const { return sample_.options.volume + "/" + name; }
    RunResult Run(const std::vector<std::string> &args = {}, Sys405Answer release = Sys405Answer::Success()) {
        return sample_run::Run(sample_, args, release);
    }
    void ExpectOldFlash() {
        EXPECT_EQ(Prefix("/dev/mtd1", sample_.oldZImage.size()), sample_.oldZImage);
        EXPECT_EQ(Prefix("/dev/mtd2", sample_.oldRdBin.size()), sample_.oldRdBin);
        EXPECT_EQ(ReadFis(), fisBefore_);
    }
    void ExpectNothingStaged() {
        for (const char *name : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "ZorvUpgradePackages",
                                 "ZorvUpgradeIndexdb.txz", "ZorvUpgradeZorvhdpackImg.txz"})
            EXPECT_FALSE(Exists(Staged(name))) << name;
        EXPECT_EQ(ReadFile(Patch() + "/hda1.tgz"), sample_.tgz);
    }
    // The failure of a late step: its code everywhere, the old flash back.
    void ExpectRolledBack(const RunResult &r, int code) {
        EXPECT_EQ(r.status, code);
        EXPECT_EQ(ReadProgress(), "C:-" + std::to_string(code) + ":      ");
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = " + std::to_string(code) + ")");
        ExpectOldFlash();
        ExpectNothingStaged();
        EXPECT_FALSE(Exists(Patch() + "/b@ckup"));  // removed after the rollback
        EXPECT_FALSE(Mounted("/tmpRoot"));
    }
};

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
    EXPECT_FALSE(Exists(Patch() + "/b@ckup"));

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
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(ReadProgress(), "P:-20:      ");
    EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = 20)");
    EXPECT_TRUE(SyslogContains("UPDTRollBack() fail"));
    // The rollback went on after the failed entries: both partitions hold
    // their old contents again.
    EXPECT_EQ(Prefix("/dev/mtd1", sample_.oldZImage.size()), sample_.oldZImage);
    EXPECT_EQ(Prefix("/dev/mtd2", sample_.oldRdBin.size()), sample_.oldRdBin);
    // What the directory still lacks is recovered by hand from the backup,
    // which stays whole.
    ASSERT_TRUE(Exists(Patch() + "/b@ckup"));
    EXPECT_EQ(Prefix(Patch() + "/b@ckup/mtd_zImage", sample_.oldZImage.size()), sample_.oldZImage);
    EXPECT_EQ(Prefix(Patch() + "/b@ckup/mtd_rd.gz", sample_.oldRdBin.size()), sample_.oldRdBin);
    std::string savedDir = ReadFile(Patch() + "/b@ckup/mtd_FIS Directory");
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
    RunProgram({"/bin/sh", "-c",
                "head -c $(( $(stat -f -c '%a*%S' /volume1) - 20*1048576 )) /dev/zero > /volume1/filler"});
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
        EXPECT_FALSE(Exists(Patch() + "/b@ckup"));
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
