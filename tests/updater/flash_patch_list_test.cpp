// The MTD patch list: planning from the FIS directory and the patch's images,
// the bootloader comparison, the balancing of erase blocks, the lookups.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "flash_fixture.h"

using namespace flash_test;

namespace {

// Fixture for the planning tests; it adds nothing to FlashStage, so each test starts from the
// stage's flash layout, patch directory and syslog capture.
class PatchList : public FlashStage {};

// Whether a scratch copy of the bootloader comparison is left in /tmp.
bool ScratchCopyLeft() {
    // Looks only for names that start with "imgbuff.tmp." including the dot, so the plain
    // "/tmp/imgbuff.tmp" that EntriesAtTheScratchCopysNameDecideNothing plants never counts as a
    // leftover copy.
    for (const auto &e : std::filesystem::directory_iterator("/tmp"))
        if (e.path().filename().string().rfind("imgbuff.tmp.", 0) == 0) return true;
    return false;
}

// The zImage partition in the sample layout: 0x300000 / 0x10000 = 48 erase blocks. The boundary
// cases below are measured against it.
constexpr uint32_t kZImageSize = 0x300000;

}  // namespace

TEST_F(PatchList, SamplePatchPlansTheThreeImagesAndKeepsTheRest) {
    WritePatch(SamplePatch());
    Start();
    ASSERT_EQ(Plan(), 0);
    // The erase block size is a global that planning sets; later rows and the balancing tests
    // depend on it being kBlock.
    EXPECT_EQ(gEraseBlockSize, kBlock);
    struct Expect {
        const char *part;
        uint32_t start, size, dataLen;
        int balance, update;
    } rows[] = {
        {"RedBoot", kBase, 0x40000, 160 * 1024, 4 - 3, 1},
        {"zImage", kBase + 0x40000, kZImageSize, 2560 * 1024, 48 - 40, 1},
        {"rd.gz", kBase + 0x340000, 0x490000, 4 << 20, 73 - 64, 1},
        {"vendor", kBase + 0x7D0000, kBlock, 4096, 0, 0},
        {"RedBoot Config", kBase + 0x7E0000, kBlock, 4096, 0, 0},
        {"FIS Directory", kBase + kFisOffset, kBlock, 0, 1, 0},
    };
    for (const auto &e : rows) {
        SCOPED_TRACE(e.part);
        const UPDT_PART_PATCH &r = Row(e.part);
        EXPECT_EQ(r.ulStart, e.start);
        EXPECT_EQ(r.ulSize, e.size);
        EXPECT_EQ(r.ulDataLen, e.dataLen);
        EXPECT_EQ(r.iBalance, e.balance);
        EXPECT_EQ(r.iAdjust, 0);
        EXPECT_EQ(r.fNeedUpdate, e.update);
        EXPECT_EQ(r.fMandatory, 1);
    }
    // 0x00800000 / 0x00010000 = 128 erase blocks; the same total is the limit in
    // RowsToWriteMayFillTheFlashExactly.
    EXPECT_TRUE(SyslogContains("flashsize = 0x00800000, eraseblock = 0x00010000"));
    // The size field is printed in decimal behind its 0x prefix: 3145728 is 0x300000. 0x00280000
    // is 40 blocks, so the balance is 48 - 40 = 8.
    EXPECT_TRUE(SyslogContains("PATCHINFO: part[zImage] file[zImage] start = [0xF8040000] size[0x3145728] "
                               "datalen=[0x00280000] nblock[40] balance[8] fneedupdate[1]"));
    EXPECT_TRUE(SyslogContains("PATCHINFO: part[vendor] file[vendor] start = [0xF87D0000] size[0x65536] "
                               "datalen=[0x00001000] nblock[0] balance[0] fneedupdate[0]"));
    // The message is matched in two parts, so nothing between the function name and the "):" is
    // pinned.
    EXPECT_TRUE(SyslogContains("UPDTInitPatchInfo(") && SyslogContains("): file [RedBoot Config] not included in the patch package "));
    EXPECT_FALSE(ScratchCopyLeft());
    // Planning only reads.
    for (const auto &op : FlashJournal()) EXPECT_TRUE(op.op == "open" || op.op == "close" || op.op == "read" || op.op == "info") << op.op;
}

