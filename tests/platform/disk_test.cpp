// System disk queries and the patch-file list: the system device, partition
// lines of "/sbin/sfdisk" (the sandbox's stand-in over a real loop disk, and
// crafted outputs), and the files of a patch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "appliance_support.h"
#include "zorv.h"

using namespace appliance;

namespace {

struct Query {
    int64_t result;
    uint64_t start;
    int id;
};

Query Ask(int partNo, const char *disk) {
    // Both outputs start at 77 so that a failing call can be seen to leave them untouched; only
    // result is overwritten by the call.
    Query q = {0, 77, 77};
    q.result = RCPartitionConfigs(partNo, disk, &q.start, &q.id);
    return q;
}

// A partition tool that prints `output` and records its arguments.
void CraftSfdisk(const std::string &output) {
    // InstallSfdisk runs first, so the script written to /sbin/sfdisk afterwards is the one that
    // runs.
    InstallSfdisk();
    // The output is written before the script exists, so the script always has something to print.
    WriteFile("/tmp/sfdisk.out", output);
    // The script writes each argument on its own line to /tmp/sfdisk.args and then prints
    // /tmp/sfdisk.out unchanged.
    WriteFile("/sbin/sfdisk", "#!/bin/sh\nprintf '%s\\n' \"$@\" > /tmp/sfdisk.args\ncat /tmp/sfdisk.out\n", 0755);
}

// Reads the first count rows as NUL-terminated strings, so count must not exceed the rows that
// were filled.
std::vector<std::string> Names(char slots[][64], int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.emplace_back(slots[i]);
    return v;
}

}  // namespace

