// MTD flash access and the FIS directory, on the simulated boot flash.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appliance_support.h"
#include "zorv.h"

using namespace appliance;

namespace {

constexpr uint32_t kBlock = 64 * 1024;

// The count includes the descriptor of the directory being read and its dot entries; only a change
// between two counts matters.
int OpenDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// SetUp shapes the flash layout, a test may change it further, and Start applies it. TearDown
// checks that no descriptor leaked and, once the flash was started, that every device open had a
// matching close.
class Mtd : public ::testing::Test {
protected:
    void SetUp() override {
        layout_ = FlashLayout::Appliance();
        layout_.Part("RedBoot")->image = "redboot";
        layout_.Part("zImage")->image = std::string(1000, 'k');
        // A 16-character name fills its field with no NUL, so the name must be read by length.
        layout_.Part("rd.gz")->name = "sixteen-byte-nam";  // fills the name field: no NUL
        // The log socket is opened before the descriptor count so that later syslog calls do not
        // change the count.
        openlog(nullptr, LOG_NDELAY, LOG_USER);  // the log socket stays open by design
        fds_ = OpenDescriptors();
    }
    void TearDown() override {
        // Every path closes what it opened: in this process and on the devices.
        EXPECT_EQ(OpenDescriptors(), fds_);
        if (started_) {
            EXPECT_EQ(FlashJournal("open").size(), FlashJournal("close").size());
        }
    }
    void Start() {
        StartFlash(layout_);
        started_ = true;
        // The log is cleared after startup so that checks see only messages from the calls under
        // test.
        SyslogClear();
    }
    FlashLayout layout_;
    int fds_ = 0;
    bool started_ = false;
};

}  // namespace

TEST_F(Mtd, DirectoryIsReadInTwoCalls) {
    Start();
    int used = -1;
    // A null buffer with size 0 asks only for the count, 6 entries of 256 bytes each, which is
    // 1536 bytes.
    ASSERT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &used), 6);
    EXPECT_EQ(used, 6 * 256);
    std::vector<FIS_ENTRY> dir(6);
    int used2 = -1;
    ASSERT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd5", dir.data(), used, &used2), 6);
    EXPECT_EQ(used2, used);
    // The copied entries match the chip bytes at the directory's offset exactly.
    std::string flash = FlashChipImage().substr(0x7F0000, 6 * 256);
    EXPECT_EQ(memcmp(dir.data(), flash.data(), flash.size()), 0);
    EXPECT_EQ(std::string(dir[2].name, 16), "sixteen-byte-nam");
    EXPECT_STREQ(dir[4].name, "RedBoot Config");
    EXPECT_EQ(dir[1].flash_base, 0xF8040000u);
    EXPECT_EQ(dir[1].size, 0x300000u);
    EXPECT_EQ(dir[1].data_length, 1000u);
    // 256-byte reads, up to and including the ending entry.
    auto reads = FlashJournal("read");
    // Each of the two calls reads 7 entries of 256 bytes, the last being the ending entry at
    // offset 1536, so 14 reads in all.
    ASSERT_EQ(reads.size(), 14u);
    EXPECT_EQ(reads.back().offset, 6u * 256);
    EXPECT_EQ(reads.back().length, 256u);
}

TEST_F(Mtd, FillWithOneEntryTooFewKeepsWhatWasCopied) {
    Start();
    std::vector<FIS_ENTRY> dir(6);
    memset(dir.data(), 0xAA, 6 * 256);
    int used = -7;
    // Room for 5 of 6 entries gives -1 and leaves used untouched, but the first five entries are
    // already copied and the sixth slot keeps its fill.
    EXPECT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd5", dir.data(), 5 * 256, &used), -1);
    EXPECT_EQ(used, -7);
    EXPECT_TRUE(SyslogContains("ZORVMTDGetPartitionInfo("));
    EXPECT_TRUE(SyslogContains("): not enough memory"));
    EXPECT_STREQ(dir[4].name, "RedBoot Config");
    EXPECT_EQ(static_cast<unsigned char>(dir[5].name[0]), 0xAA);
}

TEST_F(Mtd, NothingAfterTheEndingEntryCounts) {
    Start();
    // An entry behind the erased slot that ends the directory.
    ASSERT_EQ(ZORVMTDUnlock("/dev/mtd5"), 0);
    std::string stray(256, '\0');
    memcpy(stray.data(), "stray", 5);
    int fd = open("/dev/mtd5", O_WRONLY);
    // Slot 7 lies after the erased slot 6 that ends the directory, so it is never counted.
    ASSERT_EQ(pwrite(fd, stray.data(), 256, 7 * 256), 256);
    close(fd);
    int used = 0;
    EXPECT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &used), 6);
    EXPECT_EQ(used, 6 * 256);
}

