// The fault campaign of the MTD flash stage, run as the flash stage runs it
// (plan, backup, write, and the rollback after a failed write) in a program
// of its own. Each operation of the write and of the rollback gets each fault
// that can hit it, at its first and at a later occurrence: the stage ends with
// its code and letter, and the chip holds either the new images, verified,
// or exactly what it held before. A power cut at each operation leaves a
// complete backup on disk, from which the old flash comes back whole: the
// board, booted from the chip, finds its old partitions and images.
#include <sys/mount.h>

#include "flash_fixture.h"

using namespace flash_test;

namespace {

std::string ProbePath() { return std::string(OVX_BINARY_DIR) + "/tests/updater/flash_stage_probe"; }

struct Outcome {
    int status = -1;
    std::string out;
};

// A fault on an operation of one device, counted from the start of the
// write step: the operations the stage makes before it (directory, plan,
// backup) are counted by doing them once here, which only reads the flash.
struct Target {
    std::string op;      // as in the journal
    std::string device;
    uint64_t nth = 1;    // occurrence on that device from the write step on
};

void PrintTo(const Target &t, std::ostream *os) { *os << t.op << " " << t.device << " #" << t.nth; }

class FlashCampaign : public FlashStage {
protected:
    void StartSample() {
        patch_ = resize_ ? ResizePatch() : SamplePatch();
        WritePatch(patch_);
        Start();
        ClearFlashJournal();
        std::vector<FIS_ENTRY> fis = flash_stage::ReadFis();
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
        ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
        for (const auto &op : FlashJournal()) ++before_[op.op + " " + op.device];
        RemoveAll(kBackupDir);
        ClearFlashJournal();
        SyslogClear();
    }

    FlashFault At(const Target &t, FlashFault f) {
        f.op = t.op;
        f.device = t.device;
        f.nth = before_[t.op + " " + t.device] + t.nth;
        return f;
    }

    Outcome RunStage(const std::string &mode = "") {
        std::vector<std::string> argv = {ProbePath(), patchDir_};
        if (!mode.empty()) argv.push_back(mode);
        RunResult r = RunProgram(argv);
        return {r.status, r.out};
    }

    // The chip after the patch: each image at its partition's new place,
    // followed by erased bytes, and its entry's place, size and data length.
    std::string NewChip() {
        std::string chip = oldChip_;
        const uint32_t grown = resize_ ? kResizeBlocks * kBlock : 0;
        struct Row {
            const char *part, *file;
            uint32_t offset, size;
        };
        const FlashPart *boot = layout_.Part("RedBoot"), *kernel = layout_.Part("zImage"),
                        *ramdisk = layout_.Part("rd.gz");
        const Row rows[] = {{"RedBoot", "RedBoot.msys", boot->offset, boot->size},
                            {"zImage", "zImage", kernel->offset, kernel->size + grown},
                            {"rd.gz", "rd.bin", ramdisk->offset + grown, ramdisk->size - grown}};
        auto put = [&chip](size_t at, uint32_t value) { memcpy(&chip[at], &value, 4); };
        for (const Row &r : rows) {
            std::string content = patch_[r.file];
            content.resize(r.size, '\xFF');
            chip.replace(r.offset, r.size, content);
            for (uint32_t off = kFisOffset; off < kFisOffset + kBlock; off += 256) {
                if (strcmp(chip.data() + off, r.part) != 0) continue;
                put(off + 16, kBase + r.offset);  // flash_base
                put(off + 24, r.size);
                put(off + 32, static_cast<uint32_t>(patch_[r.file].size()));  // data_length
            }
        }
        return chip;
    }

    void ExpectBackupComplete() {
        for (const auto &p : layout_.parts) {
            auto saved = ReadFileIfExists(kBackupDir + "/mtd_" + p.name);
            ASSERT_TRUE(saved) << p.name;
            EXPECT_TRUE(*saved == OldPartition(p.name)) << p.name;
        }
    }