TEST_F(PatchList, BlocksAreRoundedUpAtTheBoundaries) {
    Start();
    struct Case {
        size_t bytes;
        int balance;
    } cases[] = {
        {1, 47}, {kBlock, 47}, {kBlock + 1, 46}, {kZImageSize - 1, 0}, {kZImageSize, 0}, {kZImageSize + 1, -1},
    };
    // Each case rewrites zImage. 1 byte and exactly one block both round to 1 block (balance 47);
    // one block plus a byte needs 2 (46). 0x300000 - 1 and 0x300000 both need 48 (0). One byte
    // more needs 49, giving -1; the plan still succeeds because a negative balance is left for the
    // balancing step.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        WriteFile(patchDir_ + "/zImage", std::string(c.bytes, 'z'));
        // The lists are reset before every plan, so each row is computed afresh and not from the
        // previous case's values.
        flash_stage::SetUpLists();
        ASSERT_EQ(Plan(), 0);
        EXPECT_EQ(Row("zImage").iBalance, c.balance);
        EXPECT_EQ(Row("zImage").ulDataLen, c.bytes);
    }
}

TEST_F(PatchList, RowsToWriteMayFillTheFlashExactly) {
    // The span from RedBoot to the end of the directory is 128 blocks; the
    // rows kept as they are never count.
    Start();
    WriteFile(patchDir_ + "/RedBoot.msys", std::string(4 * kBlock, 'r'));
    WriteFile(patchDir_ + "/zImage", std::string(48 * kBlock, 'z'));
    WriteFile(patchDir_ + "/rd.bin", std::string(76 * kBlock, 'd'));
    // 4 + 48 + 76 = 128 blocks, exactly the flash, which is accepted.
    ASSERT_EQ(Plan(), 0);
    // One byte more rounds rd.bin up to 77 blocks, so the total becomes 129 and the plan must
    // fail.
    WriteFile(patchDir_ + "/rd.bin", std::string(76 * kBlock + 1, 'd'));
    flash_stage::SetUpLists();
    SyslogClear();
    EXPECT_EQ(Plan(), -1);
    EXPECT_TRUE(SyslogContains("): the binary size exceeds flash size limit(total = 129)"));
}

TEST_F(PatchList, BootloaderEqualToTheFlashIsSkipped) {
    // The old bootloader image, which the partition holds followed by erased
    // bytes.
    WritePatch({{"RedBoot.msys", layout_.Part("RedBoot")->image}});
    Start();
    ASSERT_EQ(Plan(), 0);
    EXPECT_EQ(Row("RedBoot").fNeedUpdate, 0);
    EXPECT_EQ(Row("RedBoot").ulDataLen, 150u * 1024);  // the entry's data_length
    EXPECT_TRUE(SyslogContains("Skipping RedBoot.msys due to the checksum matches"));
    EXPECT_FALSE(ScratchCopyLeft());

    // One byte different: written.
    std::string changed = layout_.Part("RedBoot")->image;
    // Flipping one bit at offset 1000 is enough to change the checksum and force the write.
    changed[1000] ^= 1;
    WritePatch({{"RedBoot.msys", changed}});
    flash_stage::SetUpLists();
    SyslogClear();
    ASSERT_EQ(Plan(), 0);
    EXPECT_EQ(Row("RedBoot").fNeedUpdate, 1);
    EXPECT_FALSE(SyslogContains("Skipping"));
}