TEST_F(Mtd, EmptyDirectoryHasNoEntries) {
    layout_.parts.clear();
    layout_.parts.push_back(FlashPart::Of("FIS Directory", 0x7F0000, 0x10000, "/dev/mtd5"));
    layout_.parts.back().inFis = false;
    Start();
    int used = -1;
    EXPECT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &used), 0);
    EXPECT_EQ(used, 0);
    FIS_ENTRY e;
    // A non-null buffer with size 0 is a parameter error, even though there are no entries to
    // copy.
    EXPECT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd5", &e, 0, &used), -1);
    EXPECT_TRUE(SyslogContains("): parameter error"));
}

TEST_F(Mtd, DirectoryWithoutTerminatorFailsAtTheDeviceEnd) {
    layout_.Part("FIS Directory")->size = 0x10000;
    layout_.fisTerminator = false;
    Start();
    int used = -1;
    EXPECT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &used), -1);
    EXPECT_EQ(used, -1);
    EXPECT_TRUE(SyslogContains("): failed to read from /dev/mtd5(errno = "));
    // With no ending entry the reads run to the end of the device, and the short read that returns
    // 0 fails the call.
    EXPECT_EQ(FlashJournal("read").back().result, 0);  // the short read at the end
}

TEST_F(Mtd, DirectoryArgumentsAreCheckedBeforeTheDeviceIsOpened) {
    Start();
    FIS_ENTRY e;
    int used = 0;
    struct Case {
        const char *dev;
        FIS_ENTRY *buf;
        int cb;
        int *used;
    } cases[] = {{nullptr, nullptr, 0, &used}, {"/dev/mtd5", nullptr, 0, nullptr}, {"/dev/mtd5", &e, 0, &used},
                 {"/dev/mtd5", &e, -256, &used}, {"/dev/mtd5", nullptr, 256, &used}};
    // Each of the five bad combinations logs one line and fails before the device is opened.
    for (const auto &c : cases) EXPECT_EQ(ZORVMTDGetPartitionInfo(c.dev, c.buf, c.cb, c.used), -1);
    auto lines = Syslog();
    ASSERT_EQ(lines.size(), 5u);
    for (const auto &l : lines) EXPECT_EQ(l.message.substr(0, 24), "ZORVMTDGetPartitionInfo(") << l.message;
    EXPECT_TRUE(FlashJournal("open").empty());
    EXPECT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd9", nullptr, 0, &used), -1);
    EXPECT_TRUE(SyslogContains("): fail to open mtd device, errno = 2"));
}

TEST_F(Mtd, DeviceInfoZeroesTheWholeRecord) {
    layout_.Part("zImage")->eraseSize = 0x100000;  // a block larger than the partition
    Start();
    unsigned char buf[64];
    memset(buf, 0xAA, sizeof(buf));
    auto *info = reinterpret_cast<mtd_info_user *>(buf);
    // 31 bytes is less than the 32-byte record, so the call fails before anything is written.
    EXPECT_EQ(ZORVMTDGetDeviceInfo("/dev/mtd1", info, 31), -1);
    EXPECT_EQ(buf[0], 0xAA);
    ASSERT_EQ(ZORVMTDGetDeviceInfo("/dev/mtd1", info, 64), 0);
    EXPECT_EQ(info->size, 0x300000u);
    // The reported erase size is the one set in the layout, although it is larger than the
    // partition.
    EXPECT_EQ(info->erasesize, 0x100000u);
    EXPECT_EQ(info->type, MTD_NORFLASH);
    // A 64-byte buffer gets the record in its first 32 bytes and zeros in the rest.
    for (int i = 32; i < 64; ++i) EXPECT_EQ(buf[i], 0) << i;

    SetFlashFault(FlashFault::Errno("info", 1, EIO));
    memset(buf, 0xAA, sizeof(buf));
    EXPECT_EQ(ZORVMTDGetDeviceInfo("/dev/mtd1", info, 40), -1);
    EXPECT_TRUE(SyslogContains("ZORVMTDGetDeviceInfo("));
    EXPECT_TRUE(SyslogContains("): fail to get mtd size, errno = 5"));
    // When the info request fails, the whole given size of 40 bytes is zeroed and the byte after
    // it is untouched.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[40], 0xAA);
    EXPECT_EQ(ZORVMTDGetDeviceInfo(nullptr, info, 64), -1);
    EXPECT_EQ(ZORVMTDGetDeviceInfo("/dev/mtd9", info, 64), -1);
    EXPECT_TRUE(SyslogContains("): fail to open mtd device, errno = 2"));
}

