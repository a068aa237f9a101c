// The simulated boot flash and board controller: NOR semantics, erase
// alignment, locks, window moves, the FIS rewrite, the refusals of a
// descriptor without write access, the partitions a power-on reads from the
// directory, the fixed-table requests, the board controller, and each kind
// of fault.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "appliance_support.h"

using namespace appliance;

namespace {

// One erase block of the simulated chip. GeometryAsLinuxReportsIt expects SmallChip partitions to
// report this as their erase size. On the 1 MiB chip it gives 16 blocks, so chip block N starts at
// N * 0x10000.
constexpr uint32_t kBlock = 64 * 1024;

// A small chip: two data partitions and the directory, every block unlocked
// unless a case locks it.
FlashLayout SmallChip() {
    FlashLayout l;
    // 1 MiB is 16 blocks, which is why FlashEraseCounts() has 16 entries and the directory at
    // block 15 is the last block.
    l.chipSize = 1u << 20;
    // Cases that need locked blocks set this to true, or lock parts one by one.
    l.lockedAtPowerOn = false;
    // RedBoot takes blocks 0–1, zImage blocks 2–5 and the directory block 15, so blocks 6–14
    // belong to no partition. The trailing strings are what later reads find at a partition's
    // start ("boot", "kernel").
    l.parts = {
        FlashPart::Of("RedBoot", 0, 2 * kBlock, "/dev/mtd0", "boot"),
        FlashPart::Of("zImage", 2 * kBlock, 4 * kBlock, "/dev/mtd1", "kernel"),
        FlashPart::Of("FIS Directory", 15 * kBlock, kBlock, "/dev/mtd5"),
    };
    return l;
}

// A failed open is a non-fatal failure that returns -1, so later calls on that descriptor fail
// with EBADF instead of ending the test.
int Open(const char *dev) {
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dev << ": " << strerror(errno);
    return fd;
}

// The errno of one request on a descriptor opened with `flags` (0 on success).
int Request(const char *dev, int flags, unsigned long req, void *arg) {
    // Each request opens a fresh descriptor so that the access mode under test is the one in
    // force. The result is an errno, not -1, so callers compare it directly with EPERM, EINVAL and
    // so on.
    int fd = open(dev, flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dev << ": " << strerror(errno);
    int rc = ioctl(fd, req, arg) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

// The errno of one range request (0 on success).
int Range(const char *dev, unsigned long req, uint32_t start, uint32_t length) {
    // The same start/length pair serves MEMERASE, MEMLOCK and MEMUNLOCK.
    erase_info_user e = {start, length};
    return Request(dev, O_RDWR, req, &e);
}

std::string Pread(const char *dev, size_t n, off_t off) {
    int fd = open(dev, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dev << ": " << strerror(errno);
    std::string buf(n, '\0');
    ssize_t got = pread(fd, buf.data(), n, off);
    close(fd);
    // A failed read gives an empty string and a short read a short one, so the size shows how far
    // the window reached: 10 bytes from 10 before the end, 0 at the end.
    buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return buf;
}

ssize_t Pwrite(const char *dev, const std::string &data, off_t off, int *err = nullptr) {
    int fd = Open(dev);
    ssize_t n = pwrite(fd, data.data(), data.size(), off);
    // err is set only when pwrite fails, which lets callers tell ENOSPC from EROFS or EIO.
    if (err) *err = n < 0 ? errno : 0;
    close(fd);
    return n;
}

// Copies four bytes in host order. The callers read 512 or 1024 bytes of directory, so at + 4
// stays inside s.
uint32_t Le32(const std::string &s, size_t at) {
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

}  // namespace

TEST(FlashSim, WritesOnlyClearBitsAndEraseTakesWholeBlocks) {
    StartFlash(SmallChip());
    EXPECT_EQ(Pread("/dev/mtd1", 6, 0), "kernel");
    // Without an erase the new byte is old AND data.
    ASSERT_EQ(Pwrite("/dev/mtd1", "\x0F\xF0", 0), 2);
    EXPECT_EQ(Pread("/dev/mtd1", 2, 0), std::string("\x0B\x60", 2));  // 'k'=0x6B & 0x0F, 'e'=0x65 & 0xF0

    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 1, kBlock), EINVAL);          // unaligned start
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 0, kBlock / 2), EINVAL);      // partial block
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 3 * kBlock, 2 * kBlock), EINVAL);  // past the window
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 4 * kBlock, kBlock), EINVAL);      // at its end
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 3 * kBlock, kBlock), 0);           // the last block
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 0, kBlock), 0);
    // The erase at mtd1 offset 0 set both bytes that the AND write had cleared back to 0xFF.
    EXPECT_EQ(Pread("/dev/mtd1", 2, 0), "\xFF\xFF");

    // Counts are per chip block. mtd1 starts at block 2, so its offset 0 is block 2 and its offset
    // 3 * kBlock is block 5. Blocks 3 and 4 and RedBoot's block 0 saw no erase.
    std::vector<uint32_t> counts = FlashEraseCounts();
    ASSERT_EQ(counts.size(), 16u);
    EXPECT_EQ(counts[2], 1u);
    EXPECT_EQ(counts[5], 1u);
    EXPECT_EQ(counts[3] + counts[4] + counts[0], 0u);
    std::string chip = FlashChipImage();
    EXPECT_EQ(chip.size(), 1u << 20);
    EXPECT_EQ(chip.substr(0, 4), "boot");
    EXPECT_EQ(chip.substr(2 * kBlock, 2), "\xFF\xFF");

    // The four refused erases are recorded too, in order, with the result as a negative errno.
    // Index 4 is the successful erase of the last block.
    auto erases = FlashJournal("erase");
    ASSERT_EQ(erases.size(), 6u);
    EXPECT_EQ(erases[0].result, -EINVAL);
    EXPECT_EQ(erases[4].device, "/dev/mtd1");
    EXPECT_EQ(erases[4].offset, 3 * kBlock);
    EXPECT_EQ(erases[4].length, kBlock);
    EXPECT_EQ(erases[4].result, 0);
}