TEST_F(PatchList, ImagesThatAreNoFilesFailThePlan) {
    // Planned, a FIFO would block the bootloader's copy and the write, and a
    // directory or a device is no image: the plan fails before anything is
    // saved or written.
    const struct {
        const char *name;
        std::function<void(const std::string &)> plant;
    } kinds[] = {
        {"FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }},
        {"directory", [](const std::string &p) { MakeDirs(p); }},
        {"device", [](const std::string &p) { symlink("/dev/zero", p.c_str()); }},
    };
    Start();
    for (const auto &k : kinds) {
        for (const char *image : {"zImage", "RedBoot.msys"}) {
            SCOPED_TRACE(std::string(k.name) + " " + image);
            // Whatever an earlier case left at this path is removed first, so each kind is planted
            // on an empty name.
            RemoveAll(patchDir_ + "/" + image);
            k.plant(patchDir_ + "/" + image);
            flash_stage::SetUpLists();
            SyslogClear();
            EXPECT_EQ(Plan(), -1);
            // The check names the offending file and runs while planning, for the bootloader image
            // as well as for zImage, before any comparison copy is made.
            EXPECT_TRUE(SyslogContains("): file [" + std::string(image) + "] is not a regular file"));
            RemoveAll(patchDir_ + "/" + image);
        }
    }
    // The failing plans also leave no comparison copy in /tmp.
    EXPECT_FALSE(ScratchCopyLeft());
}

TEST_F(PatchList, BootloaderThatCannotBeComparedIsWritten) {
    WritePatch({{"RedBoot.msys", layout_.Part("RedBoot")->image}});
    Start();
    struct Case {
        const char *what;
        std::function<void()> arrange, undo;
        const char *logged;
    } cases[] = {
        {"cksum missing", [] { rename("/usr/bin/cksum", "/usr/bin/cksum.away"); },
         [] { rename("/usr/bin/cksum.away", "/usr/bin/cksum"); }, "Fail to get checksum, err="},
        {"copy fails", [] { InstallStandIn("/bin/cp", "#!/bin/sh\nexit 1\n"); },
         [] { InstallStandIn("/bin/cp", "#!/bin/sh\nexec /usr/libexec/ovx-sandbox/cp \"$@\"\n"); },
         "fail to copy Image (RedBoot.msys) to a temp file. WEXITSTATUS()=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        flash_stage::SetUpLists();
        SyslogClear();
        EXPECT_EQ(Plan(), 0);
        EXPECT_EQ(Row("RedBoot").fNeedUpdate, 1);
        // The expected balance comes from the row's own data length: 4 blocks minus the length
        // rounded up to whole blocks. For example, 160 KiB gives 3 blocks and a balance of 1.
        EXPECT_EQ(Row("RedBoot").iBalance, 4 - static_cast<int>((Row("RedBoot").ulDataLen + kBlock - 1) / kBlock));
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_FALSE(SyslogContains("Skipping"));
        // The tool is restored before the next case and before the final plan, which expects the
        // comparison to work again.
        c.undo();
        // A failed copy or checksum must still remove any scratch copy it made.
        EXPECT_FALSE(ScratchCopyLeft());
    }
    // And the comparison still works afterwards.
    flash_stage::SetUpLists();
    ASSERT_EQ(Plan(), 0);
    EXPECT_EQ(Row("RedBoot").fNeedUpdate, 0);
}

// /tmp is everyone's: what another user put at the scratch copy's plain
// name is neither followed nor removed, and does not decide the comparison.
TEST_F(PatchList, EntriesAtTheScratchCopysNameDecideNothing) {
    const struct {
        const char *name;
        std::function<void()> plant;
    } entries[] = {
        {"link", [] { ASSERT_EQ(symlink("/etc/victim", "/tmp/imgbuff.tmp"), 0); }},
        {"directory", [] { MakeDirs("/tmp/imgbuff.tmp/inside"); }},
        {"file", [] { WriteFile("/tmp/imgbuff.tmp", "theirs"); }},
    };
    WriteFile("/etc/victim", "keep");
    WritePatch({{"RedBoot.msys", layout_.Part("RedBoot")->image}});
    Start();
    for (const auto &e : entries) {
        SCOPED_TRACE(e.name);
        // Each kind of entry is given to uid 1000. lchown changes the link itself, not
        // /etc/victim.
        e.plant();
        ASSERT_EQ(lchown("/tmp/imgbuff.tmp", 1000, 1000), 0);
        struct stat before;
        ASSERT_EQ(lstat("/tmp/imgbuff.tmp", &before), 0);
        // The comparison is run with an equal and with a changed image, so the planted entry can
        // bias neither outcome.
        for (bool same : {true, false}) {
            std::string image = layout_.Part("RedBoot")->image;
            if (!same) image[1000] ^= 1;
            WritePatch({{"RedBoot.msys", image}});
            flash_stage::SetUpLists();
            ASSERT_EQ(Plan(), 0);
            EXPECT_EQ(Row("RedBoot").fNeedUpdate, same ? 0 : 1);
        }
        struct stat after;
        ASSERT_EQ(lstat("/tmp/imgbuff.tmp", &after), 0);
        // An unchanged inode shows the entry was neither removed and recreated nor replaced.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(ReadFile("/etc/victim"), "keep");
        EXPECT_FALSE(ScratchCopyLeft());
        // The planted entry is cleared so the next kind starts from an empty name.
        RemoveAll("/tmp/imgbuff.tmp");
    }
}

TEST_F(PatchList, DirectoryWithoutItsOwnEntryOrAPartitionFails) {
    // Without the directory's own entry, its address and size are logged as 0. Planning then stops
    // because the computed flash size is zero.
    layout_.Part("FIS Directory")->inFis = false;
    Start();
    EXPECT_EQ(Plan(), -1);
    EXPECT_TRUE(SyslogContains("UPDTInitPatchInfo(") &&
                SyslogContains("): ulAddrMtd7 = 0, ulAddrMtd0 = f8000000, ulSizeMtd7 = 0"));
    EXPECT_TRUE(SyslogContains("): flashsize == 0"));
}

TEST_F(PatchList, PartitionMissingFromTheDirectoryFailsAtItsRow) {
    // Vendor is row 3: RedBoot, zImage, rd.gz, vendor. Rows are planned in order, and the first
    // one without an entry ends the plan.
    layout_.Part("vendor")->inFis = false;
    WritePatch(SamplePatch());
    Start();
    EXPECT_EQ(Plan(), -1);
    EXPECT_TRUE(SyslogContains("): get idx of partition 3 [vendor] fail"));
    EXPECT_EQ(Row("rd.gz").fNeedUpdate, 1);  // the rows before keep what they got
}

TEST_F(PatchList, ArgumentsAndDeviceAreCheckedFirst) {
    Start();
    FIS_ENTRY e = {};
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
    // A null entry table and a count of zero are both rejected before any device is opened.
    EXPECT_EQ(UPDTInitPatchInfo(&e, 0), -1);
    EXPECT_TRUE(SyslogContains("UPDTInitPatchInfo(") && SyslogContains("): parameter error "));
    // Pointing the sixth device entry at a node the stage does not provide makes the device query
    // fail.
    grgPartDevice[5].szDevice = "/dev/mtd9";
    EXPECT_EQ(Plan(), -1);
    EXPECT_TRUE(SyslogContains("): fail to get device info"));
}

TEST_F(PatchList, EraseBlockZeroFails) {
    // The erase block size is read from the FIS Directory's device. A zero there ends planning,
    // since every block count divides by it.
    layout_.Part("FIS Directory")->eraseSize = 0;
    Start();
    EXPECT_EQ(Plan(), -1);
    EXPECT_TRUE(SyslogContains("): gEraseBlockSize == 0"));
}

TEST_F(PatchList, NamesFromTheFlashAreSixteenBytesWithoutNul) {
    FIS_ENTRY fis[3] = {};
    // All 16 bytes are filled with no terminator, so the lookup must compare at most 16 bytes.
    memcpy(fis[0].name, "sixteen-byte-nam", 16);
    memcpy(fis[1].name, "zImage", 7);
    memcpy(fis[2].name, "RedBoot Config", 15);
    EXPECT_EQ(GetIdxByName("sixteen-byte-nam", fis, 3), 0);
    // Matching ignores case but requires the whole name. A 17th character or a 7-character prefix
    // does not match.
    EXPECT_EQ(GetIdxByName("SIXTEEN-BYTE-NAM", fis, 3), 0);
    EXPECT_EQ(GetIdxByName("sixteen-byte-name", fis, 3), -1);
    EXPECT_EQ(GetIdxByName("sixteen", fis, 3), -1);
    EXPECT_EQ(GetIdxByName("ZIMAGE", fis, 3), 1);
    EXPECT_EQ(GetIdxByName("redboot config", fis, 3), 2);
    // A count of zero searches nothing and logs the name as unknown.
    EXPECT_EQ(GetIdxByName("zImage", fis, 0), -1);
    EXPECT_TRUE(SyslogContains("GetIdxByName(") && SyslogContains("): unknown partition name [zImage]"));
    EXPECT_EQ(GetIdxByName(nullptr, fis, 3), -1);
    EXPECT_TRUE(SyslogContains("): parameter error"));
}

TEST_F(PatchList, DeviceTableAndFixedPartitions) {
    EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
    EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
    // The table maps partition names, matched without case, to devices. A device name such as
    // "mtd0" is not a key.
    EXPECT_EQ(SzUPDTGetDeviceByName("mtd0"), nullptr);
    EXPECT_TRUE(SyslogContains("SzUPDTGetDeviceByName(") && SyslogContains("): unknown partition name [mtd0]"));
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    for (const char *fixed : {"vendor", "REDBOOT CONFIG", "FIS Directory"}) EXPECT_EQ(UPDTIsFixedPartition(fixed), 1);
    // Only the whole name marks a partition as fixed, so "FIS" alone is not fixed while "FIS
    // Directory" is.
    for (const char *moving : {"RedBoot", "zImage", "rd.gz", "FIS"}) EXPECT_EQ(UPDTIsFixedPartition(moving), 0);
}

TEST_F(PatchList, CksumPathIsOneWord) {
    // The path holds a space, a quote and a command substitution. The absence of /tmp/pwned
    // afterwards shows the path reaches cksum as one argument and is never run.
    std::string path = "/tmp/a b'c$(touch /tmp/pwned)";
    WriteFile(path, "123456789");
    char crc[16], size[16];
    ASSERT_EQ(UPDTGetCksum(path.c_str(), crc, size), 0);
    EXPECT_STREQ(crc, "930766865");  // the POSIX cksum of "123456789"
    EXPECT_STREQ(size, "9");
    EXPECT_FALSE(Exists("/tmp/pwned"));
    // A missing file still returns 0. The failure shows only as an empty checksum string and the
    // two log lines, so callers must check the string.
    ASSERT_EQ(UPDTGetCksum("/tmp/none", crc, size), 0);
    EXPECT_STREQ(crc, "");
    EXPECT_TRUE(SyslogContains("Fail to get checksum, err="));
    EXPECT_TRUE(SyslogContains("Fail to get file size, err="));
}

// ---- the balancing of erase blocks ----------------------------------------

namespace {

// The built-in list laid out as the appliance's flash, with given balances.
void Balances(std::initializer_list<int> balances) {
    // Lists are reset first. The first N rows then get the sample layout's starts and sizes (4, 48
    // and 73 blocks, then three one-block rows ending at 0x800000) and the given balances.
    flash_stage::SetUpLists();
    gEraseBlockSize = kBlock;
    const uint32_t starts[] = {0, 0x40000, 0x340000, 0x7D0000, 0x7E0000, 0x7F0000};
    const uint32_t sizes[] = {0x40000, 0x300000, 0x490000, kBlock, kBlock, kBlock};
    int j = 0;
    for (int b : balances) {
        grgPartPatch[j].ulStart = kBase + starts[j];
        grgPartPatch[j].ulSize = sizes[j];
        grgPartPatch[j].iBalance = b;
        ++j;
    }
}

}  // namespace

TEST_F(PatchList, ResizeTakesBlocksFromTheRamdiskNeverTheBootloader) {
    // The bootloader has 4 spare blocks and the ramdisk 3, yet the kernel's 2 missing blocks come
    // from the ramdisk only.
    Balances({4, -2, 3, 0, 0, 0});
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(grgPartPatch, 6), 0);
    const UPDT_PART_PATCH &boot = grgPartPatch[0], &kernel = grgPartPatch[1], &ramdisk = grgPartPatch[2];
    EXPECT_EQ(boot.iAdjust, 0);
    EXPECT_EQ(boot.iBalance, 4);
    EXPECT_EQ(boot.ulSize, 0x40000u);
    EXPECT_EQ(boot.fNeedUpdate, 0);
    EXPECT_EQ(kernel.iAdjust, 2);
    EXPECT_EQ(kernel.iBalance, 0);
    EXPECT_EQ(kernel.ulStart, kBase + 0x40000);
    // The kernel keeps its start and grows by 2 blocks. The ramdisk's start moves up by the same 2
    // blocks, so the two stay adjacent, and its balance drops from 3 to 1.
    EXPECT_EQ(kernel.ulSize, 0x300000u + 2 * kBlock);
    EXPECT_EQ(kernel.fNeedUpdate, 1);
    EXPECT_EQ(ramdisk.iAdjust, -2);
    EXPECT_EQ(ramdisk.iBalance, 1);
    EXPECT_EQ(ramdisk.ulStart, kBase + 0x340000 + 2 * kBlock);
    EXPECT_EQ(ramdisk.ulSize, 0x490000u - 2 * kBlock);
    EXPECT_EQ(ramdisk.fNeedUpdate, 1);
    for (int j = 3; j < 6; ++j) {
        EXPECT_EQ(grgPartPatch[j].iAdjust, 0);
        EXPECT_EQ(grgPartPatch[j].fNeedUpdate, 0);
    }
}

TEST_F(PatchList, ResizeVariants) {
    struct Case {
        const char *what;
        std::vector<int> balances;
        int result;
        std::vector<int> adjust;
    } cases[] = {
        {"ramdisk takes from kernel", {0, 3, -2, 0, 0, 0}, 0, {0, -2, 2, 0, 0, 0}},
        {"bootloader takes", {-1, 1, 0, 0, 0, 0}, 0, {1, -1, 0, 0, 0, 0}},
        {"donor without a spare block", {4, -1, 0, 0, 0, 0}, -1, {0, 0, 0, 0, 0, 0}},
        {"fixed partition does not fit", {0, 3, 3, -1, 0, 0}, -1, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Balances({c.balances[0], c.balances[1], c.balances[2], c.balances[3], c.balances[4], c.balances[5]});
        SyslogClear();
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(grgPartPatch, 6), c.result);
        for (int j = 0; j < 6; ++j) EXPECT_EQ(grgPartPatch[j].iAdjust, c.adjust[j]) << j;
        if (c.result != 0) {
            EXPECT_TRUE(SyslogContains("ErrUPDTAdjustPartitionSize(") && SyslogContains("): negative balance"));
            for (int j = 0; j < 6; ++j) EXPECT_EQ(grgPartPatch[j].fNeedUpdate, 0) << j;
        }
    }
    // Two equal donors and a taker of three blocks: 2-2, then 1-2, then 1-1.
    Balances({0, -3, 2, 0, 0, 0});
    // With equal balances the first row gives, otherwise the larger one. Row 0 gives (2-2 becomes
    // 1-2), row 2 gives (1-1), then row 0 again, so row 0 gives 2 and row 2 gives 1.
    grgPartPatch[0].szFile = "other";  // a row that may give
    grgPartPatch[0].iBalance = 2;
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(grgPartPatch, 6), 0);
    EXPECT_EQ(grgPartPatch[0].iAdjust, -2);
    EXPECT_EQ(grgPartPatch[2].iAdjust, -1);
    EXPECT_EQ(grgPartPatch[0].ulSize, 0x40000u - 2 * kBlock);
    // The kernel sits between its two donors. It moves down by row 0's 2 blocks and grows by 3,
    // ending at 0x20000 + 0x330000 = 0x350000, which is the ramdisk's new start.
    EXPECT_EQ(grgPartPatch[1].ulStart, kBase + 0x40000 - 2 * kBlock);
    EXPECT_EQ(grgPartPatch[1].ulSize, 0x300000u + 3 * kBlock);
    EXPECT_EQ(grgPartPatch[2].ulStart, kBase + 0x340000 + kBlock);
}