TEST_F(Mtd, EraseRangeChecksAgainstTheDeviceSize) {
    layout_.lockedAtPowerOn = false;
    Start();
    // The partition holds 0x300000 bytes, and a range is erased only if it lies fully inside that
    // size without wrapping.
    const uint32_t size = 0x300000;
    struct Case {
        uint32_t start, length;
        bool erased;
    } cases[] = {
        {0, 0, false},                       // refused before the device is opened
        {size, kBlock, false},               // starts at the end
        {0, size + kBlock, false},           // longer than the device
        {size - kBlock, 2 * kBlock, false},  // runs past the end
        {0xFFFF0000u, 0x20000, false},       // its end wraps in 32 bits
        {size - 2 * kBlock, 2 * kBlock, true},  // up to the end
        {0, size, true},
    };
    for (const auto &c : cases) {
        ClearFlashJournal();
        EXPECT_EQ(ZORVMTDErasePartitionRange("/dev/mtd1", c.start, c.length), c.erased ? 0 : -1) << c.start;
        auto erases = FlashJournal("erase");
        ASSERT_EQ(erases.size(), c.erased ? 1u : 0u) << c.start;
        if (c.erased) {
            EXPECT_EQ(erases[0].offset, c.start);
            EXPECT_EQ(erases[0].length, c.length);
        }
        // The device info is asked for once per call, except when the length is 0, which is
        // refused first.
        EXPECT_EQ(FlashJournal("info").size(), c.length == 0 ? 0u : 1u);
    }
    // Chip offset 0x330000 is the last block of this partition; both successful erases covered it.
    EXPECT_EQ(FlashEraseCounts()[0x330000 / kBlock], 2u);
    EXPECT_EQ(ZORVMTDErasePartitionRange(nullptr, 0, kBlock), -1);
    EXPECT_TRUE(SyslogContains("ZORVMTDErasePartitionRange("));
    // The device refuses what is not aligned to its blocks.
    EXPECT_EQ(ZORVMTDErasePartitionRange("/dev/mtd1", 100, kBlock), -1);
    EXPECT_TRUE(SyslogContains("Could not erase MTD device: /dev/mtd1, errno = 22\n"));
}

TEST_F(Mtd, EraseWholePartition) {
    Start();
    // The partition is locked at power-on, so the erase fails with EROFS.
    EXPECT_EQ(ZORVMTDErasePartition("/dev/mtd0"), -1);  // locked at power-on
    EXPECT_TRUE(SyslogContains("Could not erase MTD device: /dev/mtd0, errno = 30\n"));
    ASSERT_EQ(ZORVMTDUnlock("/dev/mtd0"), 0);
    ASSERT_EQ(ZORVMTDErasePartition("/dev/mtd0"), 0);
    auto erases = FlashJournal("erase");
    // The refused erase request is recorded too, so the successful one is the second entry.
    ASSERT_EQ(erases.size(), 2u);
    EXPECT_EQ(erases[1].offset, 0u);
    EXPECT_EQ(erases[1].length, 0x40000u);
    EXPECT_EQ(FlashChipImage().substr(0, 7), std::string(7, '\xFF'));
    EXPECT_EQ(ZORVMTDErasePartition("/dev/mtd9"), -1);
    EXPECT_TRUE(SyslogContains("ZORVMTDErasePartition("));
    EXPECT_TRUE(SyslogContains("): fail to open mtd device /dev/mtd9, errno = 2"));
    SetFlashFault(FlashFault::Errno("info", 1, EIO));
    EXPECT_EQ(ZORVMTDErasePartition("/dev/mtd0"), -1);
    EXPECT_TRUE(SyslogContains("): Could not get MTD device info for /dev/mtd0, errno = 5"));
}

