// The fixed-table flash layout on the simulated flash: eight partitions back
// to back on a chip of 16 KiB blocks whose sizes the driver keeps. The
// table's read, the planning and its limit, the format, the write with and
// without a re-partition, the checks that refuse a re-partition before the
// flash is formatted, and the rollback after a failing step at each place.
#include <fcntl.h>

#include <functional>
#include <set>

#include "flash_fixture.h"

using namespace flash_test;

namespace {

// Every size in these tests is a count of these 16 KiB erase blocks; the driver rounds each image
// up to whole blocks, so one byte past a block boundary costs a whole further block.
constexpr uint32_t kEb = 16 * 1024;
const char *const kNames[8] = {"RedBoot",        "zImage",        "rd.gz", "vendor",
                               "RedBoot Config", "FIS Directory", "mtd6",  "mtd7"};
// The old table in erase blocks, and the old data of each partition in bytes.
constexpr uint32_t kOldBlocks[8] = {16, 64, 128, 4, 4, 4, 16, 8};
// The bytes each partition's driver reports as data. The kernel's 900 KiB fill about 56 of its 64
// blocks, and the ramdisk's 40 KiB fill 3 of its 128 blocks, which is why the ramdisk is the donor
// when the kernel grows.
constexpr uint32_t kOldData[8] = {150 * 1024, 900 * 1024, 40 * 1024, 4096, 4096, 1024, 100 * 1024, 20 * 1024};

// The old chip in this layout: 244 blocks of partitions from offset 0, with no entries in a
// directory on the chip (inFis false, no fisDevice), so the table comes from the driver instead.
FlashLayout MsysLayout() {
    FlashLayout l;
    l.chipSize = 16u << 20;  // room for the 967 units of the format
    l.eraseSize = kEb;
    l.fisDevice = "";
    uint32_t at = 0;
    for (int i = 0; i < 8; ++i) {
        // Each partition is filled with a pattern seeded by its index, so a block that lands in
        // the wrong partition shows up as a mismatch.
        FlashPart p = FlashPart::Of(kNames[i], at, kOldBlocks[i] * kEb, "/dev/mtd" + std::to_string(i),
                                    Bytes(100 + static_cast<uint32_t>(i), kOldData[i]));
        p.inFis = false;
        // The driver reports this length as the record's data_length, and the plan charges an
        // absent image's row with it.
        p.dataLength = kOldData[i];
        l.parts.push_back(p);
        at += p.size;
    }
    return l;
}

std::string Dev(int i) { return "/dev/mtd" + std::to_string(i); }

// This fixture swaps the six-row list of the directory layout for the eight-row list of this
// layout. The same backup directory and volume are used, but the partition table is read from the
// driver rather than from the chip.
class MsysFlash : public FlashStage {
public:
    void SetUp() override {
        FlashStage::SetUp();
        // Zeroing first leaves any row past the eighth empty, so a count raised to 9 meets a row
        // without names.
        memset(grgPartPatch, 0, sizeof(grgPartPatch));
        memcpy(grgPartPatch, rgMSysPartPatch, sizeof(rgMSysPartPatch));
        gPartPatchCount = 8;
        // It starts at zero so that a test can see Plan() derive the erase size from the flash,
        // and so that a write or rollback without a plan is refused.
        gEraseBlockSize = 0;
        gblGroupUpdate = 0;
        layout_ = MsysLayout();
    }

    // This hides FlashStage::Start(): it writes no VERSION and reads no directory; the driver's
    // table fills recs_ instead, always with 8 records.
    void Start() {
        StartFlash(layout_);
        oldChip_ = FlashChipImage();
        ASSERT_TRUE(flash_stage::EnterPatchDir(patchDir_));
        ASSERT_EQ(UPDTMSysGetPartitionInfo(recs_), 8);
        // The table read above is cleared from the journal and syslog, so tests see only their own
        // operations.
        ClearFlashJournal();
        SyslogClear();
    }
    // Started, planned and backed up, as a write finds it.
    void Prepare(const std::map<std::string, std::string> &patch) {
        WritePatch(patch);
        Start();
        ASSERT_EQ(Plan(), 0);
        ASSERT_EQ(Backup(), 0);
        ClearFlashJournal();
        SyslogClear();
    }

    int Plan() { return UPDTMSysInitPatchInfo(recs_, 8); }
    int Backup() { return UPDTMSysBackupOldPartition(recs_, 8); }
    // The write sets repartitioned_ when it re-partitions, and RollBack() passes it on so the
    // rollback knows whether the old table must be put back.
    int Write() { return UPDTMSysDoPatch(recs_, 8, &repartitioned_); }
    int RollBack() { return UPDTMSysRollBack(recs_, 8, repartitioned_); }