TEST(FlashSim, ReadsAndWritesAreClippedToTheWindow) {
    StartFlash(SmallChip());
    struct stat st;
    ASSERT_EQ(stat("/dev/mtd1", &st), 0);
    // The device size is the window, 4 blocks, not the chip.
    EXPECT_EQ(st.st_size, 4 * kBlock);
    EXPECT_EQ(Pread("/dev/mtd1", 100, 4 * kBlock - 10).size(), 10u);
    EXPECT_EQ(Pread("/dev/mtd1", 100, 4 * kBlock).size(), 0u);
    // A 100-byte write starting 10 bytes before the end stores 10 bytes. One starting at the end
    // stores nothing and fails with ENOSPC.
    EXPECT_EQ(Pwrite("/dev/mtd1", std::string(100, '\0'), 4 * kBlock - 10), 10);
    int err = 0;
    EXPECT_EQ(Pwrite("/dev/mtd1", "x", 4 * kBlock, &err), -1);
    EXPECT_EQ(err, ENOSPC);
    // Nothing spilled into the next block of the chip.
    EXPECT_EQ(FlashChipImage()[6 * kBlock], '\xFF');
}

TEST(FlashSim, LockedBlocksRefuseWritesAndErases) {
    FlashLayout l = SmallChip();
    // Every block starts locked except those of a part whose own flag clears it, here RedBoot.
    l.lockedAtPowerOn = true;
    l.Part("RedBoot")->locked = false;
    StartFlash(l);
    // Indexed by chip block: block 0 is RedBoot, block 2 is the first block of zImage.
    std::vector<bool> locks = FlashLocks();
    EXPECT_FALSE(locks[0]);
    EXPECT_TRUE(locks[2]);
    int err = 0;
    EXPECT_EQ(Pwrite("/dev/mtd1", "x", 0, &err), -1);
    EXPECT_EQ(err, EROFS);
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 0, kBlock), EROFS);
    EXPECT_EQ(Pwrite("/dev/mtd0", "x", 0), 1);

    // mtd1 offset kBlock is chip block 3. Unlocking follows the same whole-block rule as erasing.
    EXPECT_EQ(Range("/dev/mtd1", MEMUNLOCK, kBlock, kBlock), 0);
    EXPECT_EQ(Range("/dev/mtd1", MEMUNLOCK, 0, kBlock / 2), EINVAL);
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, kBlock, kBlock), 0);
    // The range covers block 2, still locked, so the whole request is refused.
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 0, 2 * kBlock), EROFS);  // the first block is still locked
    EXPECT_EQ(Range("/dev/mtd1", MEMLOCK, kBlock, kBlock), 0);
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, kBlock, kBlock), EROFS);
    locks = FlashLocks();
    // Relocking block 3 leaves blocks 2 and 3 locked again.
    EXPECT_TRUE(locks[2] && locks[3]);
}