TEST_F(Mtd, OnlyOneLocks) {
    layout_.lockedAtPowerOn = false;
    Start();
    struct Case {
        int op;
        bool locked;
    } cases[] = {{1, true}, {0, false}, {1, true}, {2, false}, {-1, false}};
    for (const auto &c : cases) {
        ASSERT_EQ(ZORVMTDILock("/dev/mtd1", c.op), 0);
        std::vector<bool> locks = FlashLocks();
        for (uint32_t b = 0x40000 / kBlock; b < 0x340000 / kBlock; ++b) EXPECT_EQ(locks[b], c.locked) << c.op;
        EXPECT_FALSE(locks[0]);
        EXPECT_FALSE(locks[0x340000 / kBlock]);
    }
    auto ops = FlashJournal();
    std::vector<std::string> requests;
    for (const auto &o : ops)
        if (o.op == "lock" || o.op == "unlock") {
            requests.push_back(o.op);
            EXPECT_EQ(o.offset, 0u);
            EXPECT_EQ(o.length, 0x300000u);
        }
    EXPECT_EQ(requests, (std::vector<std::string>{"lock", "unlock", "lock", "unlock", "unlock"}));
    ASSERT_EQ(ZORVMTDILock("/dev/mtd1", 1), 0);
    ASSERT_EQ(ZORVMTDUnlock("/dev/mtd1"), 0);
    // Block 4 is the first block of this partition; unlocking after a lock leaves it unlocked.
    EXPECT_FALSE(FlashLocks()[4]);
    SetFlashFault(FlashFault::Errno("lock", 1, EIO));
    EXPECT_EQ(ZORVMTDILock("/dev/mtd1", 1), -1);
    EXPECT_TRUE(SyslogContains("Could not lock/unlock MTD device: /dev/mtd1, errno = 5\n"));
    EXPECT_EQ(ZORVMTDILock(nullptr, 1), -1);
    EXPECT_TRUE(SyslogContains("ZORVMTDILock("));
}

TEST_F(Mtd, FisEntryRewrite) {
    Start();
    FIS_ENTRY_MODIFY m = {};
    memcpy(m.name, "zImage", 6);
    m.flash_base = 0xF8050000;
    m.size = 0x2F0000;
    m.data_length = 4242;
    // The entry is found by name, and its base, size and data length are replaced.
    ASSERT_EQ(ZORVMTDModifyFISEntry("/dev/mtd5", &m), 0);
    std::vector<FIS_ENTRY> dir(6);
    int used = 0;
    ASSERT_EQ(ZORVMTDGetPartitionInfo("/dev/mtd5", dir.data(), 6 * 256, &used), 6);
    EXPECT_EQ(dir[1].flash_base, 0xF8050000u);
    EXPECT_EQ(dir[1].size, 0x2F0000u);
    EXPECT_EQ(dir[1].data_length, 4242u);
    auto fis = FlashJournal("fis");
    ASSERT_EQ(fis.size(), 1u);
    // The request sent to the device is the caller's record byte for byte.
    EXPECT_EQ(fis[0].In(), std::string(reinterpret_cast<const char *>(&m), sizeof(m)));

    memcpy(m.name, "absent", 7);
    EXPECT_EQ(ZORVMTDModifyFISEntry("/dev/mtd5", &m), -1);
    // A name absent from the directory fails with ENOENT.
    EXPECT_TRUE(SyslogContains("ZORVMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2\n"));
    EXPECT_EQ(ZORVMTDModifyFISEntry("/dev/mtd5", nullptr), -1);
    EXPECT_EQ(ZORVMTDModifyFISEntry(nullptr, &m), -1);
    EXPECT_TRUE(SyslogContains("ZORVMTDModifyFISEntry("));
    EXPECT_EQ(ZORVMTDModifyFISEntry("/dev/mtd9", &m), -1);
    EXPECT_TRUE(SyslogContains("): fail to open mtd device /dev/mtd9, errno = 2"));
}

TEST_F(Mtd, PartitionMoveAndResize) {
    Start();
    ASSERT_EQ(ZORVMTDModifyPartitionSize("/dev/mtd1", 0xF8040000, 0x320000), 0);
    mtd_info_user info;
    ASSERT_EQ(ZORVMTDGetDeviceInfo("/dev/mtd1", &info, sizeof(info)), 0);
    // The new size shows in the device info read back.
    EXPECT_EQ(info.size, 0x320000u);
    auto r = FlashJournal("resize");
    ASSERT_EQ(r.size(), 1u);
    // The request recorded for the resize is compared byte for byte with a fixed eight-byte
    // string.
    EXPECT_EQ(r[0].In(), std::string("\x00\x00\x04\xF8\x00\x00\x32\x00", 8));
    EXPECT_EQ(ZORVMTDModifyPartitionSize("/dev/mtd1", 0x1000, 0x10000), -1);
    // A base the device does not accept fails with EINVAL.
    EXPECT_TRUE(SyslogContains("Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22\n"));
    EXPECT_EQ(ZORVMTDModifyPartitionSize(nullptr, 0, 0), -1);
    EXPECT_TRUE(SyslogContains("ZORVMTDModifyPartitionSize("));
    EXPECT_EQ(ZORVMTDModifyPartitionSize("/dev/mtd9", 0, 0), -1);
    EXPECT_TRUE(SyslogContains("): fail to open mtd device /dev/mtd9, errno = 2"));
}