    std::string PatchDir() const { return patchDir_; }
    std::string Saved(int i) { return kBackupDir + "/mtd_" + kNames[i]; }
    std::string Old(int i) { return OldPartition(kNames[i]); }

    // This asks the driver for a device's size, which is how a test sees the partition table as it
    // is now.
    static uint32_t DeviceSize(int i) {
        mtd_info_user info;
        EXPECT_EQ(ZORVMTDGetDeviceInfo(Dev(i).c_str(), &info, sizeof(info)), 0);
        return info.size;
    }

    // The table, the chip and every partition as they were.
    void ExpectOldFlash() {
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(kNames[i]);
            EXPECT_EQ(DeviceSize(i), kOldBlocks[i] * kEb);
            EXPECT_EQ(ReadFile(Dev(i)), Old(i));
        }
        EXPECT_EQ(FlashChipImage(), oldChip_);
    }

    // Operations that change the flash or its table.
    static std::vector<FlashOp> Changes() {
        std::vector<FlashOp> ops;
        for (const auto &op : FlashJournal())
            if (op.device != "/dev/ttyS1" && (op.op == "erase" || op.op == "write" || op.op == "unlock" ||
                                              op.op == "msys-format" || op.op == "msys-partition"))
                ops.push_back(op);
        return ops;
    }

    // msys-partition's input is compared as the raw bytes of 32-bit block counts in host order, 4
    // bytes per partition.
    static std::string Counts(const std::vector<uint32_t> &blocks) {
        return std::string(reinterpret_cast<const char *>(blocks.data()), blocks.size() * 4);
    }

    // These records are filled by UPDTMSysGetPartitionInfo in Start() and shared by every step
    // after it.
    FIS_ENTRY recs_[8] = {};
    int repartitioned_ = 0;
};

// A kernel one block larger than its partition of 64, and a ramdisk that
// fits: the kernel takes 2 blocks (65 and one byte) from the partition with
// the most room, "rd.gz".
std::map<std::string, std::string> GrowingPatch() {
    // 65 blocks and one byte round up to 66 blocks against 64, a balance of -2. The ramdisk gives
    // 2 blocks (128 to 126), and its 3 blocks of data still fit. The small RedBoot Config image
    // fits without a move.
    return {{"zImage", Bytes(12, 65 * kEb + 1)}, {"RedBoot Config", Bytes(14, 5000)}};
}

}  // namespace

TEST_F(MsysFlash, TableBecomesRecordsNamedByThePatchList) {
    Start();
    uint32_t base = 0;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(recs_[i].name, kNames[i]);
        // Bases are offsets from the start of the chip, each the previous base plus its size, and
        // mem_base is left zero.
        EXPECT_EQ(recs_[i].flash_base, base);
        EXPECT_EQ(recs_[i].size, kOldBlocks[i] * kEb);
        EXPECT_EQ(recs_[i].data_length, kOldData[i]);
        EXPECT_EQ(recs_[i].mem_base, 0u);
        base += recs_[i].size;
    }
    // A second read only opens, reads the table of /dev/mtd0 and closes, so reading the table
    // never changes the flash.
    ASSERT_EQ(UPDTMSysGetPartitionInfo(recs_), 8);
    std::vector<std::string> ops;
    for (const auto &op : FlashJournal()) ops.push_back(op.op + " " + op.device);
    EXPECT_EQ(ops, (std::vector<std::string>{"open /dev/mtd0", "msys-table /dev/mtd0", "close /dev/mtd0"}));
}

TEST_F(MsysFlash, TableReadFailures) {
    // No flash at all.
    EXPECT_EQ(UPDTMSysGetPartitionInfo(recs_), -1);
    EXPECT_TRUE(SyslogContains("fail to open /dev/mtd0, errno = 2"));

    Start();
    SetFlashFault(FlashFault::Errno("msys-table", 1, 5));
    EXPECT_EQ(UPDTMSysGetPartitionInfo(recs_), -1);
    EXPECT_TRUE(SyslogContains("fail to get partition information, errno = 5"));
    // After the table read fails, the device is still closed exactly once.
    EXPECT_EQ(FlashJournal("close").size(), 1u);
    EXPECT_EQ(UPDTMSysGetPartitionInfo(nullptr), -1);
}