    // The board boots from the chip: its partitions, as the directory on the
    // chip describes them, are the old ones on their devices with the old
    // images in them.
    void ExpectBootsTheOldFlash() {
        FlashPowerOn();
        for (const auto &p : layout_.parts) {
            auto booted = ReadFileIfExists(p.device);
            ASSERT_TRUE(booted) << p.device;
            EXPECT_TRUE(*booted == OldPartition(p.name)) << p.name;
        }
    }

    bool resize_ = false;  // the campaign runs on ResizePatch()
    std::map<std::string, std::string> patch_;
    std::map<std::string, uint64_t> before_;
};

// ---- single faults of the write step ------------------------------------------

struct WriteFault {
    const char *name;
    Target target;
    FlashFault fault;
    int code;  // 0: the new images; 20: rolled back to the old ones
};

FlashFault Errno() { return FlashFault::Errno("", 1, 5); }

const WriteFault kWriteFaults[] = {
    // A partition that cannot be moved, a device that cannot be read for its
    // geometry and an entry that cannot be rewritten end the write at once.
    {"ResizeFirst", {"resize", "/dev/mtd0"}, Errno(), 20},
    {"ResizeLater", {"resize", "/dev/mtd2"}, Errno(), 20},
    {"InfoLater", {"info", "/dev/mtd2", 2}, Errno(), 20},
    {"FisFirst", {"fis", "/dev/mtd5"}, Errno(), 20},
    {"FisLater", {"fis", "/dev/mtd5", 3}, Errno(), 20},
    // Everything else is healed by the next attempt.
    {"UnlockFirst", {"unlock", "/dev/mtd0"}, Errno(), 0},
    {"UnlockLater", {"unlock", "/dev/mtd2"}, Errno(), 0},
    {"InfoFirst", {"info", "/dev/mtd0"}, Errno(), 0},
    {"EraseFirst", {"erase", "/dev/mtd0"}, Errno(), 0},
    {"EraseLater", {"erase", "/dev/mtd2", 5}, Errno(), 0},
    {"WriteFirst", {"write", "/dev/mtd0"}, Errno(), 0},
    {"WriteLater", {"write", "/dev/mtd2", 100}, Errno(), 0},
    {"ShortWriteFirst", {"write", "/dev/mtd0"}, FlashFault::ShortWrite(1, 100), 0},
    {"ShortWriteLater", {"write", "/dev/mtd2", 100}, FlashFault::ShortWrite(1, 0), 0},
    {"ReadBackFirst", {"read", "/dev/mtd0"}, Errno(), 0},
    {"ReadBackLater", {"read", "/dev/mtd2", 300}, Errno(), 0},
    {"FlippedBitFirst", {"read", "/dev/mtd0"}, FlashFault::FlipBit(1, 0, 0), 0},
    {"FlippedBitLater", {"read", "/dev/mtd2", 300}, FlashFault::FlipBit(1, 8191, 7), 0},
};

void PrintTo(const WriteFault &f, std::ostream *os) { *os << f.name; }

class WriteFaults : public FlashCampaign, public ::testing::WithParamInterface<WriteFault> {
protected:
    void EndWithTheNewImagesOrTheOldFlash();
};

// The same faults on a patch whose kernel grows into the ramdisk's blocks.
class ResizeWriteFaults : public WriteFaults {
protected:
    ResizeWriteFaults() { resize_ = true; }
};

void WriteFaults::EndWithTheNewImagesOrTheOldFlash() {
    const WriteFault &c = GetParam();
    StartSample();
    SetFlashFault(At(c.target, c.fault));
    Outcome o = RunStage();
    EXPECT_EQ(o.status, c.code) << o.out;
    const size_t peak = o.out.find("peak_kib=");
    ASSERT_NE(peak, std::string::npos) << "status " << o.status << ", out [" << o.out << "]";
    EXPECT_EQ(o.out, "code=" + std::to_string(c.code) + " rollback=0 peak_kib=" + o.out.substr(peak + 9));
    EXPECT_EQ(ReadProgress().substr(0, 2), "P:");
    if (c.code == 0) {
        EXPECT_EQ(ReadProgress(), "P:100:      ");
        EXPECT_TRUE(FlashChipImage() == NewChip());
    } else {
        EXPECT_TRUE(SyslogContains("UPDTRollBack: skip recoverying [vendor]"));
        EXPECT_TRUE(FlashChipImage() == oldChip_);
    }
    // The fault did fire, and the backup is gone after a success or a
    // complete rollback.
    bool fired = false;
    for (const auto &op : FlashJournal()) fired = fired || op.detail.find("fault=") != std::string::npos;
    EXPECT_TRUE(fired);
    EXPECT_FALSE(Exists(kBackupDir));
}

TEST_P(WriteFaults, EndWithTheNewImagesOrTheOldFlash) { EndWithTheNewImagesOrTheOldFlash(); }
TEST_P(ResizeWriteFaults, EndWithTheNewImagesOrTheOldFlash) { EndWithTheNewImagesOrTheOldFlash(); }

INSTANTIATE_TEST_SUITE_P(Campaign, WriteFaults, ::testing::ValuesIn(kWriteFaults),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Campaign, ResizeWriteFaults, ::testing::ValuesIn(kWriteFaults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashCampaign, ThreeFailedAttemptsRollBack) {
    StartSample();
    FlashFault f = At({"write", "/dev/mtd1"}, Errno());
    f.repeat = 3;
    SetFlashFault(f);
    Outcome o = RunStage();
    EXPECT_EQ(o.status, 20) << o.out;
    EXPECT_TRUE(SyslogContains("Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_TRUE(FlashChipImage() == oldChip_);
    EXPECT_FALSE(Exists(kBackupDir));
}

// ---- a second fault in the rollback, once or for good -----------------------------

struct RollBackFault {
    const char *name;
    Target target;
    FlashFault fault;
    bool restored;      // the rollback still succeeds
    const char *part;   // the partition whose contents the fault may spoil
};

// The write fails on the kernel's entry, after the bootloader and the kernel
// were written: the rollback restores the bootloader partition first (its
// first operations of each kind) and the kernel partition later, and leaves
// the ramdisk, which the write never reached, alone. Counts on a device
// include the write step's: on the bootloader's one move, unlock (with its
// geometry), geometry, four erase steps (each with its geometry), ten 16 KiB
// writes and twenty 8 KiB reads; on the kernel's one move, unlock, geometry,
// six erase steps, 160 writes and 320 reads.
const RollBackFault kRollBackFaults[] = {
    {"ResizeFirst", {"resize", "/dev/mtd0", 2}, Errno(), false, "RedBoot"},
    {"UnlockFirst", {"unlock", "/dev/mtd0", 2}, Errno(), false, "RedBoot"},
    {"InfoFirst", {"info", "/dev/mtd0", 7}, Errno(), false, "RedBoot"},
    {"EraseFirst", {"erase", "/dev/mtd0", 5}, Errno(), false, "RedBoot"},
    {"WriteFirst", {"write", "/dev/mtd0", 11}, Errno(), false, "RedBoot"},
    {"ShortWriteFirst", {"write", "/dev/mtd0", 11}, FlashFault::ShortWrite(1, 1000), true, "RedBoot"},
    {"ReadBackFirst", {"read", "/dev/mtd0", 21}, Errno(), false, "RedBoot"},
    {"FlippedBitFirst", {"read", "/dev/mtd0", 21}, FlashFault::FlipBit(1, 5, 5), false, "RedBoot"},
    {"FisFirst", {"fis", "/dev/mtd5", 3}, Errno(), false, nullptr},
    {"ResizeLater", {"resize", "/dev/mtd1", 2}, Errno(), false, "zImage"},
    {"UnlockLater", {"unlock", "/dev/mtd1", 2}, Errno(), false, "zImage"},
    {"InfoLater", {"info", "/dev/mtd1", 10}, Errno(), false, "zImage"},
    {"EraseLater", {"erase", "/dev/mtd1", 7}, Errno(), false, "zImage"},
    {"WriteLater", {"write", "/dev/mtd1", 161}, Errno(), false, "zImage"},
    {"ShortWriteLater", {"write", "/dev/mtd1", 161}, FlashFault::ShortWrite(1, 1000), true, "zImage"},
    {"ReadBackLater", {"read", "/dev/mtd1", 322}, Errno(), false, "zImage"},
    {"FlippedBitLater", {"read", "/dev/mtd1", 322}, FlashFault::FlipBit(1, 5, 5), false, "zImage"},
    {"FisLater", {"fis", "/dev/mtd5", 4}, Errno(), false, nullptr},
};

void PrintTo(const RollBackFault &f, std::ostream *os) { *os << f.name; }

class RollBackFaults : public FlashCampaign, public ::testing::WithParamInterface<RollBackFault> {
protected:
    // The write fails on the kernel's entry; the rollback meets the case's
    // fault, once or for good (repeat 0).
    Outcome RunWithFaults(uint64_t repeat) {
        StartSample();
        SetFlashFault(At({"fis", "/dev/mtd5", 2}, Errno()));
        FlashFault f = At(GetParam().target, GetParam().fault);
        f.repeat = repeat;
        SetFlashFault(f);
        Outcome o = RunStage();
        EXPECT_EQ(o.status, 20) << o.out;
        for (const auto &op : FlashJournal())
            EXPECT_FALSE(op.device == "/dev/mtd2" && (op.op == "erase" || op.op == "write")) << op.op;
        return o;
    }
    static size_t Fired() {
        size_t fired = 0;
        for (const auto &op : FlashJournal()) fired += op.detail.find("fault=") != std::string::npos;
        return fired;
    }
};

// A fault that the rollback meets once is gone when it tries the partition
// again, as the write step tries it: the old flash comes back whole and the
// backup goes.
TEST_P(RollBackFaults, ARetryHealsASingleFault) {
    Outcome o = RunWithFaults(1);
    EXPECT_EQ(Fired(), 2u);  // the write's fault and the rollback's
    EXPECT_EQ(o.out.substr(0, 20), "code=20 rollback=0 p");
    EXPECT_TRUE(FlashChipImage() == oldChip_);
    EXPECT_FALSE(Exists(kBackupDir));
}

// A fault that comes back on every try: every other row is restored all the
// same, and the failed rollback keeps the backup, which restores the old
// flash.
TEST_P(RollBackFaults, AFaultForGoodKeepsTheBackupAndRestoresTheOtherRows) {
    const RollBackFault &c = GetParam();
    Outcome o = RunWithFaults(0);
    EXPECT_GE(Fired(), 2u);
    std::string chip = FlashChipImage();
    for (const char *other : {"RedBoot", "zImage", "rd.gz"}) {
        if (c.part != nullptr && strcmp(other, c.part) == 0) continue;
        const FlashPart *p = layout_.Part(other);
        EXPECT_TRUE(chip.substr(p->offset, p->size) == OldPartition(other)) << other;
    }
    if (c.restored) {
        EXPECT_EQ(o.out.substr(0, 20), "code=20 rollback=0 p");
        EXPECT_TRUE(chip == oldChip_);
        EXPECT_FALSE(Exists(kBackupDir));
        return;
    }
    EXPECT_EQ(o.out.substr(0, 20), "code=20 rollback=-1 ");
    EXPECT_TRUE(SyslogContains("trying again [2/3]"));
    ExpectBackupComplete();
    ClearFlashFaults();
    Outcome again = RunStage("recover");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(FlashChipImage() == oldChip_);
}

INSTANTIATE_TEST_SUITE_P(Campaign, RollBackFaults, ::testing::ValuesIn(kRollBackFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- power cuts -------------------------------------------------------------------

// The patch directory on an ext4 volume of a block device, so that what the
// cut leaves on the device shows what was synced.
class PowerCuts : public FlashCampaign, public ::testing::WithParamInterface<Target> {
protected:
    void SetUp() override {
        FlashCampaign::SetUp();
        Unmount("/volume1");
        MakeBlockDevice("/dev/sdv1", 64ull << 20);
        FormatExt4("/dev/sdv1");
        // Nothing reaches the device on its own for a minute, not even a
        // file truncated and rewritten (dd's images): only what is synced.
        MountDevice("/dev/sdv1", "/volume1", "ext4", "commit=60,noauto_da_alloc");
        MakeDirs(kPatchDir);
    }
    void LeaveACompleteSyncedBackup();
};

// The same cuts while the resize patch moves the kernel and the ramdisk.
class ResizePowerCuts : public PowerCuts {
protected:
    ResizePowerCuts() { resize_ = true; }
};

void PowerCuts::LeaveACompleteSyncedBackup() {
    const Target &t = GetParam();
    StartSample();
    SetFlashFault(At(t, FlashFault::PowerCut("", 1)));
    Outcome o = RunStage();
    EXPECT_EQ(o.status, 128 + 9) << o.out;  // the stage died with the power

    // What the volume's device holds after the cut.
    SnapshotBlockDevice("/dev/sdv1", "/dev/sdv2");
    MountDevice("/dev/sdv2", "/after", "ext4");
    std::string saved = patchDir_;
    patchDir_ = std::string("/after") + (kPatchDir + strlen("/volume1"));
    ExpectBackupComplete();
    patchDir_ = saved;

    // Power back on, with the partitions the directory on the chip gives: the
    // old flash comes back whole from the backup.
    FlashPowerOn();
    Outcome recovered = RunStage("recover");
    EXPECT_EQ(recovered.status, 0) << recovered.out;
    EXPECT_TRUE(FlashChipImage() == oldChip_);
    ExpectBootsTheOldFlash();
}

TEST_P(PowerCuts, LeaveACompleteSyncedBackup) { LeaveACompleteSyncedBackup(); }
TEST_P(ResizePowerCuts, LeaveACompleteSyncedBackup) { LeaveACompleteSyncedBackup(); }

const Target kCuts[] = {
    {"resize", "/dev/mtd0"}, {"resize", "/dev/mtd2"},    {"unlock", "/dev/mtd0"}, {"unlock", "/dev/mtd2"},
    {"info", "/dev/mtd0"},   {"info", "/dev/mtd2", 2},   {"erase", "/dev/mtd0"},  {"erase", "/dev/mtd2", 5},
    {"write", "/dev/mtd0"},  {"write", "/dev/mtd2", 100}, {"read", "/dev/mtd0"},   {"read", "/dev/mtd2", 300},
    {"fis", "/dev/mtd5"},    {"fis", "/dev/mtd5", 3},
};

std::string CutName(const ::testing::TestParamInfo<Target> &info) {
    return info.param.op + info.param.device.substr(5) + "_" + std::to_string(info.param.nth);
}

INSTANTIATE_TEST_SUITE_P(Campaign, PowerCuts, ::testing::ValuesIn(kCuts), CutName);
INSTANTIATE_TEST_SUITE_P(Campaign, ResizePowerCuts, ::testing::ValuesIn(kCuts), CutName);

TEST_F(FlashCampaign, PowerCutDuringTheBackupTouchesNothing) {
    StartSample();
    // The backup's reads of the kernel partition are those before the write.
    FlashFault cut = FlashFault::PowerCut("read", 10);
    cut.device = "/dev/mtd1";
    SetFlashFault(cut);
    Outcome o = RunStage();
    EXPECT_EQ(o.status, 15) << o.out;  // dd died, the stage did not
    EXPECT_TRUE(FlashChipImage() == oldChip_);
    for (const auto &op : FlashJournal()) EXPECT_TRUE(op.op != "erase" && op.op != "fis" && op.op != "resize") << op.op;
    ExpectBootsTheOldFlash();
}

}  // namespace
