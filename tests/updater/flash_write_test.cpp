// The MTD write step: erase steps and their credits, the chunked write and
// read-back, the three attempts, the FIS entries, the weighted progress, and
// the checks that refuse a plan before any device is touched.
#include <fcntl.h>
#include <sys/stat.h>

#include "flash_fixture.h"

using namespace flash_test;

namespace {

// Shares the FlashStage fixture and adds helpers that compute the values the tests expect the
// write step's progress to report.
class FlashWrite : public FlashStage {
protected:
    // The operations that change the flash, as FlashChangingOps records them; the refusal tests
    // expect this list to stay empty.
    static std::vector<FlashOp> Changes() { return FlashChangingOps(); }
    // Maps `done` of `total` weighted bytes into 60..100, reaching 100 once done meets total: for
    // example done = total / 2 gives 60 + 20 = 80. Integer division truncates, so 31.2 of 40
    // becomes 31.
    static int Percent(uint64_t done, uint64_t total) {
        return done >= total ? 100 : 60 + static_cast<int>(40 * done / total);
    }
    // A progress line as recorded: value 60 gives "P:60:".
    static std::string Line(int value) { return "P:" + std::to_string(value) + ":"; }
};

}  // namespace

// The three images of SamplePatch each land at their partition's offset, the rest of each
// partition reads back as erased 0xFF bytes, and each FIS entry gets the image's length.
TEST_F(FlashWrite, SamplePatchIsWrittenVerifiedAndEntered) {
    auto patch = SamplePatch();
    WritePatch(patch);
    Start();
    ASSERT_EQ(Plan(), 0);
    RecordProgress();
    ClearFlashJournal();
    SyslogClear();
    ASSERT_EQ(Write(), 0);

    // A single read of the whole chip, so that every partition is checked against the same image.
    std::string chip = FlashChipImage();
    struct Part {
        const char *name, *file;
    } parts[] = {{"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}};
    for (const auto &p : parts) {
        SCOPED_TRACE(p.name);
        const FlashPart *fp = layout_.Part(p.name);
        const std::string &image = patch[p.file];
        EXPECT_EQ(chip.substr(fp->offset, image.size()), image);
        EXPECT_EQ(chip.substr(fp->offset + image.size(), fp->size - image.size()),
                  std::string(fp->size - image.size(), '\xFF'));
        FIS_ENTRY e = ChipEntry(chip, p.name);
        EXPECT_EQ(e.flash_base, kBase + fp->offset);
        EXPECT_EQ(e.size, fp->size);
        EXPECT_EQ(e.data_length, image.size());
        EXPECT_TRUE(SyslogContains(std::string("UPDTDoPatch: Finish updating [") + p.name + "]"));
    }
    // The rest of the chip, the other entries included, is as it was.
    for (const char *kept : {"vendor", "RedBoot Config"}) EXPECT_EQ(chip.substr(layout_.Part(kept)->offset, kBlock), OldPartition(kept));
    for (const char *skipped : {"vendor", "RedBoot Config", "FIS Directory"})
        EXPECT_TRUE(SyslogContains(std::string("UPDTDoPatch: skip updating [") + skipped + "]"));
    EXPECT_FALSE(SyslogContains("NEED RESIZE THE PARTITION"));

    // 512 KiB erase steps over each whole partition, 16 KiB writes, 8 KiB
    // read-backs.
    auto erases = FlashJournal("erase");
    // With 64 KiB blocks: RedBoot's 256 KiB is four block erases, zImage's 0x300000 is six 512 KiB
    // steps, and rd.gz's 0x490000 is nine 512 KiB steps plus one block.
    ASSERT_EQ(erases.size(), 4u + 6u + 10u);
    EXPECT_EQ(erases[0].device, "/dev/mtd0");
    EXPECT_EQ(erases[0].length, kBlock);  // 256 KiB: no whole 512 KiB, four blocks
    // Index 4 is zImage's first erase, right after RedBoot's four.
    EXPECT_EQ(erases[4].length, 0x80000u);
    for (const auto &op : FlashJournal("write")) EXPECT_LE(op.length, 0x4000u);
    for (const auto &op : FlashJournal("read")) EXPECT_LE(op.length, 0x2000u);
    // One FIS update per written partition; the three skipped rows add none.
    EXPECT_EQ(FlashJournal("fis").size(), 3u);

    // The progress: each row starts from the erase credit carried over and
    // twice the data of the rows before; the values never go back.
    uint64_t total = static_cast<uint64_t>(7.7 * (160 * 1024 + 2560 * 1024 + (4 << 20)));
    EXPECT_EQ(gFlashProgress.ullTotalBytes, total);
    auto lines = ProgressLines();
    ASSERT_FALSE(lines.empty());
    // The first line is 60 because nothing is done yet; the last is 100 because done reaches
    // total.
    EXPECT_EQ(lines.front(), Line(60));
    EXPECT_EQ(lines.back(), Line(100));
    int last = 0;
    for (const auto &l : lines) {
        int v = atoi(l.c_str() + 2);
        EXPECT_GE(v, last) << l;
        last = v;
    }
    // Where the third row (rd.gz) starts: five per byte of the two partitions before it, erased,
    // plus twice their images, written and read back.
    uint64_t row2 = 5 * (0x40000 + 0x300000) + 2 * (160 * 1024 + 2560 * 1024);
    EXPECT_NE(std::find(lines.begin(), lines.end(), Line(Percent(row2, total))), lines.end());
    // The base holds the erase credit of all three written partitions: 5 × (0x40000 + 0x300000 +
    // 0x490000).
    EXPECT_EQ(gFlashProgress.ullBaseBytes, 5ull * (0x40000 + 0x300000 + 0x490000));
}

// Each geometry needs a flash of its own.
class EraseGeometry : public FlashWrite, public ::testing::WithParamInterface<int> {};

// Each case resizes zImage, sets its erase size and moves rd.gz up to follow it. The write then
// either succeeds or gives up after a set number of erase attempts.
TEST_P(EraseGeometry, Case) {
    struct Case {
        uint32_t size, eraseSize;
        std::vector<std::pair<uint32_t, uint32_t>> erases;
        int result;
        const char *logged;
        size_t attempts;
    } cases[] = {
        {0x140000, 0x40000, {{0, 0x80000}, {0x80000, 0x80000}, {0x100000, 0x40000}}, 0,
         "UPDTDoPatch: Finish updating [zImage]", 1},
        {0x90000, 0x20000, {}, -1, "(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ...", 3},
        {0x100000, 0x100000, {}, -1, "(UPDTDoPatch) Try to Update [/dev/mtd1] 0 counts failed ...", 1},
    };
    const Case &c = cases[GetParam()];
    layout_.Part("zImage")->size = c.size;
    layout_.Part("zImage")->image = Bytes(2, 0x10000);
    layout_.Part("zImage")->eraseSize = c.eraseSize;
    // rd.gz starts right after zImage, which sits at 0x40000, and keeps its end at 0x7D0000 so
    // that the layout stays contiguous.
    layout_.Part("rd.gz")->offset = 0x40000 + c.size;
    layout_.Part("rd.gz")->size = 0x7D0000 - layout_.Part("rd.gz")->offset;
    WritePatch({{"zImage", Bytes(12, 100 * 1024)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    ClearFlashJournal();
    SyslogClear();
    EXPECT_EQ(Write(), c.result);
    std::vector<std::pair<uint32_t, uint32_t>> erases;
    for (const auto &op : FlashJournal("erase")) erases.push_back({op.offset, op.length});
    EXPECT_EQ(erases, c.erases);
    EXPECT_TRUE(SyslogContains(c.logged));
    EXPECT_EQ(SyslogCount("(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1)"), c.attempts);
    EXPECT_EQ(FlashJournal("fis").size(), c.result == 0 ? 1u : 0u);
    if (c.result == 0) {
        // Five per byte erased, then one per byte written and read back.
        EXPECT_EQ(gFlashProgress.ullBaseBytes, 5ull * c.size);
        EXPECT_EQ(gFlashProgress.ullDoneBytes, 5ull * c.size + 2 * 100 * 1024);
    } else if (c.attempts == 3) {
        EXPECT_EQ(SyslogCount("UPDTDoPatch: ZORVMTDErasePartition() fail, Erase MTD rest of size fail !!"), 3u);
    } else {
        EXPECT_TRUE(SyslogContains("ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!"));
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, EraseGeometry, ::testing::Values(0, 1, 2));

// A bit flipped on the first read-back fails the verify. The second attempt rewrites the partition
// and succeeds.
TEST_F(FlashWrite, ReadBackDifferenceHealsOnTheSecondAttempt) {
    WritePatch({{"zImage", Bytes(12, 2560 * 1024)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    RecordProgress();
    FlashFault flip = FlashFault::FlipBit(1, 100, 3);
    flip.device = "/dev/mtd1";
    SetFlashFault(flip);
    SyslogClear();
    ASSERT_EQ(Write(), 0);
    EXPECT_TRUE(SyslogContains("(UPDTVerifyFile) compare file [zImage] vs [/dev/mtd1] error at offset 0x0"));
    EXPECT_EQ(SyslogCount("(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [1/3]..."), 1u);
    EXPECT_EQ(FlashJournal("fis").size(), 1u);
    EXPECT_EQ(FlashChipImage().substr(0x40000, 2560 * 1024), Bytes(12, 2560 * 1024));
    // The second attempt starts from the first one's erase credit.
    uint64_t total = static_cast<uint64_t>(7.7 * 2560 * 1024);
    std::vector<int> restarts;
    int last = 0;
    for (const auto &l : ProgressLines()) {
        int v = atoi(l.c_str() + 2);
        // A drop in the value marks a retry restarting its row.
        if (v < last) restarts.push_back(v);
        last = v;
    }
    // The retry resumes at the first attempt's erase credit: 5 × 0x300000 = 15728640 of 20185088
    // gives 60 + 31 = 91.
    EXPECT_EQ(restarts, std::vector<int>{Percent(5 * 0x300000ull, total)});
    EXPECT_EQ(last, 100);
}

// Every write to /dev/mtd1 fails with EIO, so all three attempts fail and the write step returns
// -1 without moving on.
TEST_F(FlashWrite, ThreeFailedAttemptsGiveUp) {
    WritePatch({{"zImage", Bytes(12, 100 * 1024)}, {"rd.bin", Bytes(13, 100 * 1024)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    FlashFault fault = FlashFault::Errno("write", 1, 5);
    fault.device = "/dev/mtd1";
    fault.repeat = 0;
    SetFlashFault(fault);
    EXPECT_EQ(Write(), -1);
    EXPECT_EQ(SyslogCount("(UPDTCopyFile) write file [/dev/mtd1] error: (5) Input/output error."), 3u);
    EXPECT_TRUE(SyslogContains("(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_TRUE(FlashJournal("fis").empty());
    // The write stops at the first row that fails, so rd.gz's device never appears in the journal.
    for (const auto &op : FlashJournal()) EXPECT_NE(op.device, "/dev/mtd2") << op.op;  // never reached
}

// Each case makes the write refuse its plan before any device is opened, so the chip must stay
// byte for byte the old one.
TEST_F(FlashWrite, PlansThatCannotBeWrittenFailBeforeAnyDeviceIsTouched) {
    struct Case {
        const char *what;
        std::map<std::string, std::string> patch;
        std::function<void(const std::string &)> afterPlan;
        const char *logged;
    } cases[] = {
        {"image changed after the plan", {{"zImage", Bytes(12, 1000)}},
         [](const std::string &dir) { WriteFile(dir + "/zImage", Bytes(12, 1001)); },
         "image [zImage] of partition [zImage] (1000 bytes planned) cannot be written: its size is not the planned length"},
        {"moved by the resize without an image", {{"zImage", Bytes(12, 0x300000 + 1)}}, nullptr,
         "image [rd.bin] of partition [rd.gz] (3145728 bytes planned) cannot be written: No such file or directory"},
        {"empty image", {{"zImage", ""}}, nullptr, "image [zImage] of partition [zImage] (0 bytes planned) cannot be written: the image is empty"},
        {"image made a FIFO after the plan", {{"zImage", Bytes(12, 1000)}},
         [](const std::string &dir) { RemoveAll(dir + "/zImage"), mkfifo((dir + "/zImage").c_str(), 0644); },
         "image [zImage] of partition [zImage] (1000 bytes planned) cannot be written: not a regular file"},
        {"fixed partition too small", {{"vendor", Bytes(14, kBlock + 1)}}, nullptr, "): negative balance"},
    };
    Start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Images from the previous case are removed so that each case's plan sees only its own
        // patch.
        for (const char *f : {"zImage", "rd.bin", "vendor"}) RemoveAll(patchDir_ + "/" + f);
        WritePatch(c.patch);
        // The lists are copied again from their templates because the previous plan changed them.
        flash_stage::SetUpLists();
        ASSERT_EQ(Plan(), 0);
        if (c.afterPlan) c.afterPlan(patchDir_);
        ClearFlashJournal();
        SyslogClear();
        EXPECT_EQ(Write(), -1);
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_TRUE(Changes().empty());
    }
    EXPECT_EQ(FlashChipImage(), oldChip_);
}

// Copy and verify both fail when the file's length differs from the length they were asked for, in
// either direction.
TEST_F(FlashWrite, CopyAndVerifyRefuseAnotherLength) {
    WritePatch({{"zImage", Bytes(12, 5000)}});
    Start();
    ASSERT_EQ(ZORVMTDUnlock("/dev/mtd1"), 0);
    ASSERT_EQ(ZORVMTDErasePartition("/dev/mtd1"), 0);
    std::string image = patchDir_ + "/zImage";
    EXPECT_EQ(UPDTCopyFile(image.c_str(), "/dev/mtd1", 5001, 0x4000), -1);
    EXPECT_TRUE(SyslogContains("(UPDTCopyFile) read file [/volume1/upd@te/zImage] only 5000 bytes, 5001 bytes needed"));
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), "/dev/mtd1", 4999, 0x2000), -1);
    EXPECT_TRUE(SyslogContains("(UPDTVerifyFile) read file [/volume1/upd@te/zImage] only 5000 bytes, 4999 bytes needed"));
    SyslogClear();
    // A zero length, a zero chunk size or a null path fails before anything is logged.
    EXPECT_EQ(UPDTCopyFile(image.c_str(), "/dev/mtd1", 0, 0x4000), -1);
    EXPECT_EQ(UPDTCopyFile(image.c_str(), "/dev/mtd1", 5000, 0), -1);
    EXPECT_EQ(UPDTVerifyFile(nullptr, "/dev/mtd1", 5000, 0x2000), -1);
    EXPECT_TRUE(Syslog().empty());
    EXPECT_EQ(UPDTCopyFile((patchDir_ + "/none").c_str(), "/dev/mtd1", 5000, 0x4000), -1);
    EXPECT_TRUE(SyslogContains("(UPDTCopyFile) open [/volume1/upd@te/none] error: (2) No such file or directory."));
    // A FIFO reads as cut short instead of blocking.
    ASSERT_EQ(mkfifo((patchDir_ + "/fifo").c_str(), 0644), 0);
    SyslogClear();
    EXPECT_EQ(UPDTCopyFile((patchDir_ + "/fifo").c_str(), "/dev/mtd1", 5000, 0x4000), -1);
    EXPECT_EQ(UPDTVerifyFile((patchDir_ + "/fifo").c_str(), "/dev/mtd1", 5000, 0x2000), -1);
    EXPECT_TRUE(SyslogContains("read file [/volume1/upd@te/fifo] only 0 bytes, 5000 bytes needed"));
}

// The image must be read although open returns 0, and that descriptor must be closed afterwards.
TEST_F(FlashWrite, DescriptorZeroIsADescriptor) {
    // Started with standard input closed, the image opens as descriptor 0.
    WritePatch({{"zImage", Bytes(12, 5000)}});
    Start();
    ASSERT_EQ(ZORVMTDUnlock("/dev/mtd1"), 0);
    ASSERT_EQ(ZORVMTDErasePartition("/dev/mtd1"), 0);
    std::string image = patchDir_ + "/zImage";
    int saved = dup(0);
    close(0);
    int copied = UPDTCopyFile(image.c_str(), "/dev/mtd1", 5000, 0x4000);
    int verified = UPDTVerifyFile(image.c_str(), "/dev/mtd1", 5000, 0x2000);
    // Only if both functions closed descriptor 0 does this open get 0 again.
    int zero = open("/dev/null", O_RDONLY);
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(zero, 0);  // and it was closed again
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(FlashChipImage().substr(0x40000, 5000), Bytes(12, 5000));
}

// The FIS entry is looked up and rewritten under the name the directory holds, not the row's name;
// the 16-byte name field is padded with NULs.
TEST_F(FlashWrite, EntryIsRewrittenUnderTheDirectorysOwnName) {
    layout_.Part("zImage")->name = "ZIMAGE";
    WritePatch({{"zImage", Bytes(12, 5000)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(Write(), 0);
    auto fis = FlashJournal("fis");
    ASSERT_EQ(fis.size(), 1u);
    EXPECT_EQ(fis[0].In().substr(0, 16), std::string("ZIMAGE") + std::string(10, '\0'));
    EXPECT_EQ(ChipEntry(FlashChipImage(), "ZIMAGE").data_length, 5000u);
}

// A zeroed progress total yields the 60 floor alone rather than a division by zero.
TEST_F(FlashWrite, ProgressWithoutATotalReports60) {
    WritePatch({{"zImage", Bytes(12, 10)}});
    Start();
    ASSERT_EQ(ZORVMTDUnlock("/dev/mtd1"), 0);
    ASSERT_EQ(ZORVMTDErasePartition("/dev/mtd1"), 0);
    RecordProgress();
    gFlashProgress = {};
    ASSERT_EQ(UPDTCopyFile((patchDir_ + "/zImage").c_str(), "/dev/mtd1", 10, 0x4000), 0);
    EXPECT_EQ(ProgressLines(), std::vector<std::string>{Line(60)});
}

// A plan without images skips all six rows, reports no progress and changes nothing.
TEST_F(FlashWrite, NothingToWriteOnlySkips) {
    Start();
    ASSERT_EQ(Plan(), 0);
    RecordProgress();
    ClearFlashJournal();
    SyslogClear();
    EXPECT_EQ(Write(), 0);
    EXPECT_EQ(SyslogCount("UPDTDoPatch: skip updating ["), 6u);
    EXPECT_TRUE(ProgressLines().empty());
    EXPECT_TRUE(Changes().empty());
    FIS_ENTRY e = {};
    // A null directory or a zero count is refused with -1.
    EXPECT_EQ(UPDTDoPatch(nullptr, 6), -1);
    EXPECT_EQ(UPDTDoPatch(&e, 0), -1);
    EXPECT_TRUE(SyslogContains("UPDTDoPatch(") && SyslogContains("): parameter error "));
}

// A kernel of 0x320000 grows its partition to 0x320000. rd.gz moves to 0xF8000000 + 0x40000 +
// 0x320000 = 0xF8360000 and shrinks by the two blocks, from 0x490000 to 0x470000.
TEST_F(FlashWrite, ResizedPartitionsAreMovedBeforeTheyAreWritten) {
    // The kernel outgrows its partition by two blocks: the ramdisk gives them
    // and moves, and is written from the patch although it kept its size.
    WritePatch({{"zImage", Bytes(12, 0x300000 + 2 * kBlock)}, {"rd.bin", Bytes(13, 3 << 20)}});
    Start();
    ASSERT_EQ(Plan(), 0);
    SyslogClear();
    ASSERT_EQ(Write(), 0);
    EXPECT_TRUE(SyslogContains("UPDTDoPatch(") && SyslogContains("): NEED RESIZE THE PARTITION"));
    auto resizes = FlashJournal("resize");
    ASSERT_EQ(resizes.size(), 2u);
    EXPECT_EQ(resizes[0].device, "/dev/mtd1");
    EXPECT_EQ(resizes[0].Get("size"), "0x320000");
    EXPECT_EQ(resizes[1].device, "/dev/mtd2");
    EXPECT_EQ(resizes[1].Get("flash_base"), "0xf8360000");
    EXPECT_EQ(resizes[1].Get("size"), "0x470000");
    std::string chip = FlashChipImage();
    EXPECT_EQ(chip.substr(0x40000, 0x320000), Bytes(12, 0x320000));
    EXPECT_EQ(chip.substr(0x360000, 3 << 20), Bytes(13, 3 << 20));
    FIS_ENTRY rd = ChipEntry(chip, "rd.gz");
    EXPECT_EQ(rd.flash_base, 0xF8360000u);
    EXPECT_EQ(rd.size, 0x470000u);
    EXPECT_EQ(rd.data_length, 3u << 20);
}

// The kernel's partition is shrunk by one block, and an entry "spare" is placed in that block. The
// kernel's image, one block longer than its partition, would then overlap "spare".
TEST_F(FlashWrite, GrowthIntoAPartitionOutsideTheListIsRefused) {
    // A directory entry that no row of the list names lies between the
    // kernel and the ramdisk: the kernel may not grow into it.
    FlashPart *kernel = layout_.Part("zImage");
    kernel->size -= kBlock;
    const uint32_t spareOffset = kernel->offset + kernel->size;
    WritePatch({{"zImage", Bytes(12, kernel->size + kBlock)}, {"rd.bin", Bytes(13, 3 << 20)}});
    // The entry is inserted after RedBoot and zImage, the first two parts, so that it lies between
    // the kernel and the ramdisk in the directory.
    layout_.parts.insert(layout_.parts.begin() + 2, FlashPart::Of("spare", spareOffset, kBlock));
    Start();
    ASSERT_EQ(Plan(), 0);
    SyslogClear();
    EXPECT_EQ(Write(), -1);
    EXPECT_TRUE(SyslogContains("UPDTDoPatch(") &&
                SyslogContains("): partition [zImage] would overlap [spare]: start 0xF8040000, size 0x300000"));
    EXPECT_TRUE(SyslogContains("): fail to resize"));
    EXPECT_TRUE(Changes().empty());
    // The refused resize must leave the flash untouched.
    EXPECT_EQ(FlashChipImage(), oldChip_);
}
