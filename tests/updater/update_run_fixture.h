// Whole update runs of the updater program on the sample appliance, shared
// by the files of their cases: the MTD board's fixture and the eMMC boot
// board's, with the helpers that read what a run left (the FIS directory,
// the migration copy as recovery finds it) and the faults the cases inject
// (a stand-in cp that kills the run, I/O errors of the flash). In a named
// namespace: gtest takes the cases of one suite only from one fixture class.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sample_run.h"
#include "sample_update.h"
#include "updater.h"

namespace update_run {

using namespace appliance;

using FisSummary = std::map<std::string, std::tuple<uint32_t, uint32_t, uint32_t>>;

// The FIS directory: each entry's flash base, size and data length.
inline FisSummary ReadFis() {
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

// The bytes of every file under `dir`, by its path there.
inline std::map<std::string, std::string> Contents(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().lexically_relative(dir)] = ReadFile(e.path());
    return files;
}

inline std::string Prefix(const std::string &device, size_t bytes) { return ReadFile(device).substr(0, bytes); }

inline bool Mounted(const std::string &dir) {
    return ReadFile("/proc/mounts").find(" " + dir + " ") != std::string::npos;
}

// What recovery finds on the system partition: everything under "/.zorv"
// (each file by its path there, with its size and a hash of its bytes; each
// directory with a trailing '/'), and the exit status of the recovery check
// (-a) of it.
struct RecoveryView {
    std::map<std::string, std::string> zorv;
    int check = -1;
};

inline RecoveryView ReadRecoveryView() {
    const std::string root = "/mnt/system/.zorv";
    MountDevice("/dev/sda1", "/mnt/system", "ext4");
    RecoveryView v;
    if (Exists(root))
        for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
            std::string rel = e.path().lexically_relative(root);
            if (e.is_directory()) {
                v.zorv[rel + "/"] = "";
                continue;
            }
            std::string bytes = ReadFile(e.path());
            v.zorv[rel] = std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
        }
    v.check = RunUpdater({"-a", "/mnt/system"}).status;
    Unmount("/mnt/system");
    return v;
}

inline void ExpectSameRecovery(const RecoveryView &after, const RecoveryView &before) {
    EXPECT_EQ(after.zorv, before.zorv);
    EXPECT_EQ(after.check, before.check);
}

// The operations of the flash journal that change the flash or a partition.
inline std::vector<std::string> FlashChangingOps() {
    std::vector<std::string> ops;
    for (const auto &op : FlashJournal())
        if (op.device.rfind("/dev/mtd", 0) == 0 &&
            (op.op == "resize" || op.op == "unlock" || op.op == "lock" || op.op == "erase" || op.op == "write" ||
             op.op == "fis"))
            ops.push_back(op.op + " " + op.device);
    return ops;
}

// The checksum file of the patch in `dir` without the line of `name`.
inline void DropChecksumLine(const std::string &dir, const std::string &name) {
    std::string kept, all = ReadFile(dir + "/checksum.zorv");
    for (size_t pos = 0, end; pos < all.size(); pos = end + 1) {
        end = all.find('\n', pos);
        std::string line = all.substr(pos, end - pos + 1);
        if (line.find(" " + name + " ") == std::string::npos) kept += line;
    }
    WriteFile(dir + "/checksum.zorv", kept);
}

// The message of a run whose rollback could not put the box back.
inline const std::string kNotWholeMessage =
    "extramsg=\"The update failed, and the system could not be put back as it was. Run the update again before "
    "restarting the system.\"\n";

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
        DualHead(true);
    }
    const std::string &Patch() const { return sample_.options.patchDir; }
    std::string Staged(const std::string &name) const { return sample_.options.volume + "/" + name; }
    RunResult Run(const std::vector<std::string> &args = {}, Sys405Answer release = Sys405Answer::Success()) {
        RunOptions base;
        base.noRenameat2 = noRenameat2_;
        return sample_run::Run(sample_, args, release, base);
    }
    static void DualHead(bool yes) { sample_run::SetDualHead(yes); }
    void ExpectFailedIn(const RunResult &r, char stage, int code) {
        EXPECT_EQ(r.status, code) << r.err;
        EXPECT_EQ(ReadProgress(), std::string(1, stage) + ":-" + std::to_string(code) + ":      ");
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = " + std::to_string(code) + ")");
    }
    // The run failed with `code`, and its rollback could not put the box
    // back: it says so in the progress line, the message and the log.
    void ExpectNotWhole(const RunResult &r, int code) {
        ExpectFailedIn(r, UPDT_STAGE_NOT_WHOLE, code);
        EXPECT_EQ(ReadFileIfExists(UPDT_MESSAGE_FILE).value_or(""), kNotWholeMessage);
        EXPECT_TRUE(SyslogContains("the box is not whole until the update runs again"));
    }
    // Nothing of the run says that the box is not whole.
    void ExpectNotReportedNotWhole() {
        EXPECT_FALSE(SyslogContains("the box is not whole"));
        EXPECT_NE(ReadFileIfExists(UPDT_MESSAGE_FILE).value_or(""), kNotWholeMessage);
    }
    // Too little room on the volume to decompress: the tarball is moved.
    static void FillVolume() {
        RunProgram({"/bin/sh", "-c",
                    "head -c $(( $(stat -f -c '%a*%S' /volume1) - 20*1048576 )) /dev/zero > /volume1/filler"});
    }
    void FailedRunsKeepTheCompleteMigrationCopy();
    bool noRenameat2_ = false;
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
    // A failed flash write (20), with the journal started afresh: its code
    // everywhere.
    void RunFailingWrite() {
        ClearFlashJournal();
        RunResult r = Run();
        EXPECT_EQ(r.status, 20) << r.err;
        EXPECT_EQ(ReadProgress(), "P:-20:      ");
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = 20)");
    }
    // Nothing was asked of the flash, and it holds every byte it held.
    void ExpectFlashUntouched(const std::string &chipBefore) {
        EXPECT_EQ(FlashChangingOps(), std::vector<std::string>{});
        EXPECT_TRUE(FlashChipImage() == chipBefore);
        EXPECT_EQ(ReadFis(), fisBefore_);
        ExpectNothingStaged();
    }
    // The failure of a late step: its code everywhere, the old flash back.
    void ExpectRolledBack(const RunResult &r, int code) {
        ExpectFailedIn(r, 'C', code);
        ExpectOldFlash();
        ExpectNothingStaged();
        EXPECT_FALSE(Exists(Staged("b@ckup")));  // removed after the rollback
        EXPECT_FALSE(Mounted("/tmpRoot"));
    }
};