namespace {

// The rows of Balances() moved to other offsets of the flash (from kBase).
void Place(std::initializer_list<std::pair<int, uint32_t>> starts) {
    // Only the starts move; sizes stay as Balances() set them.
    for (const auto &[j, offset] : starts) grgPartPatch[j].ulStart = kBase + offset;
}

}  // namespace

TEST_F(PatchList, ResizeShiftsPartitionsInTheOrderOfTheFlash) {
    // The ramdisk lies below the kernel, and vendor right above it: the
    // kernel grows down into the ramdisk's last blocks, never up into vendor.
    Balances({0, -2, 3, 0, 0, 0});
    // The ramdisk now spans 0x40000 to 0x4D0000 and the kernel 0x4D0000 to 0x7D0000.
    Place({{2, 0x40000}, {1, 0x4D0000}});
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(grgPartPatch, 6), 0);
    const UPDT_PART_PATCH &kernel = grgPartPatch[1], &ramdisk = grgPartPatch[2];
    EXPECT_EQ(ramdisk.ulStart, kBase + 0x40000);
    EXPECT_EQ(ramdisk.ulSize, 0x490000u - 2 * kBlock);
    // The ramdisk gives its top blocks and keeps its start. The kernel moves down 2 blocks to
    // 0x4B0000 and keeps its end at 0x7D0000.
    EXPECT_EQ(kernel.ulStart, kBase + 0x4D0000 - 2 * kBlock);
    EXPECT_EQ(kernel.ulSize, 0x300000u + 2 * kBlock);
    EXPECT_EQ(kernel.ulStart + kernel.ulSize, kBase + 0x7D0000);  // vendor's first byte
    EXPECT_EQ(kernel.fNeedUpdate, 1);
    EXPECT_EQ(ramdisk.fNeedUpdate, 1);
    for (int j : {0, 3, 4, 5}) EXPECT_EQ(grgPartPatch[j].fNeedUpdate, 0) << j;
}

