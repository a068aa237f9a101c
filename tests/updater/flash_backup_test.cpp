// The flash backup and the rollback: whole partitions saved into "b@ckup",
// paths that are no shell syntax, and a rollback that puts place, contents
// and entry back, goes on after a failed row and reads each partition back.
#include <filesystem>
#include <optional>

#include "flash_fixture.h"

using namespace flash_test;

namespace {

class FlashBackup : public FlashStage {
protected:
    std::string Saved(const std::string &name) { return kBackupDir + "/mtd_" + name; }

    // Every partition, read through its device, is as it was before.
    void ExpectOldLayout() {
        EXPECT_EQ(FlashChipImage(), oldChip_);
        for (const auto &p : layout_.parts) {
            SCOPED_TRACE(p.name);
            mtd_info_user info;
            ASSERT_EQ(ZORVMTDGetDeviceInfo(p.device.c_str(), &info, sizeof(info)), 0);
            EXPECT_EQ(info.size, p.size);
            EXPECT_EQ(ReadFile(p.device), OldPartition(p.name));
        }
    }
};

const char *const kNames[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};

}  // namespace

TEST_F(FlashBackup, EveryPartitionIsSavedWhole) {
    WriteFile(kBackupDir + "/stray", "from an earlier run");
    Start();
    RecordProgress();
    ASSERT_EQ(Backup(), 0);
    for (const char *name : kNames) EXPECT_EQ(ReadFile(Saved(name)), OldPartition(name)) << name;
    EXPECT_FALSE(Exists(kBackupDir + "/stray"));
    EXPECT_EQ(ProgressLines(), (std::vector<std::string>{"P:30:", "P:35:", "P:40:", "P:45:", "P:50:", "P:55:"}));
    EXPECT_TRUE(SyslogContains("szCmd=[/bin/rm -rf /volume1/b@ckup; /bin/mkdir -p /volume1/b@ckup]"));
    EXPECT_TRUE(SyslogContains(
        "): command=[/bin/dd if=\"/dev/mtd4\" of=\"/volume1/b@ckup/mtd_RedBoot Config\" bs=16384]"));
    // Only reads, in dd's blocks and the read-back's.
    for (const auto &op : FlashJournal()) {
        if (op.device == "/dev/ttyS1") continue;  // the recorded progress
        EXPECT_TRUE(op.op == "open" || op.op == "close" || op.op == "read") << op.op << " " << op.detail;
        if (op.op == "read") {
            EXPECT_EQ(op.length, 16384u);
        }
    }
}

TEST_F(FlashBackup, ALongPatchDirectoryIsNoMatterForTheBackupOnTheVolume) {
    // The backup lies on the volume: the patch directory's path is in none
    // of its command lines, however long.
    patchDir_ = "/volume1/" + std::string(200, 'p');
    MakeDirs(patchDir_);
    Start();
    EXPECT_EQ(Backup(), 0);
    EXPECT_EQ(ReadFile(Saved("FIS Directory")), OldPartition("FIS Directory"));
    EXPECT_FALSE(Exists(patchDir_ + "/b@ckup"));
}