TEST(DiskSysDevicePath, WithoutRaid) {
    char buf[32];
    EXPECT_EQ(ZORVDiskSysDevicePathGet(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/dev/sda1");
    char small[5];
    // With 5 bytes the path is cut to 4 characters plus the NUL, and the call still returns 0.
    EXPECT_EQ(ZORVDiskSysDevicePathGet(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "/dev");
    EXPECT_EQ(ZORVDiskSysDevicePathGet(nullptr, 32), -1);
    EXPECT_EQ(ZORVDiskSysDevicePathGet(buf, 0), -1);
    // A size of -1 is refused rather than taken as a huge unsigned length.
    EXPECT_EQ(ZORVDiskSysDevicePathGet(buf, -1), -1);  // never a huge size
    EXPECT_TRUE(SyslogContains(
        "disk/disk_sys_device_path_get:"));
    EXPECT_TRUE(SyslogContains("out put szDevPath can not be NULL and path length can't be zero"));
}

TEST(DiskSysDevicePath, WithRaid) {
    // Setting supportraid to yes switches the system device from the first disk partition to the
    // md array.
    WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"supportraid", "yes"}});
    char buf[32];
    EXPECT_EQ(ZORVDiskSysDevicePathGet(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/dev/md0");
}

TEST(PartitionConfigs, ReadsTheRealTableThroughTheStandIn) {
    // Each partition is given as start sector, sector count and type; the result is the sector
    // count, start is the first field and id is the type read as hex, so "83" gives 0x83.
    MakeDisk("/dev/sda", 1500000,
             {{2048, 530082, "fd"}, {532130, 800000, "82"}, {1333332, 100000, "83"}});
    Query q = Ask(3, "/dev/sda");
    EXPECT_EQ(q.result, 100000);
    EXPECT_EQ(q.start, 1333332u);
    EXPECT_EQ(q.id, 0x83);
    q = Ask(1, "sda");  // with or without "/dev/"
    EXPECT_EQ(q.result, 530082);
    EXPECT_EQ(q.start, 2048u);
    EXPECT_EQ(q.id, 0xfd);
    // A partition the disk lacks gives -1, and start keeps its seed of 77.
    q = Ask(4, "/dev/sda");  // no such partition: the tool prints nothing
    EXPECT_EQ(q.result, -1);
    EXPECT_EQ(q.start, 77u);
    EXPECT_EQ(Ask(1, "/dev/sdz").result, -1);
}

TEST(PartitionConfigs, CommandLine) {
    // The line's columns are device, start 100, end 299, sectors 200, id fd, then the type text.
    CraftSfdisk("/dev/sda3 100 299 200 fd Linux raid autodetect\n");
    for (const char *disk : {"/dev/sda", "sda"}) {
        SCOPED_TRACE(disk);
        RemoveAll("/tmp/sfdisk.args");
        Query q = Ask(3, disk);
        EXPECT_EQ(q.result, 200);
        EXPECT_EQ(q.start, 100u);
        EXPECT_EQ(q.id, 0xfd);
        // The disk name always reaches the tool with "/dev/" in front, whichever form was passed;
        // -N carries the partition number.
        EXPECT_EQ(ReadFile("/tmp/sfdisk.args"), "-l\n-uS\n-N3\n/dev/sda\n");
    }
}

// A line needs a device, start, end, sectors and hex id, then at least one more column, with any
// run of spaces or tabs between them. Start must fit in 64 unsigned bits and sectors in 64 signed
// bits, and each number field must be all digits. So "12ab", "-5", "*" and the header words are
// refused, as are 2^64 and a 20-digit sector count, while UINT64_MAX and INT64_MAX are accepted.
TEST(PartitionConfigs, LineLayout) {
    struct Case {
        std::string line;
        int64_t result;
        uint64_t start;
        int id;
    } cases[] = {
        {"/dev/sda3 100 299 200 fd Linux raid autodetect\n", 200, 100, 0xfd},
        {"/dev/sda1\t2048\t\t532129  530082 83\tLinux\n", 530082, 2048, 0x83},
        {" 100 299 200 fd x\n", 200, 100, 0xfd},           // an empty device name
        {"/dev/sda3 100 299 200 fd\n", -1, 0, 0},           // no column after the Id
        {"/dev/sda3 100 299 200 fd", -1, 0, 0},
        {"/dev/sda3 100 299 200\n", -1, 0, 0},              // four fields
        {"", -1, 0, 0},
        // Number fields are validated: a header line is no partition.
        {"Device Boot Start End Sectors Size Id Type\n", -1, 0, 0},
        {"/dev/sda1 * 2048 4095 2048 83 Linux\n", -1, 0, 0},  // a boot flag column
        {"/dev/sda1 2048 4095 2048 zz Linux\n", -1, 0, 0},
        {"/dev/sda1 -5 4095 2048 83 Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 4095 12ab 83 Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 4095 99999999999999999999 83 Linux\n", -1, 0, 0},
        {"/dev/sda1 18446744073709551616 0 1 83 Linux\n", -1, 0, 0},
        {"/dev/sda1 18446744073709551615 0 9223372036854775807 83 Linux\n", INT64_MAX, UINT64_MAX, 0x83},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        CraftSfdisk(c.line);
        Query q = Ask(1, "/dev/sda");
        EXPECT_EQ(q.result, c.result);
        // A negative result means failure, and then both outputs must keep their 77 seeds.
        if (c.result >= 0) {
            EXPECT_EQ(q.start, c.start);
            EXPECT_EQ(q.id, c.id);
        } else {
            EXPECT_EQ(q.start, 77u);  // untouched
            EXPECT_EQ(q.id, 77);
        }
    }
}

TEST(PartitionConfigs, OnlyTheFirstLineAndNotTheExitStatus) {
    InstallSfdisk();
    // The first line is parsed alone: the "garbage" line and the exit status 3 do not change the
    // result of 8.
    WriteFile("/sbin/sfdisk", "#!/bin/sh\necho '/dev/sda1 8 15 8 83 Linux'\necho 'garbage'\nexit 3\n", 0755);
    EXPECT_EQ(Ask(1, "/dev/sda").result, 8);
    // With the script removed nothing is printed, and an empty output gives -1.
    RemoveAll("/sbin/sfdisk");  // a tool that cannot run prints nothing
    EXPECT_EQ(Ask(1, "/dev/sda").result, -1);
}

TEST(PartitionConfigs, BadArguments) {
    // Partition numbers start at 1, so 0 and negatives are refused.
    EXPECT_EQ(Ask(0, "/dev/sda").result, -1);
    EXPECT_EQ(Ask(-1, "/dev/sda").result, -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, nullptr, nullptr), -1);
    // A disk name that does not fit would ask another disk.
    CraftSfdisk("/dev/sda1 8 15 8 83 Linux\n");
    // "/dev/" plus 59 characters is 64 and is refused; plus 58 is 63, which fits with its NUL and
    // reaches the crafted tool.
    EXPECT_EQ(Ask(1, ("/dev/" + std::string(59, 's')).c_str()).result, -1);
    EXPECT_EQ(Ask(1, ("/dev/" + std::string(58, 's')).c_str()).result, 8);
}

TEST(SystemPatchFiles, ListsRegularFilesButTheExcluded) {
    const std::string dir = "/volume1/upd@te";
    // hda1.tgz is dropped while HDA1.TGZ is kept, so the exclusions match names case-sensitively.
    for (const char *name : {"hda1.tgz", "VERSION", "zImage", "indexdb.txz", "zorvhdpack_img.txz", "checksum.zorv",
                             "RedBoot.msys", "HDA1.TGZ"})
        WriteFile(dir + "/" + name, "x");
    MakeDirs(dir + "/texts");
    // The directory texts and the link rd.gz (pointing to a regular file) must both be left out.
    ASSERT_EQ(symlink("zImage", (dir + "/rd.gz").c_str()), 0);
    char slots[32][64];
    int count = -1;
    // The size is in bytes: 32 rows of 64 give 2048.
    EXPECT_EQ(ZORVSystemPatchFileGet(dir.c_str(), slots, sizeof(slots), &count), 0);
    std::vector<std::string> names = Names(slots, count);
    // The order of the names is not fixed, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"HDA1.TGZ", "VERSION", "zImage"}));
}

TEST(SystemPatchFiles, TooFewSlots) {
    for (const char *name : {"a", "b", "c"}) WriteFile(std::string("/volume1/p/") + name, "x");
    char slots[2][64];
    int count = -1;
    // 128 bytes hold two rows, and a third file gives -7 with count set to the two rows filled.
    EXPECT_EQ(ZORVSystemPatchFileGet("/volume1/p", slots, 128, &count), -7);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(SyslogContains("not enough space for rgszPathInfo[][]"));
    // A size that is not a multiple of 64 counts whole slots only.
    count = -1;
    // 191 bytes is two whole rows plus 63 spare bytes, which count for nothing, so the result is
    // the same as with 128.
    EXPECT_EQ(ZORVSystemPatchFileGet("/volume1/p", slots, 191, &count), -7);
    EXPECT_EQ(count, 2);
}

TEST(SystemPatchFiles, NameThatDoesNotFitItsSlotFailsTheCall) {
    // 63 characters plus the NUL exactly fill a 64-byte row.
    WriteFile("/volume1/p/" + std::string(63, 'n'), "x");
    char slots[4][64];
    int count = -1;
    EXPECT_EQ(ZORVSystemPatchFileGet("/volume1/p", slots, sizeof(slots), &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(slots[0], std::string(63, 'n'));
    WriteFile("/volume1/p/" + std::string(64, 'm'), "x");
    // Once a 64-character name appears the whole call fails with -7, although the other name would
    // fit.
    EXPECT_EQ(ZORVSystemPatchFileGet("/volume1/p", slots, sizeof(slots), &count), -7);
    EXPECT_TRUE(SyslogContains("does not fit rgszPathInfo[][]"));
}

TEST(SystemPatchFiles, FileSystemWithoutEntryTypes) {
    // ext4 without the filetype feature reports no type in its entries.
    MakeBlockDevice("/dev/sdp", 16ull << 20);
    // With the filetype feature off, directory entries carry no type, and the same exclusions of
    // the directory and the link must still hold.
    RunResult mk = RunProgram({"/sbin/mkfs.ext4", "-q", "-F", "-O", "^filetype", "/dev/sdp"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    MountDevice("/dev/sdp", "/volume1", "ext4");
    WriteFile("/volume1/upd@te/VERSION", "x");
    WriteFile("/volume1/upd@te/zImage", "x");
    WriteFile("/volume1/upd@te/hda1.tgz", "x");
    MakeDirs("/volume1/upd@te/texts");
    ASSERT_EQ(symlink("zImage", "/volume1/upd@te/rd.gz"), 0);
    char slots[8][64];
    int count = -1;
    EXPECT_EQ(ZORVSystemPatchFileGet("/volume1/upd@te", slots, sizeof(slots), &count), 0);
    std::vector<std::string> names = Names(slots, count);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"VERSION", "zImage"}));
}

TEST(SystemPatchFiles, BadArgumentsAndMissingDirectory) {
    char slots[2][64];
    int count = 99;
    // Every null pointer and every zero or negative size gives -1 and leaves count at 99.
    EXPECT_EQ(ZORVSystemPatchFileGet(nullptr, slots, 128, &count), -1);
    EXPECT_EQ(ZORVSystemPatchFileGet("/tmp", nullptr, 128, &count), -1);
    EXPECT_EQ(ZORVSystemPatchFileGet("/tmp", slots, 128, nullptr), -1);
    EXPECT_EQ(ZORVSystemPatchFileGet("/tmp", slots, 0, &count), -1);
    EXPECT_EQ(ZORVSystemPatchFileGet("/tmp", slots, -64, &count), -1);
    EXPECT_EQ(count, 99);
    EXPECT_TRUE(SyslogContains("lib/system/system_patch_file_get:"));
    EXPECT_TRUE(SyslogContains("parameter cannot be NULL"));
    // A directory that cannot be opened gives -5, not -1, and count stays untouched.
    EXPECT_EQ(ZORVSystemPatchFileGet("/volume1/none", slots, 128, &count), -5);
    EXPECT_EQ(count, 99);
    EXPECT_TRUE(SyslogContains("failed to open /volume1/none directory"));
}