TEST_F(MsysFlash, RowsThatTheListDoesNotHaveAreAFailure) {
    Start();
    // The six-row list has no name at row 6, and the read is refused before any device is opened,
    // so the journal stays empty.
    flash_stage::SetUpLists();  // the six rows of the FIS layout
    EXPECT_EQ(UPDTMSysGetPartitionInfo(recs_), -1);
    EXPECT_TRUE(SyslogContains("UPDTMSysGetPartitionInfo(") &&
                SyslogContains("row 6 of the patch list has no partition name"));
    EXPECT_TRUE(FlashJournal().empty());

    // A list longer than the records, or rows without names, in every walk.
    memcpy(grgPartPatch, rgMSysPartPatch, sizeof(rgMSysPartPatch));
    gPartPatchCount = 9;
    EXPECT_EQ(Plan(), -1);
    EXPECT_EQ(Write(), -1);
    EXPECT_EQ(RollBack(), -1);
    // Plan, write and rollback each check the list first, so each logs the refusal once.
    EXPECT_EQ(SyslogCount("the patch list has 9 rows for 8 records of 8 partitions"), 3u);
    gPartPatchCount = 8;
    grgPartPatch[3].szFile = nullptr;
    EXPECT_EQ(Plan(), -1);
    EXPECT_EQ(Write(), -1);
    EXPECT_EQ(RollBack(), -1);
    EXPECT_EQ(SyslogCount("row 3 of the patch list has no partition or image name"), 3u);
    // None of the refused walks changed the flash or its table.
    EXPECT_TRUE(Changes().empty());
}