TEST_F(PatchList, ResizeThatWouldOverlapAnotherPartitionFails) {
    struct Case {
        const char *what;
        std::initializer_list<std::pair<int, uint32_t>> starts;
        std::vector<int> balances;
        const char *logged;
    } cases[] = {
        // vendor lies between the kernel and its donor: it never moves, so
        // the kernel would grow into it.
        {"fixed partition above the taker", {{3, 0x340000}, {2, 0x350000}}, {0, -2, 3, 0, 0, 0},
         "): partition [zImage] would overlap [vendor]: start 0xF8040000, size 0x320000"},
        // ... or the donor lies below it and the kernel would move down.
        {"fixed partition below the taker", {{2, 0x40000}, {3, 0x4D0000}, {1, 0x4E0000}}, {0, -2, 3, 0, 0, 0},
         "): partition [zImage] would overlap [vendor]: start 0xF84C0000, size 0x320000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Balances({c.balances[0], c.balances[1], c.balances[2], c.balances[3], c.balances[4], c.balances[5]});
        Place(c.starts);
        UPDT_PART_PATCH before[6];
        // A snapshot of the rows before the call proves that a failed resize leaves every start,
        // size and update flag as it was.
        memcpy(before, grgPartPatch, sizeof(before));
        SyslogClear();
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(grgPartPatch, 6), -1);
        EXPECT_TRUE(SyslogContains(c.logged));
        for (int j = 0; j < 6; ++j) {
            EXPECT_EQ(grgPartPatch[j].ulStart, before[j].ulStart) << j;
            EXPECT_EQ(grgPartPatch[j].ulSize, before[j].ulSize) << j;
            EXPECT_EQ(grgPartPatch[j].fNeedUpdate, 0) << j;
        }
    }
}

TEST_F(PatchList, ResizeNeverWrapsAStartPastTheTopOfTheAddresses) {
    // A damaged directory: the ramdisk's entry runs past 4 GiB. Moving it up
    // by the kernel's block would wrap its start to address 0.
    Balances({0, -1, 2, 0, 0, 0});
    // The kernel ends at 0xFFFF0000, where the ramdisk starts and runs 4 blocks past the 32-bit
    // top.
    grgPartPatch[1].ulStart = 0xFFFE0000u;
    grgPartPatch[1].ulSize = kBlock;
    grgPartPatch[2].ulStart = 0xFFFF0000u;
    grgPartPatch[2].ulSize = 4 * kBlock;
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(grgPartPatch, 6), -1);
    // The ramdisk gives one block at its bottom: 0xFFFF0000 + 0x10000 is logged as 0x100000000
    // rather than wrapped to 0. The row is left unchanged.
    EXPECT_TRUE(SyslogContains("): partition [rd.gz] would leave the flash: start 0x100000000, size 0x30000"));
    EXPECT_EQ(grgPartPatch[2].ulStart, 0xFFFF0000u);
    EXPECT_EQ(grgPartPatch[2].fNeedUpdate, 0);
}