TEST(FlashSim, DescriptorWithoutWriteAccessIsRefusedWhatChangesTheFlash) {
    FlashLayout l = SmallChip();
    StartFlash(l);
    std::string chip = FlashChipImage();
    erase_info_user range = {0, kBlock};
    // Moves mtd1's window to start one block into the chip and run 3 blocks.
    uint32_t move[2] = {l.flashBase + kBlock, 3 * kBlock};
    // 28-byte record: the name fills the first 16 bytes with zero padding, then three 32-bit
    // values at 16, 20 and 24: base, length and a third value that lands at slot offset 32.
    unsigned char entry[28] = "zImage";
    uint32_t values[3] = {l.flashBase + 2 * kBlock, 4 * kBlock, 99};
    memcpy(entry + 16, values, sizeof(values));
    struct Row {
        const char *dev;
        unsigned long req;
        void *arg;
        int withWrite;  // the errno with write access
    } rows[] = {
        {"/dev/mtd1", MEMERASE, &range, 0},
        {"/dev/mtd1", MEMLOCK, &range, 0},
        {"/dev/mtd1", MEMUNLOCK, &range, 0},
        {"/dev/mtd1", 0x40084d16, move, 0},    // partition move
        {"/dev/mtd5", 0x401c4d17, entry, 0},   // FIS entry rewrite
        {"/dev/mtd1", 0x40044d99, &range, ENOTTY},  // unknown: refused before it is looked at
    };
    // Even the unknown request gets EPERM instead of ENOTTY, so the access check comes before the
    // request is looked up.
    for (const Row &r : rows) EXPECT_EQ(Request(r.dev, O_RDONLY, r.req, r.arg), EPERM) << std::hex << r.req;
    mtd_info_user info = {};
    // MEMGETINFO changes nothing, so a read-only descriptor may use it.
    EXPECT_EQ(Request("/dev/mtd1", O_RDONLY, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 4 * kBlock);
    // Nothing reached the chip: no erase, no lock, no move, no entry.
    EXPECT_TRUE(FlashChipImage() == chip);
    for (uint32_t count : FlashEraseCounts()) EXPECT_EQ(count, 0u);
    for (bool locked : FlashLocks()) EXPECT_FALSE(locked);
    // Every journal entry apart from the opens, closes and info queries is a refused request.
    for (const auto &op : FlashJournal()) {
        if (op.op == "open" || op.op == "close" || op.op == "info") continue;
        EXPECT_EQ(op.result, -EPERM) << op.op;
    }

    // Write access is what counts, not read access.
    for (const Row &r : rows) EXPECT_EQ(Request(r.dev, O_WRONLY, r.req, r.arg), r.withWrite) << std::hex << r.req;
    // The rows run in order, so the erase at offset 0 hit chip block 2 before the move row shifted
    // the window.
    EXPECT_EQ(FlashEraseCounts()[2], 1u);
    struct stat st;
    ASSERT_EQ(stat("/dev/mtd1", &st), 0);
    // The move row shrank the window to 3 blocks.
    EXPECT_EQ(st.st_size, 3 * kBlock);
    // zImage is the second slot (byte 256), and the record's third value 99 sits at slot offset
    // 32.
    EXPECT_EQ(Le32(Pread("/dev/mtd5", 512, 0), 256 + 32), 99u);
}

TEST(FlashSim, GeometryAsLinuxReportsIt) {
    FlashLayout l = SmallChip();
    // An erase size of 0 on one part must come back as 0, while the other partition keeps the
    // chip's block.
    l.Part("zImage")->eraseSize = 0;
    StartFlash(l);
    for (auto [dev, size, erase] : {std::tuple{"/dev/mtd0", 2 * kBlock, kBlock}, std::tuple{"/dev/mtd1", 4 * kBlock, 0u}}) {
        int fd = Open(dev);
        mtd_info_user info;
        // Filling with 0xAA makes any field the request leaves unset show as 0xAAAAAAAA instead of
        // passing by chance as zero.
        memset(&info, 0xAA, sizeof(info));
        ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
        close(fd);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
        EXPECT_EQ(info.size, size);
        EXPECT_EQ(info.erasesize, erase);
        EXPECT_EQ(info.writesize, 1u);
        EXPECT_EQ(info.oobsize, 0u);
    }
}

TEST(FlashSim, PartitionSizeRequestMovesTheWindowWithoutCopying) {
    FlashLayout l = SmallChip();
    StartFlash(l);
    int fd = Open("/dev/mtd1");
    // Onto the RedBoot partition: windows may overlap.
    uint32_t rec[2] = {l.flashBase + kBlock, 3 * kBlock};
    ASSERT_EQ(ioctl(fd, 0x40084d16, rec), 0);
    // below starts before the chip, past starts at block 15 and runs 2 blocks beyond the 1 MiB
    // chip, and odd does not start on a block boundary. Each must give EINVAL and leave the window
    // as moved.
    uint32_t below[2] = {l.flashBase - kBlock, kBlock}, past[2] = {l.flashBase + 15 * kBlock, 2 * kBlock},
             odd[2] = {l.flashBase + 100, kBlock};
    for (auto *bad : {below, past, odd}) {
        EXPECT_EQ(ioctl(fd, 0x40084d16, bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    close(fd);
    struct stat st;
    ASSERT_EQ(stat("/dev/mtd1", &st), 0);
    // Only the successful move took effect: 3 blocks.
    EXPECT_EQ(st.st_size, 3 * kBlock);
    // Its first block is now the second block of RedBoot, and the kernel
    // image still lies where it was on the chip.
    EXPECT_EQ(Pread("/dev/mtd1", 4, kBlock), "kern");
    EXPECT_EQ(FlashChipImage().substr(2 * kBlock, 6), "kernel");
    // Four resize entries, one accepted and three refused. The first records the requested base
    // 0xF8000000 + 0x10000.
    auto r = FlashJournal("resize");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].Get("flash_base"), "0xf8010000");
}

TEST(FlashSim, FisRequestRewritesTheNamedEntryInTheFlash) {
    FlashLayout l = SmallChip();
    // Inserted before the directory, so the slots are RedBoot at 0, zImage at 256, this one at 512
    // and the directory at 768. Its 16-byte name fills the name field with no zero byte.
    l.parts.insert(l.parts.begin() + 2, FlashPart::Of("sixteen-byte-nam", 6 * kBlock, kBlock));
    StartFlash(l);
    // The record starts zeroed and takes at most 15 name bytes, so the name always ends with a
    // zero inside the 16-byte field. Each call asks for a length of 5 blocks and a third value of
    // 1234.
    auto modify = [](const char *dev, const char *name, uint32_t base) {
        unsigned char rec[28] = {};
        memcpy(rec, name, strnlen(name, 15));
        uint32_t v[3] = {base, 5 * kBlock, 1234};
        memcpy(rec + 16, v, 12);
        int fd = Open(dev);
        int rc = ioctl(fd, 0x401c4d17, rec) == 0 ? 0 : errno;
        close(fd);
        return rc;
    };
    EXPECT_EQ(modify("/dev/mtd5", "zImage", 0xF8030000), 0);
    EXPECT_EQ(modify("/dev/mtd5", "nothing", 0xF8030000), ENOENT);
    EXPECT_EQ(modify("/dev/mtd1", "zImage", 0xF8030000), EINVAL);   // not the directory's device
    // A 16-byte name in the flash is not equal to its 15-byte prefix.
    EXPECT_EQ(modify("/dev/mtd5", "sixteen-byte-na", 0xF8030000), ENOENT);

    std::string dir = Pread("/dev/mtd5", 4 * 256, 0);
    EXPECT_EQ(dir.substr(256, 6), "zImage");
    EXPECT_EQ(Le32(dir, 256 + 16), 0xF8030000u);
    EXPECT_EQ(Le32(dir, 256 + 24), 5 * kBlock);
    EXPECT_EQ(Le32(dir, 256 + 32), 1234u);
    // RedBoot's slot keeps base 0xF8000000, the chip base the resize journal also implies.
    EXPECT_EQ(Le32(dir, 16), 0xF8000000u);        // RedBoot untouched
    EXPECT_EQ(Le32(dir, 32), 4u);                 // its data length: the image's size
    EXPECT_EQ(dir.substr(512, 16), "sixteen-byte-nam");
    EXPECT_EQ(dir.substr(768, 13), "FIS Directory");
    EXPECT_EQ(FlashEraseCounts()[15], 1u);        // the directory's block was rewritten once
}

TEST(FlashSim, DirectoryWithoutTerminatorFillsItsPartition) {
    FlashLayout l = SmallChip();
    // The directory partition spans one full block, 64 KiB of 256-byte slots.
    l.parts[2].size = kBlock;
    l.fisTerminator = false;
    StartFlash(l);
    std::string dir = Pread("/dev/mtd5", kBlock, 0);
    ASSERT_EQ(dir.size(), kBlock);
    // With no terminator, not one erased byte is left anywhere in the block.
    EXPECT_EQ(dir.find('\xFF'), std::string::npos);
}

TEST(FlashSim, ErrnoFaultHitsTheNthOperationOfItsKind) {
    StartFlash(SmallChip());
    FlashFault f = FlashFault::Errno("write", 2, EIO);
    // Limiting the fault to one device means writes elsewhere do not advance its count.
    f.device = "/dev/mtd1";
    SetFlashFault(f);
    int err = 0;
    EXPECT_EQ(Pwrite("/dev/mtd0", "a", 0), 1);          // another device: not counted
    EXPECT_EQ(Pwrite("/dev/mtd1", "a", 0), 1);
    EXPECT_EQ(Pwrite("/dev/mtd1", "a", 1, &err), -1);
    EXPECT_EQ(err, EIO);
    // After firing on the second mtd1 write the fault is spent, so the third write succeeds.
    EXPECT_EQ(Pwrite("/dev/mtd1", "a", 2), 1);          // fired once

    FlashFault every = FlashFault::Errno("erase", 1, EBUSY);
    // repeat = 0 fires on every matching operation from the first on. With no device set it hits
    // mtd1 and mtd0 alike.
    every.repeat = 0;
    SetFlashFault(every);
    EXPECT_EQ(Range("/dev/mtd1", MEMERASE, 0, kBlock), EBUSY);
    EXPECT_EQ(Range("/dev/mtd0", MEMERASE, 0, kBlock), EBUSY);
    ClearFlashFaults();
    EXPECT_EQ(Range("/dev/mtd0", MEMERASE, 0, kBlock), 0);
    auto writes = FlashJournal("write");
    // Write entries are mtd0, mtd1, then the failed mtd1 write, so index 2 is the faulted one.
    EXPECT_EQ(writes[2].result, -EIO);
    EXPECT_EQ(writes[2].Get("fault"), "errno");
}

TEST(FlashSim, ShortWriteAndFlippedBit) {
    StartFlash(SmallChip());
    // The block is erased first, so unwritten bytes read 0xFF.
    ASSERT_EQ(Range("/dev/mtd1", MEMERASE, 0, kBlock), 0);
    SetFlashFault(FlashFault::ShortWrite(1, 3));
    // An 8-byte write of zeros stores only 3 and reports 3, so byte 3 stays 0xFF.
    EXPECT_EQ(Pwrite("/dev/mtd1", std::string(8, '\0'), 0), 3);
    EXPECT_EQ(Pread("/dev/mtd1", 4, 0), std::string("\0\0\0\xFF", 4));
    // Reads count from when the fault is set. The first read afterwards is clean, the second sees
    // bit 7 of byte 1 flipped (0x00 to 0x80), and the third is clean again.
    SetFlashFault(FlashFault::FlipBit(2, 1, 7));
    EXPECT_EQ(Pread("/dev/mtd1", 4, 0), std::string("\0\0\0\xFF", 4));
    EXPECT_EQ(Pread("/dev/mtd1", 4, 0), std::string("\0\x80\0\xFF", 4));
    EXPECT_EQ(Pread("/dev/mtd1", 4, 0), std::string("\0\0\0\xFF", 4));  // the flash itself holds no flip
}

TEST(FlashSim, PowerCutFreezesTheChipAndKillsTheWriter) {
    StartFlash(SmallChip());
    ASSERT_EQ(Range("/dev/mtd1", MEMERASE, 0, kBlock), 0);
    // dd with bs=1000 writes this image as three 1000-byte writes. Cutting the second after 100
    // bytes leaves 1000 + 100 = 1100 bytes of 'A'.
    WriteFile("/tmp/image", std::string(3000, 'A'));
    FlashFault cut = FlashFault::PowerCut("write", 2);
    cut.bytes = 100;  // of the cut write, 100 bytes still land
    SetFlashFault(cut);
    RunResult r = RunProgram({"/bin/dd", "if=/tmp/image", "of=/dev/mtd1", "bs=1000", "conv=notrunc"});
    // 128 + SIGKILL is how RunProgram reports a program ended by that signal.
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    std::string chip = FlashChipImage();
    EXPECT_EQ(chip.substr(2 * kBlock, 1100), std::string(1100, 'A'));
    EXPECT_EQ(chip[2 * kBlock + 1100], '\xFF');
    // Frozen: every later operation fails, reads included.
    int fd = open("/dev/mtd0", O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(FlashJournal("cut").size(), 1u);

    FlashPowerOn();
    // What landed before the cut survives the power-on: byte 1099 is 'A', byte 1100 is still
    // erased.
    EXPECT_EQ(Pread("/dev/mtd1", 1, 1099), "A");
    EXPECT_EQ(Pread("/dev/mtd1", 1, 1100), "\xFF");
}

TEST(FlashSim, PowerCutDuringAnEraseLeavesTheBlocksAlreadyErased) {
    StartFlash(SmallChip());
    FlashFault cut = FlashFault::PowerCut("erase", 1);
    cut.bytes = 1;  // blocks
    SetFlashFault(cut);
    // The script asks to erase mtd1 from 0 for 0x20000 bytes, two blocks. exit 3 would show if it
    // were not killed.
    RunResult r = RunProgram({"/usr/bin/perl", "-e",
                              "open(my $f, '+<', '/dev/mtd1') or die; my $r = pack('LL', 0, 0x20000); ioctl($f, 0x40084d02, $r); exit 3;"});
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    std::string chip = FlashChipImage();
    // With the cut after one block, chip block 2 is erased once and block 3 never.
    EXPECT_EQ(chip.substr(2 * kBlock, 2), "\xFF\xFF");
    EXPECT_EQ(FlashEraseCounts()[2], 1u);
    EXPECT_EQ(FlashEraseCounts()[3], 0u);
}

TEST(FlashSim, KillStopsTheNamedProgramAndItsChildAndLeavesTheChipWorking) {
    StartFlash(SmallChip());
    ASSERT_EQ(Range("/dev/mtd1", MEMERASE, 0, kBlock), 0);
    WriteFile("/tmp/image", std::string(3000, 'A'));
    const std::vector<std::string> shell = {"/bin/sh", "-c",
                                            "/bin/dd if=/tmp/image of=/dev/mtd1 bs=1000 conv=notrunc; echo after"};
    // Fires on the second mtd1 write and kills the program named sh along with its dd.
    FlashFault kill = FlashFault::Kill("write", 2, "sh");
    kill.device = "/dev/mtd1";
    kill.bytes = 100;  // of the write it fires on, 100 bytes land
    SetFlashFault(kill);
    RunResult r = RunProgram(shell);
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    // Nothing is printed, because the shell was killed before its echo.
    EXPECT_EQ(r.out, "");  // the shell went with its dd
    auto kills = FlashJournal("kill");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].result, 0);
    EXPECT_EQ(kills[0].Get("process"), "sh");
    const std::string pids = kills[0].Get("pids");
    // One comma means two pids were recorded.
    EXPECT_EQ(std::count(pids.begin(), pids.end(), ','), 1);  // dd, then sh
    EXPECT_EQ(FlashJournal("write").back().result, -EIO);
    // The chip goes on: no power-on needed.
    EXPECT_EQ(Pread("/dev/mtd1", 2, 1099), "A\xFF");
    EXPECT_EQ(Pwrite("/dev/mtd1", "B", 1100), 1);

    // A program of another name is not killed: only the operation fails.
    ClearFlashJournal();
    // No process is named updater: the kill reports -ESRCH and only dd's write fails. sh then
    // exits with the status of echo, so the run still ends 0.
    SetFlashFault(FlashFault::Kill("write", 1, "updater"));
    r = RunProgram(shell);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "after\n");
    kills = FlashJournal("kill");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].result, -ESRCH);
}

