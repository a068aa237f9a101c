// The appliance's cksum program at "/usr/bin/cksum": both algorithms against
// known values, a flash device read to its end, and files it cannot read.
#include <gtest/gtest.h>

#include "appliance_support.h"

using namespace appliance;

namespace {

// Runs the cksum program as a child through RunProgram and checks its stdout, stderr and exit
// status. The cases cover CRCs of fixed inputs for the default algorithm and -o 3, the path
// printed as typed, a flash partition read to its full length, and failures that print only an
// error. Pattern supplies a 1000003-byte input, so the CRC must carry across several reads.
constexpr const char *kCksum = "/usr/bin/cksum";

std::string Pattern() {
    std::string d(1000003, '\0');
    // Values cover 0 to 250 and repeat every 251 bytes.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 7 + 3) % 251);
    return d;
}

}  // namespace

TEST(Cksum, KnownValuesOfBothAlgorithms) {
    struct Case {
        std::string content;
        std::vector<std::string> options;
        std::string crc;
    } cases[] = {
        {"123456789", {}, "930766865"},
        {"123456789", {"-o", "3"}, "3421780262"},
        {"", {}, "4294967295"},
        {"", {"-o", "3"}, "0"},
        {"a", {}, "1220704766"},
        // Larger than the read buffer, so the CRC is carried across reads.
        {Pattern(), {}, "1754004750"},
        {Pattern(), {"-o", "3"}, "2650043810"},
    };
    for (const auto &c : cases) {
        // The name contains a blank, and the expected line shows it printed unchanged after the
        // size.
        WriteFile("/tmp/data file", c.content);
        std::vector<std::string> argv = {kCksum};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("/tmp/data file");
        RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // Output is "CRC SIZE PATH\n" with the byte count in decimal, and stderr must stay empty.
        EXPECT_EQ(r.out, c.crc + " " + std::to_string(c.content.size()) + " /tmp/data file\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cksum, PathIsPrintedAsGiven) {
    WriteFile("/tmp/cksum-cwd/y", "123456789");
    RunOptions opt;
    opt.cwd = "/tmp/cksum-cwd";
    RunResult r = RunProgram({kCksum, "-o", "3", "y"}, opt);
    EXPECT_EQ(r.out, "3421780262 9 y\n");
}

TEST(Cksum, DeviceIsReadToItsEnd) {
    FlashLayout l = FlashLayout::Appliance();
    l.Part("RedBoot")->image = "RedBoot image";
    StartFlash(l);
    // The first 0x40000 bytes of the chip image are copied to a regular file for comparison with
    // the device.
    std::string partition = FlashChipImage().substr(0, 0x40000);
    WriteFile("/tmp/copy", partition);
    for (std::vector<std::string> options : {std::vector<std::string>{}, std::vector<std::string>{"-o", "3"}}) {
        std::vector<std::string> dev = {kCksum}, copy = {kCksum};
        dev.insert(dev.end(), options.begin(), options.end());
        copy.insert(copy.end(), options.begin(), options.end());
        dev.push_back("/dev/mtd0");
        copy.push_back("/tmp/copy");
        RunResult d = RunProgram(dev), c = RunProgram(copy);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out.substr(d.out.find(' ')), " 262144 /dev/mtd0\n");
        // For each algorithm the device's CRC must equal the copy's, and its size must be 262144,
        // the whole partition.
        EXPECT_EQ(d.out.substr(0, d.out.find(' ')), c.out.substr(0, c.out.find(' ')));
    }
}

TEST(Cksum, UnreadableFilesPrintNothingAndFail) {
    MakeDirs("/tmp/dir");
    StartFlash(FlashLayout::Appliance());
    SetFlashFault(FlashFault::Errno("read", 2, 5));
    struct Case {
        std::string path, message;
    } cases[] = {
        {"/tmp/missing", "cksum: /tmp/missing: No such file or directory\n"},
        {"/tmp/dir", "cksum: /tmp/dir: Is a directory\n"},
        {"/dev/mtd1", "cksum: /dev/mtd1: Input/output error\n"},  // fails after the first read
    };
    for (const auto &c : cases) {
        RunResult r = RunProgram({kCksum, "-o", "3", c.path});
        // Each failure exits non-zero, prints nothing on stdout and writes a single error line on
        // stderr.
        EXPECT_NE(r.status, 0) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(Cksum, RejectsUnknownAlgorithms) {
    WriteFile("/tmp/f", "x");
    // -o 2 must fail without any output on stdout.
    RunResult r = RunProgram({kCksum, "-o", "2", "/tmp/f"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}