// Where InstallStandIn keeps this machine's cp.
inline const std::string kRealCp = "/usr/libexec/ovx-sandbox/cp";

// A stand-in cp: `args` sets $src and $dest from the arguments; where the
// shell test `when` holds, it writes the first `bytes` of $src to $dest,
// syncs and kills (SIGKILL) the updater that runs it; else the real cp.
inline std::string KillingCp(const std::string &args, const std::string &when, size_t bytes) {
    // A copy into a box of the updater's own names it through a descriptor.
    return "#!/bin/sh\n" + args + "dest=$(readlink -f -- \"$dest\" || echo \"$dest\")\n" +
           "if " + when + "; then\n"
           "  head -c " + std::to_string(bytes) + " \"$src\" > \"$dest\"; sync\n"
           "  p=$PPID\n"
           "  while [ \"$p\" -gt 1 ]; do\n"
           "    [ \"$(cat /proc/$p/comm)\" = updater ] && kill -9 $p && exit 1\n"
           "    p=$(awk '{print $4}' /proc/$p/stat)\n"
           "  done\n"
           "fi\n"
           "exec " + kRealCp + " \"$@\"\n";
}
inline const std::string kPlainCp = "#!/bin/sh\nexec " + kRealCp + " \"$@\"\n";

// EIO for every operation `op` on `device` from the next on (repeat 0: for
// good).
inline void SetIoError(const std::string &op, const std::string &device, uint64_t repeat) {
    FlashFault f = FlashFault::Errno(op, 1, EIO);
    f.device = device;
    f.repeat = repeat;
    SetFlashFault(f);
}

// The sample appliance as an eMMC boot board: its boot files on "/dev/sda4"
// and its partitions on the flash.
class EmmcUpdateRun : public MtdUpdateRun {
protected:
    BootFiles bootBefore_;

    void MakeEmmc() {
        SampleOptions options;
        options.emmcBoot = true;
        Make(options);
        bootBefore_ = sample_.oldBootFiles;
        ASSERT_TRUE(Differing(ReadBootPartition(), bootBefore_).empty());
    }
    // The boot partition as the boot loader finds it again: the same bytes,
    // and they verify as they did.
    void ExpectOldBootFiles() {
        EXPECT_EQ(Differing(ReadBootPartition(), bootBefore_), std::vector<std::string>{});
        EXPECT_EQ(BootVerifies(), 0);
        EXPECT_FALSE(Mounted(UPDT_BOOT_MOUNT));
    }
    // The names whose files differ or are only in one of a and b.
    static std::vector<std::string> Differing(const BootFiles &a, const BootFiles &b) {
        std::vector<std::string> names;
        for (const auto &[name, content] : a)
            if (!b.count(name) || b.at(name) != content) names.push_back(name);
        for (const auto &[name, content] : b)
            if (!a.count(name)) names.push_back(name);
        return names;
    }
    static int BootVerifies() {
        MountDevice("/dev/sda4", UPDT_BOOT_MOUNT, "ext4", "ro");
        int rc = ZORVBootVerifyPatch(UPDT_BOOT_MOUNT);
        Unmount(UPDT_BOOT_MOUNT);
        return rc;
    }
    // The patch's checksum file without the line of `name`.
    void DropChecksumLine(const std::string &name) { update_run::DropChecksumLine(Patch(), name); }
};

}  // namespace update_run