// ---- power-on ------------------------------------------------------------------

// The chip offset a partition starts at, as the journal records its first byte.
std::string StartOf(const std::string &dev) {
    // Reads one byte so that the last read entry's "at" gives the window's chip offset. Each call
    // appends to the journal.
    Pread(dev.c_str(), 1, 0);
    return FlashJournal("read").back().Get("at");
}

off_t SizeOf(const std::string &dev) {
    struct stat st;
    // -1 marks a device that does not exist.
    return stat(dev.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(FlashSim, PowerOnLaysOutThePartitionsOfTheDirectoryOnTheChip) {
    FlashLayout l = SmallChip();
    FlashPart scratch = FlashPart::Of("scratch", 8 * kBlock, 2 * kBlock, "/dev/mtd3");
    // Not in the directory, so a power-on drops it.
    scratch.inFis = false;  // a partition of the fixture alone
    l.parts.push_back(scratch);
    StartFlash(l);
    // The kernel image moves to blocks 6 to 13 the way the updater moves it:
    // partition, erase, write, directory entry.
    uint32_t move[2] = {l.flashBase + 6 * kBlock, 8 * kBlock};
    // Same move request as elsewhere: base at block 6, 8 blocks, which is chip blocks 6 to 13.
    ASSERT_EQ(Request("/dev/mtd1", O_RDWR, 0x40084d16, move), 0);
    ASSERT_EQ(Range("/dev/mtd1", MEMERASE, 0, kBlock), 0);
    ASSERT_EQ(Pwrite("/dev/mtd1", "new kernel", 0), 10);
    unsigned char entry[28] = "zImage";
    uint32_t values[3] = {l.flashBase + 6 * kBlock, 8 * kBlock, 10};
    memcpy(entry + 16, values, sizeof(values));
    // The entry records the new base, 8 blocks and a data length of 10, the length of "new
    // kernel".
    ASSERT_EQ(Request("/dev/mtd5", O_RDWR, 0x401c4d17, entry), 0);
    // A move the directory does not record is lost with the power.
    uint32_t shrink[2] = {l.flashBase, kBlock};
    ASSERT_EQ(Request("/dev/mtd0", O_RDWR, 0x40084d16, shrink), 0);

    FlashPowerOn();
    // Three partitions: RedBoot, zImage and the directory. scratch has no entry.
    EXPECT_EQ(FlashJournal("poweron").back().detail, "layout=directory partitions=3");
    EXPECT_EQ(SizeOf("/dev/mtd0"), 2 * kBlock);
    EXPECT_EQ(Pread("/dev/mtd0", 4, 0), "boot");
    EXPECT_EQ(SizeOf("/dev/mtd1"), 8 * kBlock);
    // 6 * 0x10000 is 0x60000, where the directory entry put the kernel.
    EXPECT_EQ(StartOf("/dev/mtd1"), "0x60000");
    EXPECT_EQ(Pread("/dev/mtd1", 10, 0), "new kernel");
    // The directory is the third partition now, and takes the entry rewrites.
    EXPECT_EQ(StartOf("/dev/mtd2"), "0xf0000");
    EXPECT_EQ(Pread("/dev/mtd2", 6, 256), "zImage");
    EXPECT_EQ(Request("/dev/mtd2", O_RDWR, 0x401c4d17, entry), 0);
    // No partition is left where the directory has no entry.
    EXPECT_FALSE(Exists("/dev/mtd3"));
    EXPECT_FALSE(Exists("/dev/mtd5"));
    EXPECT_EQ(open("/dev/mtd5", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

// One slot of a directory written byte for byte.
struct RawEntry {
    std::string name;
    uint32_t flashBase;
    uint32_t size;
};

// A partition a power-on gives, in its device's number order.
struct Booted {
    uint32_t offset;
    uint32_t size;
    bool readOnly = false;
};

// layout is the value the power-on journal entry must record.
struct PowerOnCase {
    const char *name;
    std::vector<RawEntry> directory;
    std::vector<Booted> partitions;
    const char *layout = "directory";
};

// Equal to base=0xf8000000 in the chip description, so kBase + N maps to chip offset N.
constexpr uint32_t kBase = 0xF8000000u;
// Equal to mtd5 offset=0xf0000 in the description.
constexpr uint32_t kDirectory = 15 * kBlock;

// The directory's own entry: one block at its place on the chip.
const RawEntry kOwn = {"FIS Directory", kBase + kDirectory, kBlock};

// In AddressTakenWithinTheChip the expected offsets equal each address modulo 1 MiB: 2 * kBlock
// stays 2 * kBlock, and kBase + 1 MiB + 4 * kBlock gives 4 * kBlock. In SizeZero…, size 0 from
// block 8 runs the last 8 blocks, and 16 blocks from block 12 are cut to 4.
const PowerOnCase kPowerOnCases[] = {
    {"NumberedByAddressNotByDirectoryOrder",
     {kOwn, {"zImage", kBase + 2 * kBlock, 4 * kBlock}, {"RedBoot", kBase, 2 * kBlock}},
     {{0, 2 * kBlock}, {2 * kBlock, 4 * kBlock}, {kDirectory, kBlock}}},
    {"OfTwoAtOneAddressTheLaterFirst",
     {kOwn, {"first", kBase, kBlock}, {"second", kBase, 2 * kBlock}},
     {{0, 2 * kBlock}, {0, kBlock}, {kDirectory, kBlock}}},
    {"DeletedSlotSkippedAndTwoErasedBytesEndIt",
     {{"RedBoot", kBase, 2 * kBlock}, {"\xff", kBase + 4 * kBlock, kBlock}, kOwn, {"\xff\xff", 0, 0},
      {"ghost", kBase + 8 * kBlock, kBlock}},
     {{0, 2 * kBlock}, {kDirectory, kBlock}}},
    {"AddressTakenWithinTheChip",
     {kOwn, {"offset only", 2 * kBlock, kBlock}, {"past the chip", kBase + (1u << 20) + 4 * kBlock, kBlock}},
     {{2 * kBlock, kBlock}, {4 * kBlock, kBlock}, {kDirectory, kBlock}}},
    {"SizeZeroReachesTheChipsEndAndALongerOneIsCut",
     {kOwn, {"rest", kBase + 8 * kBlock, 0}, {"long", kBase + 12 * kBlock, 16 * kBlock}},
     {{8 * kBlock, 8 * kBlock}, {12 * kBlock, 4 * kBlock}, {kDirectory, kBlock}}},
    {"OffTheEraseBlocksReadOnly",
     {kOwn, {"odd start", kBase + 0x100, kBlock}, {"odd size", kBase + 4 * kBlock, kBlock + 1}},
     {{0x100, kBlock, true}, {4 * kBlock, kBlock + 1, true}, {kDirectory, kBlock}}},
    {"DirectoryOwnSizeBoundsTheSlots",
     {{"FIS directory", kBase + kDirectory, 2 * 256}, {"RedBoot", kBase, 2 * kBlock}, {"zImage", kBase + 2 * kBlock, kBlock}},
     {{0, 2 * kBlock}, {kDirectory, 2 * 256, true}}},
    {"NoEntryForTheDirectoryLeavesTheWholeChip",
     {{"RedBoot", kBase, 2 * kBlock}, {"zImage", kBase + 2 * kBlock, 4 * kBlock}},
     {{0, 1u << 20}}, "whole-chip"},
    {"ErasedDirectoryLeavesTheWholeChip", {}, {{0, 1u << 20}}, "whole-chip"},
};

// Lets gtest print each case by its name.
void PrintTo(const PowerOnCase &c, std::ostream *os) { *os << c.name; }

class PowerOn : public ::testing::TestWithParam<PowerOnCase> {};

TEST_P(PowerOn, PartitionsAsTheKernelParsesTheDirectory) {
    const PowerOnCase &c = GetParam();
    std::string raw;
    for (const RawEntry &e : c.directory) {
        // Names longer than 16 bytes are cut to 16. A slot whose name is 0xFF is written as that
        // single byte followed by zeros.
        std::string slot(256, '\0');
        slot.replace(0, std::min<size_t>(e.name.size(), 16), e.name.substr(0, 16));
        memcpy(&slot[16], &e.flashBase, 4);
        memcpy(&slot[24], &e.size, 4);
        raw += slot;
    }
    WriteFile("/tmp/directory", raw);
    // One partition besides the directory's, which the fixture alone knows.
    StartFlashFromDescription("chip size=1M erase=64K base=0xf8000000 locked=no\n"
                              "device mtd0 offset=0 size=128K\n"
                              "device mtd5 offset=0xf0000 size=64K\n"
                              "fis device=mtd5\n" +
                              std::string(raw.empty() ? "" : "data offset=0xf0000 image=/tmp/directory\n"));
    FlashPowerOn();
    EXPECT_EQ(FlashJournal("poweron").back().Get("layout"), c.layout);
    for (size_t i = 0; i < c.partitions.size(); ++i) {
        const Booted &want = c.partitions[i];
        // Expected partitions are mtd0, mtd1, … in order with no gaps.
        std::string dev = "/dev/mtd" + std::to_string(i);
        char at[16];
        // Matches the journal's hex form, for example 0 gives "0x0" and 0xf0000 gives "0xf0000".
        snprintf(at, sizeof(at), "0x%x", want.offset);
        EXPECT_EQ(StartOf(dev), at) << dev;
        EXPECT_EQ(SizeOf(dev), want.size) << dev;
        mtd_info_user info = {};
        EXPECT_EQ(Request(dev.c_str(), O_RDONLY, MEMGETINFO, &info), 0) << dev;
        EXPECT_EQ(info.erasesize, kBlock) << dev;
        EXPECT_EQ(info.flags & MTD_WRITEABLE, want.readOnly ? 0u : MTD_WRITEABLE) << dev;
        int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(fd < 0 ? errno : 0, want.readOnly ? EACCES : 0) << dev;
        if (fd >= 0) close(fd);
    }
    // No device exists past the last expected one.
    EXPECT_FALSE(Exists("/dev/mtd" + std::to_string(c.partitions.size())));
}

INSTANTIATE_TEST_SUITE_P(FlashSim, PowerOn, ::testing::ValuesIn(kPowerOnCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FlashSim, FixedTableRequestsTravelThroughTheIoctlLayer) {
    FlashLayout l;
    l.chipSize = 16u << 20;  // 967 units of 16 KiB fit
    // 16 KiB units. Eight 128 KiB partitions follow at i * 128 KiB.
    l.eraseSize = 16 * 1024;
    l.lockedAtPowerOn = false;
    // No directory device, so every partition comes from the layout alone.
    l.fisDevice = "";
    for (int i = 0; i < 8; ++i)
    {
        FlashPart p = FlashPart::Of("p" + std::to_string(i), static_cast<uint32_t>(i) * 128 * 1024, 128 * 1024,
                                    "/dev/mtd" + std::to_string(i));
        p.inFis = false;
        l.parts.push_back(p);
    }
    // p1 starts with "data", so the chip at 128 KiB shows whether the format wrote over it.
    l.parts[1].image = "data";
    StartFlash(l);
    EXPECT_TRUE(Exists("/dev/mtd7"));

    // In this process (linked with the layer).
    int fd = Open("/dev/mtd0");
    uint32_t table[16] = {};
    ASSERT_EQ(ioctl(fd, 0x80044d1a, table), 0);
    EXPECT_EQ(table[0], 128u * 1024);
    EXPECT_EQ(table[14], 128u * 1024);
    ASSERT_EQ(ioctl(fd, 0x40044d18, 64), 0);  // the unit count as the value
    uint32_t blocks[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ioctl(fd, 0x40044d19, blocks), 0);
    close(fd);
    // The table and its rewrite want write access like any other request.
    EXPECT_EQ(Request("/dev/mtd0", O_RDONLY, 0x80044d1a, table), EPERM);
    EXPECT_EQ(Request("/dev/mtd0", O_RDONLY, 0x40044d19, blocks), EPERM);
    struct stat st;
    ASSERT_EQ(stat("/dev/mtd7", &st), 0);
    // 8 units of 16 KiB, 131072 bytes.
    EXPECT_EQ(st.st_size, 8 * 16 * 1024);
    EXPECT_EQ(FlashChipImage().substr(128 * 1024, 4), "\xFF\xFF\xFF\xFF");  // formatted
    auto format = FlashJournal("msys-format");
    // Exactly one format so far, with the unit count passed as the value.
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].Get("units"), "64");

    // In a program started with the preload library, and without it.
    std::string probe = std::string(OVX_BINARY_DIR) + "/sandbox/flashsim/flashsim_msys_probe";
    RunOptions preload;
    // The preload environment makes the probe's requests reach the simulation. The runs without it
    // must fail.
    for (auto &e : FlashPreloadEnv()) preload.env.push_back(e);
    RunResult with = RunProgram({probe, "table"}, preload);
    EXPECT_EQ(with.status, 0) << with.out << with.err;
    EXPECT_EQ(with.out.substr(0, 12), "16384 0 3276");
    RunResult format2 = RunProgram({probe, "format", "967"}, preload);
    EXPECT_EQ(format2.status, 0) << format2.out;
    EXPECT_EQ(FlashJournal("msys-format").back().Get("units"), "967");
    RunResult without = RunProgram({probe, "format", "967"});
    EXPECT_NE(without.status, 0);
    RunResult tableWithout = RunProgram({probe, "table"});
    EXPECT_NE(tableWithout.status, 0);
}

TEST(FlashSim, BoardControllerRecordsRequestsAndAnswersTheClock) {
    StartFlash(SmallChip());
    SetBoardClock(40, 58, 10, {1, 2, 3, 4});
    int fd = open("/dev/zorvbios", O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char clock[7] = {};
    ASSERT_EQ(ioctl(fd, 0xc0074b05, clock), 0);
    // The seven bytes echo SetBoardClock's arguments in order: 40 as 0x28, 58 as 0x3a, 10 as 0x0a,
    // then 1, 2, 3 and 4.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(clock), 7), std::string("\x28\x3a\x0a\x01\x02\x03\x04", 7));
    unsigned char event[136] = {};
    int32_t code = 0x5700;
    // Copied in host order. The journal shows bytes 00 57 00 00, the low byte first.
    memcpy(event, &code, 4);
    ASSERT_EQ(ioctl(fd, 0xc0884b01, event), 0);
    unsigned char schedule[308] = {};
    schedule[0] = 1;
    schedule[4] = 1;
    schedule[8] = 1;     // minute
    schedule[9] = 11;    // hour
    schedule[10] = 0x7f;
    ASSERT_EQ(ioctl(fd, 0xc1344b13, schedule), 0);
    // An unknown request on a read-write descriptor gives ENOTTY.
    EXPECT_EQ(ioctl(fd, 0xc0044b99, schedule), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    auto ev = FlashJournal("bios-event");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].In().substr(0, 4), std::string("\x00\x57\x00\x00", 4));
    auto on = FlashJournal("bios-poweron");
    ASSERT_EQ(on.size(), 1u);
    // The whole 308-byte buffer is recorded as sent.
    EXPECT_EQ(on[0].In(), std::string(reinterpret_cast<char *>(schedule), 308));

    int tty = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    ASSERT_EQ(write(tty, "LA2", 3), 3);
    ASSERT_EQ(write(tty, "s", 1), 1);
    close(tty);
    // Separate writes reach SerialWritten() concatenated in order.
    EXPECT_EQ(SerialWritten(), "LA2s");
}

TEST(FlashSim, JournalKeepsEveryOperationInOrder) {
    StartFlash(SmallChip());
    // Clearing leaves only this descriptor's five operations in the journal.
    ClearFlashJournal();
    int fd = Open("/dev/mtd1");
    char buf[16];
    // The read moves the file offset to 16. The erase leaves it there, so the write lands at
    // offset 16.
    ASSERT_EQ(read(fd, buf, sizeof(buf)), 16);
    erase_info_user e = {0, kBlock};
    ASSERT_EQ(ioctl(fd, MEMERASE, &e), 0);
    ASSERT_EQ(write(fd, "z", 1), 1);
    close(fd);
    auto j = FlashJournal();
    std::vector<std::string> ops;
    for (auto &o : j) ops.push_back(o.op);
    EXPECT_EQ(ops, (std::vector<std::string>{"open", "read", "erase", "write", "close"}));
    // Sequence numbers rise by exactly one, so no operation went unrecorded in between.
    for (size_t i = 1; i < j.size(); ++i) EXPECT_EQ(j[i].seq, j[i - 1].seq + 1);
    EXPECT_EQ(j[0].Get("flags"), "rw");
    EXPECT_EQ(j[3].offset, 16u);
    // Window offset 16 in mtd1 is chip offset 2 * 0x10000 + 0x10, which is 0x20010.
    EXPECT_EQ(j[3].Get("at"), "0x20010");
}