TEST_F(FlashBackup, PatchDirectoryIsNeverShellSyntax) {
    patchDir_ = "/volume1/up d'a\"te;touch /tmp/pwned;$(touch /tmp/pwned2)";
    MakeDirs(patchDir_);
    WritePatch({{"zImage", Bytes(12, 5000)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(Backup(), 0);
    for (const char *name : kNames) EXPECT_EQ(ReadFile(Saved(name)), OldPartition(name)) << name;
    ASSERT_EQ(Write(), 0);
    EXPECT_EQ(RollBack(), 0);
    ExpectOldLayout();
    EXPECT_FALSE(Exists("/tmp/pwned"));
    EXPECT_FALSE(Exists("/tmp/pwned2"));
}

TEST_F(FlashBackup, EntryWithoutADeviceEndsTheBackup) {
    FlashPart extra = FlashPart::Of("extra", 0x7C0000, kBlock);
    layout_.parts.push_back(extra);
    Start();
    EXPECT_EQ(Backup(), -1);
    EXPECT_TRUE(SyslogContains("UPDTBackupOldPartition(") && SyslogContains("): fail to get device path"));
    // The images saved before it were of the flash as it still is: nothing
    // of the cut backup stays, at its name or beside it.
    EXPECT_FALSE(Exists(kBackupDir));
    for (const auto &e : std::filesystem::directory_iterator("/volume1"))
        EXPECT_EQ(e.path().filename().string().find("b@ckup"), std::string::npos) << e.path();
}

TEST_F(FlashBackup, SavedImageOfAnotherSizeFailsTheBackup) {
    // The kernel partition's window is larger than its directory entry says.
    layout_.Part("zImage")->inFis = false;
    FlashPart entry = FlashPart::Of("zImage", 0x40000, 0x300000 - kBlock);
    entry.image = layout_.Part("zImage")->image;
    layout_.parts.insert(layout_.parts.begin() + 1, entry);
    Start();
    EXPECT_EQ(Backup(), -1);
    EXPECT_TRUE(SyslogContains("): the backup [/volume1/b@ckup/mtd_zImage] does not hold the 3080192 bytes of "
                               "[/dev/mtd1]"));
    EXPECT_FALSE(Exists(Saved("rd.gz")));
}

TEST_F(FlashBackup, RollbackAfterAResizeRestoresTheOldLayout) {
    WritePatch({{"zImage", Bytes(12, 0x300000 + 2 * kBlock)}, {"rd.bin", Bytes(13, 3 << 20)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(Backup(), 0);
    // The ramdisk's entry cannot be rewritten: the kernel is written and
    // entered, the ramdisk written and moved.
    SetFlashFault(FlashFault::Errno("fis", 2, 5));
    ASSERT_EQ(Write(), -1);
    ASSERT_NE(FlashChipImage(), oldChip_);
    ClearFlashJournal();
    SyslogClear();
    ASSERT_EQ(RollBack(), 0);
    ExpectOldLayout();
    for (const char *skipped : {"RedBoot", "vendor", "RedBoot Config", "FIS Directory"})
        EXPECT_TRUE(SyslogContains(std::string("UPDTRollBack: skip recoverying [") + skipped + "]"));
    // Each row: old place and size, then its contents, then its entry.
    std::vector<std::string> order;
    for (const auto &op : FlashJournal())
        if (op.op == "resize" || op.op == "erase" || op.op == "fis" || (op.op == "write" && !order.empty() && order.back() != "write"))
            order.push_back(op.op);
    EXPECT_EQ(order, (std::vector<std::string>{"resize", "erase", "write", "fis", "resize", "erase", "write", "fis"}));
    EXPECT_TRUE(SyslogContains("): command=[/bin/dd if=\"/volume1/b@ckup/mtd_rd.gz\" of=\"/dev/mtd2\" bs=131072]"));
}

TEST_F(FlashBackup, RollbackPutsBackOnlyWhatTheWriteChanged) {
    // The kernel outgrows its partition by two blocks, which the ramdisk
    // gives; the write step fails at different points of the kernel's row.
    auto fails = [](const char *op) {
        FlashFault f = FlashFault::Errno(op, 1, 5);
        f.device = "/dev/mtd1";
        f.repeat = 3;
        return f;
    };
    struct Case {
        const char *what;
        bool withRamdisk;
        std::optional<FlashFault> fault;
        std::vector<std::string> restored;  // the rollback's changing operations, repeats folded
    } cases[] = {
        // The ramdisk, moved by the resize, has no image: refused before
        // any device is touched, so nothing is put back.
        {"refused write", false, std::nullopt, {}},
        // Moved, but never erased: only the window goes back.
        {"window only", true, fails("unlock"), {"resize /dev/mtd1"}},
        // Erased through its grown window, the kernel took the ramdisk's
        // first blocks with it: both partitions get their contents back,
        // and no entry was rewritten.
        {"erased into the ramdisk", true, fails("write"),
         {"resize /dev/mtd1", "unlock /dev/mtd1", "erase /dev/mtd1", "write /dev/mtd1", "resize /dev/mtd2",
          "unlock /dev/mtd2", "erase /dev/mtd2", "write /dev/mtd2"}},
    };
    std::map<std::string, std::string> patch = {{"zImage", Bytes(12, 0x300000 + 2 * kBlock)},
                                                {"rd.bin", Bytes(13, 3 << 20)}};
    WritePatch(patch);
    Start();
    ASSERT_EQ(Backup(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveAll(patchDir_ + "/rd.bin");
        if (c.withRamdisk) WritePatch(patch);
        flash_stage::SetUpLists();
        ASSERT_EQ(Plan(), 0);
        if (c.fault) SetFlashFault(*c.fault);
        ASSERT_EQ(Write(), -1);
        ClearFlashFaults();
        ClearFlashJournal();
        SyslogClear();
        ASSERT_EQ(RollBack(), 0);
        std::vector<std::string> restored;
        for (const auto &op : FlashChangingOps()) {
            std::string what = op.op + " " + op.device;
            if (restored.empty() || restored.back() != what) restored.push_back(what);
        }
        EXPECT_EQ(restored, c.restored);
        for (const char *skipped : {"RedBoot", "vendor", "RedBoot Config", "FIS Directory"})
            EXPECT_TRUE(SyslogContains(std::string("UPDTRollBack: skip recoverying [") + skipped + "]"));
        ExpectOldLayout();
    }
}

TEST_F(FlashBackup, RollbackGoesOnAfterAFailedRow) {
    WritePatch(SamplePatch());
    Start();
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(Backup(), 0);
    ASSERT_EQ(Write(), 0);
    RemoveAll(Saved("zImage"));
    SyslogClear();
    EXPECT_EQ(RollBack(), -1);
    EXPECT_TRUE(SyslogContains("): command=[/bin/dd if=\"/volume1/b@ckup/mtd_zImage\" of=\"/dev/mtd1\""));
    EXPECT_TRUE(SyslogContains("failed to execute cmd=[/bin/dd if=\"/volume1/b@ckup/mtd_zImage\""));
    std::string chip = FlashChipImage();
    EXPECT_EQ(chip.substr(0, 0x40000), OldPartition("RedBoot"));
    EXPECT_EQ(chip.substr(0x340000, 0x490000), OldPartition("rd.gz"));
    EXPECT_EQ(chip.substr(kFisOffset, kBlock), OldPartition("FIS Directory"));  // every old entry
}

TEST_F(FlashBackup, RollbackReadsEachPartitionBack) {
    WritePatch({{"RedBoot.msys", Bytes(11, 1000)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(Backup(), 0);
    ASSERT_EQ(Write(), 0);
    // A bit flipped in one read back: the partition is tried again, and
    // reads back equal.
    FlashFault flip = FlashFault::FlipBit(3, 7, 1);
    flip.device = "/dev/mtd0";
    SetFlashFault(flip);
    SyslogClear();
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(SyslogContains("(UPDTRollBack) compare file [/volume1/b@ckup/mtd_RedBoot] vs [/dev/mtd0] error "
                               "at offset 0x32768"));
    EXPECT_TRUE(SyslogContains("UPDTRollBack: recovering [RedBoot] failed, trying again [1/3]"));
    EXPECT_EQ(FlashChipImage(), oldChip_);

    // Flipped in every read: three tries, and the rollback fails.
    ClearFlashFaults();
    flip = FlashFault::FlipBit(1, 7, 1);
    flip.device = "/dev/mtd0";
    flip.repeat = 0;
    SetFlashFault(flip);
    SyslogClear();
    EXPECT_EQ(RollBack(), -1);
    EXPECT_TRUE(SyslogContains("UPDTRollBack: recovering [RedBoot] failed, trying again [2/3]"));
    ClearFlashFaults();
    EXPECT_EQ(FlashChipImage(), oldChip_);  // the flash is right; the reads were not
}

TEST_F(FlashBackup, RollbackTriesAgainOnlyWhatFailed) {
    // The kernel is written and its entry rewritten; one part of its
    // rollback fails once.
    const struct {
        const char *what;
        FlashFault fault;
        size_t erases, entries;  // of the kernel's rollback, every try
    } cases[] = {
        // Its contents, put back and read back equal, are not erased again.
        {"the entry", FlashFault::Errno("fis", 1, EIO), 1, 2},
        // Its entry, rewritten before, is not rewritten again.
        {"the contents", [] {
             FlashFault f = FlashFault::Errno("write", 1, EIO);
             f.device = "/dev/mtd1";
             return f;
         }(),
         2, 1},
    };
    WritePatch({{"zImage", Bytes(12, 5000)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(Backup(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Write(), 0);
        SetFlashFault(c.fault);
        ClearFlashJournal();
        SyslogClear();
        EXPECT_EQ(RollBack(), 0);
        ClearFlashFaults();
        EXPECT_TRUE(SyslogContains("UPDTRollBack: recovering [zImage] failed, trying again [1/3]"));
        size_t erases = 0, entries = 0;
        for (const auto &op : FlashChangingOps()) {
            erases += op.op == "erase" && op.device == "/dev/mtd1";
            entries += op.op == "fis";
        }
        EXPECT_EQ(erases, c.erases);
        EXPECT_EQ(entries, c.entries);
        ExpectOldLayout();
    }
}

TEST_F(FlashBackup, RollbackArguments) {
    Start();
    FIS_ENTRY e = {};
    EXPECT_EQ(UPDTRollBack(nullptr, 6), -1);
    EXPECT_EQ(UPDTRollBack(&e, 0), -1);
    EXPECT_TRUE(SyslogContains("UPDTRollBack(") && SyslogContains("): parameter error "));
    EXPECT_EQ(UPDTBackupOldPartition(nullptr, 6), -1);
    gPartPatchCount = 0;
    EXPECT_EQ(RollBack(), 0);
    EXPECT_TRUE(FlashJournal().empty());
}