TEST_F(MsysFlash, PlanOfImagesPresentAndAbsent) {
    WritePatch({{"zImage", Bytes(12, 65 * kEb + 1)}, {"rd.bin", Bytes(13, 100 * kEb)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    // The plan takes the erase size from the flash into gEraseBlockSize.
    EXPECT_EQ(gEraseBlockSize, kEb);
    EXPECT_TRUE(SyslogContains("Available flash units = 967 blocks, eraseblock = 16384 bytes"));

    const UPDT_PART_PATCH &kernel = grgPartPatch[1];
    EXPECT_EQ(kernel.ulDataLen, 65 * kEb + 1);
    EXPECT_EQ(kernel.ulStart, 16 * kEb);
    EXPECT_EQ(kernel.ulSize, 64 * kEb);
    // 65*16384+1 bytes round up to 66 blocks against the 64 of the partition, giving -2; the log
    // line below shows the same row in hex.
    EXPECT_EQ(kernel.iBalance, 64 - 66);
    EXPECT_EQ(kernel.fNeedUpdate, 1);
    const UPDT_PART_PATCH &ramdisk = grgPartPatch[2];
    // 100 blocks exactly in 128 leaves 28.
    EXPECT_EQ(ramdisk.iBalance, 28);  // an exact multiple needs no further block
    EXPECT_EQ(ramdisk.fNeedUpdate, 1);
    const UPDT_PART_PATCH &vendor = grgPartPatch[3];
    EXPECT_EQ(vendor.ulDataLen, 4096u);
    // With no vendor image, the row is charged with its old 4096 bytes, one block of four, and is
    // not marked for update.
    EXPECT_EQ(vendor.iBalance, 3);
    EXPECT_EQ(vendor.fNeedUpdate, 0);
    EXPECT_TRUE(SyslogContains("UPDTMSysInitPatchInfo(") &&
                SyslogContains("): file [vendor] not included in the patch package "));
    EXPECT_TRUE(SyslogContains("PATCHINFO: partition[zImage] file[zImage] start = [0x00040000] size[0x1048576] "
                               "datalen=[0x00104001] nblock[66] balance[-2] fneedupdate[1]"));
    // Planning only reads files and the table; it makes no flash operation.
    EXPECT_TRUE(FlashJournal().empty());
}

TEST_F(MsysFlash, ImagesOfExactly967BlocksPassAnd968AreRefused) {
    Start();
    // Every row brings a sparse image: seven of one block each, and the
    // kernel's with the rest.
    for (uint32_t total : {967u, 968u}) {
        SCOPED_TRACE(total);
        for (int i = 0; i < 8; ++i) {
            std::string path = patchDir_ + "/" + rgMSysPartPatch[i].szFile;
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            // The files are sparse. The kernel's (total-7)*16384-100 bytes round up to total-7
            // blocks, so the images add up to exactly total blocks.
            ASSERT_EQ(ftruncate(fd, i == 1 ? (total - 7) * kEb - 100 : kEb), 0);
            close(fd);
        }
        SyslogClear();
        EXPECT_EQ(Plan(), total == 967 ? 0 : -1);
        // Only the 968 pass logs the limit message.
        EXPECT_EQ(SyslogContains("the binary size exceeds flash size limit(total = 968 blocks)"), total == 968);
    }
    // Absent images count with the data their partitions hold: 967 without
    // the ramdisk's one block, and with the 3 blocks of the old ramdisk.
    ASSERT_EQ(truncate((patchDir_ + "/zImage").c_str(), (967 - 7) * kEb), 0);
    RemoveAll(patchDir_ + "/rd.bin");
    SyslogClear();
    EXPECT_EQ(Plan(), -1);
    EXPECT_TRUE(SyslogContains("the binary size exceeds flash size limit(total = 969 blocks)"));
    EXPECT_TRUE(Changes().empty());
    // A null record array or a count of zero is refused.
    EXPECT_EQ(UPDTMSysInitPatchInfo(nullptr, 8), -1);
    EXPECT_EQ(UPDTMSysInitPatchInfo(recs_, 0), -1);
}

TEST_F(MsysFlash, FormatAndItsFailures) {
    Start();
    std::vector<uint32_t> blocks = {16, 66, 126, 4, 4, 4, 16, 8};
    // A table of 7 counts is refused like a null one.
    EXPECT_EQ(UPDTMSysFormat(blocks.data(), 7), -1);
    EXPECT_EQ(UPDTMSysFormat(nullptr, 8), -1);
    EXPECT_TRUE(SyslogContains("UPDTMSysFormat(") && SyslogContains("): parameter error"));
    // The message has to end right after "error", with no space after it.
    EXPECT_FALSE(SyslogContains("): parameter error "));
    // 900+60+1+1+1+1+1+3 = 968 blocks, one more than the format provides.
    std::vector<uint32_t> tooMany = {900, 60, 1, 1, 1, 1, 1, 3};  // 968
    EXPECT_EQ(UPDTMSysFormat(tooMany.data(), 8), -1);
    EXPECT_TRUE(SyslogContains("the partitions need 968 blocks, more than the 967 of the flash"));
    EXPECT_TRUE(FlashJournal().empty());

    SetFlashFault(FlashFault::Errno("msys-format", 1, 5));
    EXPECT_EQ(UPDTMSysFormat(blocks.data(), 8), -1);
    EXPECT_TRUE(SyslogContains("failed to format, errno = 5"));
    // A failed format stops the step before any partitioning, and the chip keeps its old bytes.
    EXPECT_TRUE(FlashJournal("msys-partition").empty());
    EXPECT_EQ(FlashChipImage(), oldChip_);

    SetFlashFault(FlashFault::Errno("msys-partition", 1, 5));
    EXPECT_EQ(UPDTMSysFormat(blocks.data(), 8), -1);
    EXPECT_TRUE(SyslogContains("failed to partition, errno = 5"));
    // A failed partitioning leaves the kernel's device at its old 64 blocks.
    EXPECT_EQ(DeviceSize(1), 64 * kEb);
    ClearFlashJournal();

    ASSERT_EQ(UPDTMSysFormat(blocks.data(), 8), 0);
    auto ops = FlashJournal();
    std::vector<std::string> names;
    for (const auto &op : ops) names.push_back(op.op);
    EXPECT_EQ(names, (std::vector<std::string>{"open", "msys-format", "msys-partition", "close"}));
    // The format is always over the 967 units, whatever the table asks for.
    EXPECT_EQ(ops[1].Get("units"), "967");
    EXPECT_EQ(ops[2].In(), Counts(blocks));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(DeviceSize(i), blocks[static_cast<size_t>(i)] * kEb) << i;
    // After a successful format the whole chip is erased, so every old byte is gone; this is why
    // the refusals below must come before it.
    EXPECT_EQ(FlashChipImage(), std::string(16u << 20, '\xFF'));
}

TEST_F(MsysFlash, BackupSavesTheEightPartitionsWhole) {
    Start();
    RecordProgress();
    ASSERT_EQ(Backup(), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ReadFile(Saved(i)), Old(i)) << kNames[i];
    // There is one progress line per saved partition, from 30 to 65 in steps of 5.
    EXPECT_EQ(ProgressLines(), (std::vector<std::string>{"P:30:", "P:35:", "P:40:", "P:45:", "P:50:", "P:55:",
                                                         "P:60:", "P:65:"}));
    // dd copies each device whole in erase-block units into mtd_<name> in the backup directory.
    EXPECT_TRUE(
        SyslogContains("): command=[/bin/dd if=\"/dev/mtd7\" of=\"/volume1/b@ckup/mtd_mtd7\" bs=16384]"));
    // A count other than 8 is refused.
    EXPECT_EQ(UPDTMSysBackupOldPartition(recs_, 7), -1);
}

TEST_F(MsysFlash, ImagesThatFitAreWrittenAloneFromThePatch) {
    // 700 KiB fits the kernel's 64 blocks and 3 blocks fit mtd7's 8, so no block has to move.
    std::map<std::string, std::string> patch = {{"zImage", Bytes(12, 700 * 1024)}, {"mtd7", Bytes(17, 3 * kEb)}};
    WritePatch(patch);
    Start();
    ASSERT_EQ(Plan(), 0);
    RecordProgress();
    ClearFlashJournal();
    ASSERT_EQ(Write(), 0);
    EXPECT_EQ(repartitioned_, 0);

    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(kNames[i]);
        std::string got = ReadFile(Dev(i));
        EXPECT_EQ(got.size(), kOldBlocks[i] * kEb);
        auto it = patch.find(rgMSysPartPatch[i].szFile);
        if (it == patch.end()) {
            EXPECT_EQ(got, Old(i));
            EXPECT_TRUE(SyslogContains(std::string("UPDTMSysDoPatch: skip updating [") + kNames[i] + "]"));
        } else {
            // A written partition holds its image followed by erased bytes up to the partition's
            // unchanged size.
            EXPECT_EQ(got, it->second + std::string(got.size() - it->second.size(), '\xFF'));
            EXPECT_TRUE(SyslogContains(std::string("UPDTMSysDoPatch: Finish updating [") + kNames[i] + "]"));
        }
    }
    EXPECT_TRUE(SyslogContains("szCmd=[/bin/dd if=\"/volume1/upd@te/zImage\" of=\"/dev/mtd1\" bs=16384]"));
    // A write without a re-partition reports only 70 and 100.
    EXPECT_EQ(ProgressLines(), (std::vector<std::string>{"P:70:", "P:100:"}));
    EXPECT_TRUE(FlashJournal("msys-format").empty());
    // Only the two partitions written were erased.
    std::set<std::string> erased;
    for (const auto &op : FlashJournal("erase")) erased.insert(op.device);
    EXPECT_EQ(erased, (std::set<std::string>{"/dev/mtd1", "/dev/mtd7"}));
}

TEST_F(MsysFlash, RepartitionMovesBlocksAndWritesEveryPartition) {
    auto patch = GrowingPatch();
    Prepare(patch);
    RecordProgress();
    ASSERT_EQ(Write(), 0);
    EXPECT_EQ(repartitioned_, 1);
    EXPECT_TRUE(SyslogContains("): NEED RE-PARTITION!!"));

    std::vector<uint32_t> table = {16, 66, 126, 4, 4, 4, 16, 8};
    auto partition = FlashJournal("msys-partition");
    ASSERT_EQ(partition.size(), 1u);
    // The kernel grows from 64 to 66 blocks and the ramdisk shrinks from 128 to 126, and the total
    // stays 244.
    EXPECT_EQ(partition[0].In(), Counts(table));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(kNames[i]);
        uint32_t size = table[static_cast<size_t>(i)] * kEb;
        EXPECT_EQ(DeviceSize(i), size);
        std::string got = ReadFile(Dev(i));
        auto it = patch.find(rgMSysPartPatch[i].szFile);
        // From the patch, or the old contents at the new place; the donor
        // keeps its data, only erased blocks are cut.
        std::string want = it != patch.end() ? it->second : Old(i).substr(0, std::min<size_t>(size, Old(i).size()));
        EXPECT_EQ(got, want + std::string(size - want.size(), '\xFF'));
        EXPECT_TRUE(SyslogContains(std::string("UPDTMSysDoPatch: Finish updating [") + kNames[i] + "]"));
    }
    // The donor is restored from its backup with count=126, its new size in blocks, so the 2
    // blocks it gave up are not written.
    EXPECT_TRUE(SyslogContains("szCmd=[/bin/dd if=\"/volume1/b@ckup/mtd_rd.gz\" of=\"/dev/mtd2\" bs=16384 "
                               "count=126]"));
    EXPECT_TRUE(SyslogContains("szCmd=[/bin/dd if=\"/volume1/b@ckup/mtd_mtd6\" of=\"/dev/mtd6\" bs=16384]"));
    // There is one line per partition, 65 to 100 in steps of 5, because the re-partition rewrites
    // all eight.
    EXPECT_EQ(ProgressLines(), (std::vector<std::string>{"P:65:", "P:70:", "P:75:", "P:80:", "P:85:", "P:90:",
                                                         "P:95:", "P:100:"}));

    // The rollback puts the old table and every old partition back.
    ClearFlashJournal();
    ASSERT_EQ(RollBack(), 0);
    ExpectOldFlash();
    // The rollback re-partitions with the old counts before it writes each old partition back from
    // the backup.
    EXPECT_EQ(FlashJournal("msys-partition")[0].In(), Counts({16, 64, 128, 4, 4, 4, 16, 8}));
    EXPECT_TRUE(SyslogContains("): command=[/bin/dd if=\"/volume1/b@ckup/mtd_RedBoot Config\" "
                               "of=\"/dev/mtd4\" bs=16384]"));
    EXPECT_TRUE(SyslogContains("UPDTMSysRollBack: Finish updating [mtd7]"));
}

// ---- re-partitions refused before the flash is formatted -------------------

struct Refusal {
    const char *name;
    // It runs after the write was prepared, to break one thing the write checks before it formats.
    void (*arrange)(MsysFlash &);
    const char *message;
};

const Refusal kRefusals[] = {
    {"SavedImageMissing", [](MsysFlash &t) { RemoveAll(t.Saved(5)); },
     "the backup [/volume1/b@ckup/mtd_FIS Directory] does not hold the 65536 bytes of partition 5"},
    {"SavedImageCutShort", [](MsysFlash &t) { ASSERT_EQ(truncate(t.Saved(6).c_str(), 16 * kEb - 1), 0); },
     "does not hold the 262144 bytes of partition 6"},
    {"ImageLargerThanPlanned", [](MsysFlash &t) { WriteFile(t.PatchDir() + "/zImage", Bytes(12, 66 * kEb + 1)); },
     "partition 1 [zImage] cannot be written from [/volume1/upd@te/zImage]"},
    // The driver says the donor holds 40 KiB; its last block says otherwise.
    {"DonorWouldLoseData",
     [](MsysFlash &t) {
         std::string saved = ReadFile(t.Saved(2));
         // The ramdisk's last byte would be cut when it shrinks to 126 blocks, so a non-erased
         // byte there is old data that the new size cannot keep.
         saved[saved.size() - 1] = 0;
         WriteFile(t.Saved(2), saved);
     },
     "its old contents do not fit its new size"},
    {"NoDonorWithRoom", [](MsysFlash &) { grgPartPatch[1].iBalance = -400; }, "fail to resize"},
    {"EraseBlockUnknown", [](MsysFlash &) { gEraseBlockSize = 0; }, "gEraseBlockSize == 0"},
    {"GroupUpdateImageMissing",
     [](MsysFlash &) { gblGroupUpdate = 1; },
     "): failed to update. [RedBoot.msys] does not exist"},
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class Refused : public MsysFlash, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, BeforeTheFlashIsTouched) {
    Prepare(GrowingPatch());
    GetParam().arrange(*this);
    UPDT_PART_PATCH before[8];
    // The snapshot is taken after arrange, so changes the case makes itself, such as an iBalance
    // of -400, count as the plan.
    memcpy(before, grgPartPatch, sizeof(before));
    EXPECT_EQ(Write(), -1);
    EXPECT_TRUE(SyslogContains(GetParam().message));
    EXPECT_EQ(repartitioned_, 0);
    // The list stays as planned: no blocks moved, no row marked.
    EXPECT_EQ(memcmp(before, grgPartPatch, sizeof(before)), 0);
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(FlashChipImage(), oldChip_);
}

INSTANTIATE_TEST_SUITE_P(MsysFlash, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a failing step at each place of the write, then the rollback -----------

struct StepFault {
    const char *name;
    const char *op;
    const char *device;  // "" any
    // The occurrence counts from the start of the write, since Prepare() clears the journal.
    uint64_t nth;
    FlashFault fault;
    bool repartition;
};

FlashFault Eio() { return FlashFault::Errno("", 1, 5); }

const StepFault kStepFaults[] = {
    {"Format", "msys-format", "", 1, Eio(), true},
    {"PartitionSizes", "msys-partition", "", 1, Eio(), true},
    {"UnlockFirst", "unlock", "/dev/mtd0", 1, Eio(), true},
    {"EraseLater", "erase", "/dev/mtd4", 1, Eio(), true},
    {"WriteOfTheDonor", "write", "/dev/mtd2", 3, Eio(), true},
    {"NothingWrittenOfTheImage", "write", "/dev/mtd1", 2, FlashFault::ShortWrite(1, 0), true},
    {"FlippedBitOfASavedPartition", "read", "/dev/mtd6", 1, FlashFault::FlipBit(1, 5, 3), true},
    {"WriteOfTheLast", "write", "/dev/mtd7", 1, Eio(), true},
    {"WithoutRepartitionErase", "erase", "/dev/mtd7", 1, Eio(), false},
    {"WithoutRepartitionWrite", "write", "/dev/mtd7", 2, Eio(), false},
    {"WithoutRepartitionFlippedBit", "read", "/dev/mtd1", 4, FlashFault::FlipBit(1, 0, 0), false},
};

void PrintTo(const StepFault &f, std::ostream *os) { *os << f.name; }

class StepFaults : public MsysFlash, public ::testing::WithParamInterface<StepFault> {};

TEST_P(StepFaults, FailTheWriteAndTheRollBackRestoresTheOldFlash) {
    const StepFault &c = GetParam();
    if (c.repartition)
        Prepare(GrowingPatch());
    else
        Prepare({{"zImage", Bytes(12, 700 * 1024)}, {"mtd7", Bytes(17, 3 * kEb)}});
    FlashFault f = c.fault;
    f.op = c.op;
    f.device = c.device;
    // A single fault is set per case, and it applies to the write only.
    f.nth = c.nth;
    SetFlashFault(f);
    EXPECT_EQ(Write(), -1);
    EXPECT_EQ(repartitioned_, c.repartition ? 1 : 0);
    bool fired = false;
    for (const auto &op : FlashJournal()) fired = fired || op.detail.find("fault=") != std::string::npos;
    EXPECT_TRUE(fired);

    ASSERT_EQ(RollBack(), 0);
    ExpectOldFlash();
    // With a re-partition there are two formats, the write's (failed or not) and the rollback's;
    // without one there are none.
    EXPECT_EQ(FlashJournal("msys-format").size(), c.repartition ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(MsysFlash, StepFaults, ::testing::ValuesIn(kStepFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the rollback --------------------------------------------------------------

TEST_F(MsysFlash, RollBackPutsNoOldTableBackWithoutEverySavedImage) {
    Prepare(GrowingPatch());
    ASSERT_EQ(Write(), 0);
    std::string newChip = FlashChipImage();
    RemoveAll(Saved(3));
    ClearFlashJournal();
    // The rollback checks every saved image before it changes anything, so one missing file leaves
    // the new flash untouched.
    EXPECT_EQ(RollBack(), -1);
    EXPECT_TRUE(SyslogContains("the backup [/volume1/b@ckup/mtd_vendor] does not hold the 65536 bytes"));
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(FlashChipImage(), newChip);

    gEraseBlockSize = 0;
    WriteFile(Saved(3), Old(3));
    EXPECT_EQ(RollBack(), -1);
    // Even with every backup present, a rollback with no erase size is refused before any change.
    EXPECT_TRUE(SyslogContains("UPDTMSysRollBack(") && SyslogContains("): gEraseBlockSize == 0"));
    EXPECT_TRUE(Changes().empty());

    gEraseBlockSize = kEb;
    SetFlashFault(FlashFault::Errno("msys-format", 1, 5));
    EXPECT_EQ(RollBack(), -1);
    EXPECT_TRUE(SyslogContains("UPDTMSysRollBack(") && SyslogContains("): fail to resize"));
    // When the rollback's format fails, no partition is written.
    EXPECT_TRUE(FlashJournal("write").empty());
    // The fault is spent, so a second rollback from the same backup restores everything.
    EXPECT_EQ(RollBack(), 0);
    ExpectOldFlash();
}

TEST_F(MsysFlash, RollBackGoesOnAfterAPartitionThatFails) {
    Prepare(GrowingPatch());
    ASSERT_EQ(Write(), 0);
    RecordProgress();
    FlashFault f = FlashFault::Errno("write", 1, 5);
    f.device = "/dev/mtd2";
    SetFlashFault(f);
    // The write to the ramdisk fails once, and the rollback goes on to the other seven partitions
    // but reports -1.
    EXPECT_EQ(RollBack(), -1);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(kNames[i]);
        // The old table is back on every device, the failed one included, because the sizes are
        // set before the partitions are written.
        EXPECT_EQ(DeviceSize(i), kOldBlocks[i] * kEb);
        if (i != 2) {
            EXPECT_EQ(ReadFile(Dev(i)), Old(i));
        }
        EXPECT_EQ(SyslogContains(std::string("UPDTMSysRollBack: Finish updating [") + kNames[i] + "]"), i != 2);
    }
    // P:75 is missing: no progress line follows the ramdisk's failed write.
    EXPECT_EQ(ProgressLines(),
              (std::vector<std::string>{"P:65:", "P:70:", "P:80:", "P:85:", "P:90:", "P:95:", "P:100:"}));
    // A null record array or a zero count is refused.
    EXPECT_EQ(UPDTMSysRollBack(nullptr, 8, 0), -1);
    EXPECT_EQ(UPDTMSysRollBack(recs_, 0, 0), -1);
}

TEST_F(MsysFlash, RollBackWithoutRepartitionRewritesEveryPartition) {
    Prepare({{"zImage", Bytes(12, 700 * 1024)}});
    ASSERT_EQ(Write(), 0);
    ClearFlashJournal();
    ASSERT_EQ(RollBack(), 0);
    ExpectOldFlash();
    EXPECT_TRUE(FlashJournal("msys-format").empty());
    std::set<std::string> erased;
    for (const auto &op : FlashJournal("erase")) erased.insert(op.device);
    // Without a re-partition the rollback still erases and rewrites all eight devices, not only
    // the kernel that the write changed.
    EXPECT_EQ(erased.size(), 8u);
}

// ---- more of the write -------------------------------------------------------

TEST_F(MsysFlash, FlagFromTheCallerWritesEveryPartition) {
    std::map<std::string, std::string> patch = {{"zImage", Bytes(12, 700 * 1024)}};
    Prepare(patch);
    // A flag already set by the caller makes the write rewrite every partition, the unchanged ones
    // from their backups, but the table is not touched.
    repartitioned_ = 1;
    ASSERT_EQ(Write(), 0);
    EXPECT_TRUE(FlashJournal("msys-format").empty());
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(kNames[i]);
        std::string want = i == 1 ? patch["zImage"] + std::string(64 * kEb - patch["zImage"].size(), '\xFF') : Old(i);
        EXPECT_EQ(ReadFile(Dev(i)), want);
        EXPECT_TRUE(SyslogContains(std::string("UPDTMSysDoPatch: Finish updating [") + kNames[i] + "]"));
    }
    // A null flag pointer is refused.
    EXPECT_EQ(UPDTMSysDoPatch(recs_, 8, nullptr), -1);
    EXPECT_EQ(UPDTMSysDoPatch(nullptr, 8, &repartitioned_), -1);
}

TEST_F(MsysFlash, GroupUpdateRepartitionsFromThePatchAlone) {
    gblGroupUpdate = 1;
    std::map<std::string, std::string> patch;
    // Each image of 3000 bytes takes one block. The kernel's 65 blocks exactly give a balance of
    // -1, so only one block moves.
    for (int i = 0; i < 8; ++i) patch[rgMSysPartPatch[i].szFile] = Bytes(200 + static_cast<uint32_t>(i), 3000);
    patch["zImage"] = Bytes(12, 65 * kEb);
    WritePatch(patch);
    Start();
    ASSERT_EQ(Plan(), 0);
    // Nothing is backed up here; with group update every partition is written from its image in
    // the patch.
    ASSERT_EQ(Write(), 0);  // no backup: nothing is read from "b@ckup"
    EXPECT_EQ(repartitioned_, 1);
    // The kernel's block came from the first of the partitions with the most
    // room, "rd.gz".
    EXPECT_EQ(FlashJournal("msys-partition")[0].In(), Counts({16, 65, 127, 4, 4, 4, 16, 8}));
    for (int i = 0; i < 8; ++i) {
        std::string got = ReadFile(Dev(i));
        const std::string &image = patch[rgMSysPartPatch[i].szFile];
        EXPECT_EQ(got.substr(0, image.size()), image) << kNames[i];
    }
}

TEST_F(MsysFlash, PatchDirectoryTooLongForTheCommandLineIsRefused) {
    // The directory is 9+215 = 224 characters, and the command built from it is refused before any
    // flash operation.
    patchDir_ = "/volume1/" + std::string(215, 'p');
    MakeDirs(patchDir_);
    WritePatch({{"zImage", Bytes(12, 700 * 1024)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    EXPECT_EQ(Write(), -1);
    EXPECT_TRUE(SyslogContains("the command line is too long"));
    EXPECT_TRUE(Changes().empty());
}

TEST_F(MsysFlash, PatchDirectoryIsNeverShellSyntax) {
    // The name holds spaces, quotes, a semicolon and a command substitution. The test then checks
    // the images are written and restored, and neither marker file exists.
    patchDir_ = "/volume1/up d'a\"te;touch /tmp/pwned;$(touch /tmp/pwned2)";
    MakeDirs(patchDir_);
    Prepare(GrowingPatch());
    ASSERT_EQ(Write(), 0);
    // The kernel's image is read back byte for byte from the directory with that name.
    EXPECT_EQ(ReadFile(Dev(1)).substr(0, 65 * kEb + 1), GrowingPatch()["zImage"]);
    ASSERT_EQ(RollBack(), 0);
    ExpectOldFlash();
    EXPECT_FALSE(Exists("/tmp/pwned"));
    EXPECT_FALSE(Exists("/tmp/pwned2"));
}
