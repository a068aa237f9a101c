// Checksum files: the sampler and its pull-back, the reference comparison,
// and the verifier over every kind of file, the line structure, both modes,
// cksum failing, the reference file's safety and the limits of the format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_support.h"
#include "zorv.h"

using namespace appliance;

namespace {

// Drives the checksum code through the test support library. ChecksumSampleGet picks four bytes at
// a requested position in a file and sums them. ChecksumTmpCompare checks the first line of the
// reference file against a CRC and a size. ChecksumDirVerify and ChecksumDirVerifyEx read
// "checksum.zorv" in a directory and check every line against cksum and a fresh sample. A list
// line carries CRC, size, path, position (size plus sample offset) and the four bytes' sum, and
// the strict mode also wants a "#Zorvcksum" trailer of totals. The helpers build files in kDir,
// write lines the way a writer does, and can swap cksum for a shell script.
constexpr const char *kDir = "/tmp/patch";
constexpr const char *kReference = "/tmp/cksum.tmp";
constexpr const char *kCksum = "/usr/bin/cksum";

// Joins a base name to kDir; the verifier itself is handed kDir and takes base names from the
// list.
std::string In(const std::string &name) { return std::string(kDir) + "/" + name; }

// Bytes that differ from each other, so that every offset has its own sum.
std::string Distinct(size_t n) {
    std::string s(n, '\0');
    // Since % binds before +, values run from 1 to 200, are never zero and repeat every 200 bytes:
    // i=0 gives 1, i=1 gives 4, and i=67 gives 201 % 200 + 1 = 2.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + i * 3 % 200);
    return s;
}

int SumOf(const std::string &bytes) {
    int sum = 0;
    // Bytes are summed as unsigned char, so 0xFF counts as 255, not -1.
    for (unsigned char c : bytes) sum += c;
    return sum;
}

// What the appliance's cksum prints for the file, as "CRC SIZE"; a relative
// path is taken from `cwd`.
std::string CrcAndSize(const std::string &path, const std::string &cwd = "") {
    RunOptions opt;
    opt.cwd = cwd;
    // -o 3 picks the algorithm the lists are written with; the output has the shape "CRC SIZE
    // PATH\n".
    RunResult r = RunProgram({kCksum, "-o", "3", path}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    // Cuts at the second blank, so "3421780262 9 y\n" gives "3421780262 9"; with no second blank,
    // npos keeps the whole output.
    size_t second = r.out.find(' ', r.out.find(' ') + 1);
    return r.out.substr(0, second);
}

// One file line, field by field.
struct Line {
    // Fields are kept as text so that a test can put any string, wrong numbers included, in any
    // field.
    std::string crc, size, path, position, sum;
    // Fields are joined by single blanks and closed by a line feed, the shape the verifier reads.
    std::string Text() const { return crc + " " + size + " " + path + " " + position + " " + sum + "\n"; }
};

// The line a writer makes: cksum run in the directory on the base name, a
// sample at `requested` (-1: pseudo-random), "%s %ld %ld\n".
std::string WriterLine(const std::string &name, int requested = -1) {
    RunOptions opt;
    opt.cwd = kDir;
    // cksum runs from kDir on the bare name, so the path field is the base name that the verifier
    // later joins to the directory.
    RunResult r = RunProgram({kCksum, "-o", "3", name}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    // offset goes in as the requested position (or -1) and comes back as the offset actually
    // sampled; sum and size start at -1 so that a failure shows.
    int offset = requested, sum = -1, size = -1;
    EXPECT_EQ(ChecksumSampleGet(In(name).c_str(), &offset, &sum, &size), 0) << name;
    // The position field is size plus the returned offset. A 10-byte file asked at 15 is sampled
    // at 5 and written as 15, so handing 15 back samples the same bytes.
    return r.out.substr(0, r.out.size() - 1) + " " + std::to_string(size + offset) + " " + std::to_string(sum) +
           "\n";
}

// A sparse file of `bytes`.
void SparseFile(const std::string &path, off_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate grows the empty file to its full length without writing data, so reads of it
    // return zeroes.
    ASSERT_EQ(ftruncate(fd, bytes), 0);
    close(fd);
}

// Every verifier test rewrites this one list, replacing whatever the previous case left.
void WriteList(const std::string &text) { WriteFile(In("checksum.zorv"), text); }

// strict 1 demands the #Zorvcksum trailer; 0 checks a trailer only when one is there, as
// StrictModeChecksEveryTotal shows.
int Verify(int strict) { return ChecksumDirVerifyEx(kDir, strict); }

// "/usr/bin/cksum" replaced by a shell script.
void ReplaceCksum(const std::string &script) { WriteFile(kCksum, "#!/bin/sh\n" + script + "\n", 0755); }

}  // namespace

// ---------------------------------------------------------------------------
// The sampler

TEST(ChecksumSample, PullBackKeepsFourBytesInsideTheFile) {
    struct Case {
        size_t size;
        int position;       // size + requested offset
        int offset;         // used; -1: VLIBC_ERR_OUT_OF_RANGE
    } cases[] = {
        {10, 16, 6}, {10, 17, 3}, {10, 18, 4}, {10, 19, 5},  // the last four bytes
        {10, 20, 6},                                          // one past the end
        {10, 10, 0}, {10, 9, -1},
        {5, 7, 1}, {4, 4, 0}, {4, 5, 0}, {4, 7, 0},
        {3, 3, 0}, {3, 4, 0}, {3, 5, 0},                      // the whole small file
        {1, 1, 0},
    };
    // Size 10 at position 17 asks for offset 7, whose four bytes would pass the end, and is
    // expected at 3; positions 18 and 19 likewise come back at 4 and 5, while 16 and 20 give 6.
    // Position 9 means offset -1, which is out of range. Size 5 at 7 asks for 2 and is expected at
    // 1, the last four bytes. Files of four bytes or fewer are always sampled from 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, position " + std::to_string(c.position));
        std::string data = Distinct(c.size);
        WriteFile("/tmp/f", data);
        // The outputs start at -7 so that the failing case can prove they were left untouched.
        int offset = c.position, sum = -7, size = -7;
        int rc = ChecksumSampleGet("/tmp/f", &offset, &sum, &size);
        if (c.offset < 0) {
            EXPECT_EQ(rc, VLIBC_ERR_OUT_OF_RANGE);
            EXPECT_EQ(offset, c.position);  // outputs only on success
            EXPECT_EQ(sum, -7);
            EXPECT_EQ(size, -7);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, static_cast<int>(c.size));
        // substr stops at the end of the data, so for files of three bytes or fewer the expected
        // sum covers only the bytes there are.
        EXPECT_EQ(sum, SumOf(data.substr(c.offset, 4)));
    }
}

TEST(ChecksumSample, FarPastTheEndIsAShortRead) {
    WriteFile("/tmp/f", Distinct(10));
    // Position 60 on 10 bytes lies so far past the end that the call reports a read error rather
    // than out of range, and it leaves its outputs as they were.
    int offset = 60, sum = -7, size = -7;
    EXPECT_EQ(ChecksumSampleGet("/tmp/f", &offset, &sum, &size), VLIBC_ERR_READ);
    EXPECT_EQ(offset, 60);
    EXPECT_EQ(sum, -7);
}

TEST(ChecksumSample, FixedSamplesAndLinksAreNotRead) {
    MakeDirs("/tmp/k");
    WriteFile("/tmp/k/empty", "");
    ASSERT_EQ(mkfifo("/tmp/k/fifo", 0600), 0);
    ASSERT_EQ(mknod("/tmp/k/chr", S_IFCHR | 0600, makedev(1, 3)), 0);
    MakeBlockDevice("/tmp/k/blk", 1 << 20);
    ASSERT_EQ(symlink("twelve-chars", "/tmp/k/link"), 0);
    struct Case {
        std::string path;
        int requested, offset, sum, size;
    } cases[] = {
        {"/tmp/k/empty", 5, 0, 2767, 0},  {"/tmp/k/empty", -1, 0, 2767, 0},
        {"/tmp/k/fifo", 99, 51, 1824, 0}, {"/tmp/k/fifo", -1, 51, 1824, 0},
        {"/tmp/k/chr", 7, 130, 1814, 0},  {"/tmp/k/blk", 7, 117, 2552, 0},
        {"/tmp/k/link", 17, 5, 5, 12},    {"/tmp/k/link", 12, 0, 0, 12},
        {"/tmp/k/link", 40, 28, 28, 12},  // a link has no end to pull back from
    };
    // Empty files, FIFOs and devices get a fixed offset and sum whatever is requested, with size
    // 0, so none of them is read. A link's size is the length of its target, 12 here. Its offset
    // is the position minus 12, with no pull-back, and its sum equals the offset, so 40 gives 28.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " at " + std::to_string(c.requested));
        int offset = c.requested, sum = -1, size = -1;
        ASSERT_EQ(ChecksumSampleGet(c.path.c_str(), &offset, &sum, &size), 0);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(size, c.size);
    }
    int offset = 11, sum, size;
    // Position 11 on the 12-character link means offset -1, which is out of range.
    EXPECT_EQ(ChecksumSampleGet("/tmp/k/link", &offset, &sum, &size), VLIBC_ERR_OUT_OF_RANGE);
    offset = 0;
    // A missing path fails at stat; a null path or a null offset pointer is rejected as a bad
    // parameter.
    EXPECT_EQ(ChecksumSampleGet("/tmp/k/missing", &offset, &sum, &size), VLIBC_ERR_STAT);
    EXPECT_EQ(ChecksumSampleGet(nullptr, &offset, &sum, &size), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ChecksumSampleGet("/tmp/k/link", nullptr, &sum, &size), VLIBC_ERR_BAD_PARAMETER);
}

TEST(ChecksumSample, RandomOffsetsAreStableWhenHandedBack) {
    // Sizes 1 to 4 exercise the small-file rule, and 1000003 exercises a large file.
    for (size_t n : {1, 2, 3, 4, 5, 9, 4096, 1000003}) {
        SCOPED_TRACE(n);
        std::string data = Distinct(n);
        WriteFile("/tmp/f", data);
        for (int i = 0; i < 50; ++i) {
            int offset = -1, sum, size;
            ASSERT_EQ(ChecksumSampleGet("/tmp/f", &offset, &sum, &size), 0);
            ASSERT_EQ(size, static_cast<int>(n));
            // Files under four bytes are always sampled at 0; in larger files all four sampled
            // bytes lie inside the file.
            ASSERT_TRUE(n < 4 ? offset == 0 : offset + 3 < size) << offset;
            ASSERT_EQ(sum, SumOf(data.substr(offset, 4)));
            // Handing back size plus offset must reproduce the same offset and sum, which is what
            // lets a verifier resample the position a line stores.
            int again = size + offset, sum2, size2;
            ASSERT_EQ(ChecksumSampleGet("/tmp/f", &again, &sum2, &size2), 0);
            ASSERT_EQ(again, offset);
            ASSERT_EQ(sum2, sum);
        }
    }
}

TEST(ChecksumSample, FilesOf2GiBAreOutOfRange) {
    // 2^31 and 2^32+5 bytes do not fit an int size; 2^32+5 also shows that its low 32 bits, 5, are
    // not used instead.
    for (off_t bytes : {off_t{1} << 31, (off_t{1} << 32) + 5}) {
        SparseFile("/tmp/huge", bytes);
        int offset = 2, sum = -7, size = -7;
        EXPECT_EQ(ChecksumSampleGet("/tmp/huge", &offset, &sum, &size), VLIBC_ERR_OUT_OF_RANGE);
        offset = -1;
        EXPECT_EQ(ChecksumSampleGet("/tmp/huge", &offset, &sum, &size), VLIBC_ERR_OUT_OF_RANGE);
        EXPECT_EQ(size, -7);
    }
    SparseFile("/tmp/huge", (off_t{1} << 31) - 1);
    int offset = -1, sum, size;
    ASSERT_EQ(ChecksumSampleGet("/tmp/huge", &offset, &sum, &size), 0);
    // 2^31-1 is the largest size accepted; the sparse file reads as zeroes, so the sum is 0.
    EXPECT_EQ(size, INT32_MAX);
    EXPECT_EQ(sum, 0);
}

// ---------------------------------------------------------------------------
// The reference comparison

TEST(ChecksumTmpCompare, FirstTwoFieldsOfTheFirstLine) {
    struct Case {
        std::string reference, crc, size;
        int result;
    } cases[] = {
        {"123 45 /tmp/patch/a\n", "123", "45", 0},
        {"\t 123\t45\n", "123", "45", 0},
        {"123 45\nsecond line\n", "123", "45", 0},
        {"123 45", "123", "45", 0},               // no line feed
        {"123 45 /tmp/patch/a\n", "124", "45", VLIBC_ERR_CHECKSUM},
        {"123 45 /tmp/patch/a\n", "123", "46", VLIBC_ERR_CHECKSUM},
        {"123 45 /tmp/patch/a\n", "12", "45", VLIBC_ERR_CHECKSUM},
        {"123 045\n", "123", "45", VLIBC_ERR_CHECKSUM},  // as text, not as numbers
        {"123\n", "123", "", VLIBC_ERR_CHECKSUM},
        {"123 \n45\n", "123", "45", VLIBC_ERR_CHECKSUM},
        {"\n123 45\n", "123", "45", VLIBC_ERR_CHECKSUM},
        {"", "", "", VLIBC_ERR_CHECKSUM},
        {std::string("\0 123 45\n", 9), "123", "45", VLIBC_ERR_CHECKSUM},
        // Fields are cut at 15 characters; the rest is the next field.
        {"12345678901234567890 7\n", "123456789012345", "67890", 0},
    };
    // Only the first line of the reference file counts. Leading blanks and tabs are skipped,
    // fields end at a blank, tab or line feed, and a line feed before the second field fails.
    // Fields compare as strings, so "045" is not "45". The 20-digit field is cut at 15 characters,
    // and the remaining "67890" is taken as the size.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reference);
        WriteFile(kReference, c.reference);
        EXPECT_EQ(ChecksumTmpCompare(c.crc.c_str(), c.size.c_str()), c.result);
    }
}

TEST(ChecksumTmpCompare, MissingOrNotAFile) {
    // With no reference file at all, the open fails.
    EXPECT_EQ(ChecksumTmpCompare("0", "0"), VLIBC_ERR_OPEN);
    ASSERT_EQ(mkfifo(kReference, 0600), 0);  // not waited on
    EXPECT_EQ(ChecksumTmpCompare("0", "0"), VLIBC_ERR_OPEN);
    unlink(kReference);
    WriteFile("/tmp/elsewhere", "0 0\n");
    ASSERT_EQ(symlink("/tmp/elsewhere", kReference), 0);
    // Even a link to a regular file whose content "0 0" would match is refused, so the reference
    // is not read through a symbolic link.
    EXPECT_EQ(ChecksumTmpCompare("0", "0"), VLIBC_ERR_OPEN);
    EXPECT_EQ(ChecksumTmpCompare(nullptr, "0"), VLIBC_ERR_BAD_PARAMETER);
}

// ---------------------------------------------------------------------------
// The verifier

namespace {

// One file of each kind in kDir, with the line that describes it.
struct Kind {
    std::string name;
    Line line;
    std::string reference;   // what "/tmp/cksum.tmp" holds after it was verified
    // Says whether a changed position field must make verification fail; for kinds with fixed
    // samples the position is not compared.
    bool positionCompared;
};

std::vector<Kind> MakeKinds() {
    // Creates six kinds in kDir. The regular file is 1000 Distinct bytes at position 1005, offset
    // 5. The empty file, the FIFO and the devices use the sampler test's fixed offsets and sums
    // with size 0. The link's 12-character target "../somewhere" gives position 17, offset 5 and
    // sum 5. Only the regular and empty entries expect a reference that carries the path after CRC
    // and size.
    MakeDirs(kDir);
    std::vector<Kind> kinds;
    WriteFile(In("regular"), Distinct(1000));
    std::string crcSize = CrcAndSize(In("regular"));
    std::string crc = crcSize.substr(0, crcSize.find(' '));
    kinds.push_back({"regular", {crc, "1000", "regular", "1005", std::to_string(SumOf(Distinct(1000).substr(5, 4)))},
                     crcSize + " " + In("regular") + "\n", true});
    WriteFile(In("empty"), "");
    kinds.push_back({"empty", {"0", "0", "empty", "0", "2767"}, "0 0 " + In("empty") + "\n", false});
    EXPECT_EQ(symlink("../somewhere", In("link").c_str()), 0);
    kinds.push_back({"link", {"0", "12", "link", "17", "5"}, "0 12\n", true});
    EXPECT_EQ(mkfifo(In("fifo").c_str(), 0600), 0);
    kinds.push_back({"FIFO", {"0", "0", "fifo", "51", "1824"}, "0 0\n", false});
    EXPECT_EQ(mknod(In("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    kinds.push_back({"character device", {"0", "0", "chr", "130", "1814"}, "0 0\n", false});
    MakeBlockDevice(In("blk"), 1 << 20);
    kinds.push_back({"block device", {"0", "0", "blk", "117", "2552"}, "0 0\n", false});
    return kinds;
}

// Adds one to a numeric field, making it wrong while keeping it a number; stoll keeps 64-bit
// values intact.
std::string Plus1(const std::string &number) { return std::to_string(std::stoll(number) + 1); }

}  // namespace

TEST(ChecksumVerify, EveryKindOfFileVerifiesAndEachWrongFieldFails) {
    for (const Kind &k : MakeKinds()) {
        SCOPED_TRACE(k.name);
        WriteList(k.line.Text());
        // The lenient verification must pass, and the reference it leaves is compared in full.
        EXPECT_EQ(ChecksumDirVerify(kDir), 0);
        EXPECT_EQ(ReadFile(kReference), k.reference);
        // The same line with its trailer, in the strict mode.
        const Line &l = k.line;
        // The trailer totals equal the single line's size, position and sum.
        WriteList(l.Text() + "#Zorvcksum " + l.size + " " + l.position + " " + l.sum + "\n");
        EXPECT_EQ(Verify(1), 0);

        struct Wrong {
            const char *field;
            Line line;
            int result;
        } wrongs[] = {
            {"crc", {l.crc == "1" ? "2" : "1", l.size, l.path, l.position, l.sum}, VLIBC_ERR_CHECKSUM},
            {"size", {l.crc, Plus1(l.size), l.path, l.position, l.sum}, VLIBC_ERR_CHECKSUM},
            {"path", {l.crc, l.size, "missing", l.position, l.sum}, VLIBC_ERR_STAT},
            // Devices, FIFOs and empty files have no position to compare.
            {"position", {l.crc, l.size, l.path, Plus1(l.position), l.sum}, k.positionCompared ? VLIBC_ERR_CHECKSUM : 0},
            {"sum", {l.crc, l.size, l.path, l.position, Plus1(l.sum)}, VLIBC_ERR_CHECKSUM},
        };
        for (const auto &w : wrongs) {
            SCOPED_TRACE(w.field);
            WriteList(w.line.Text());
            EXPECT_EQ(ChecksumDirVerify(kDir), w.result);
        }
    }
}

TEST(ChecksumVerify, WrittenLinesVerifyAtRandomOffsets) {
    MakeDirs(kDir);
    // A fixed seed makes the file contents, and so the CRCs, the same on every run; the sample
    // offsets are still the sampler's own choice.
    std::mt19937 rng(9);
    std::string list;
    long sizes = 0, positions = 0, sums = 0;
    for (size_t n : {1, 2, 3, 4, 5, 7, 64, 4096, 65537, 3000001}) {
        std::string name = "file" + std::to_string(n), data(n, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        WriteFile(In(name), data);
        // Four lines per file, each with a pseudo-random sample, show that repeated paths are
        // accepted and each one is checked.
        for (int i = 0; i < 4; ++i) {
            std::string line = WriterLine(name);
            list += line;
            // The totals a trailer carries: fields 2, 4 and 5.
            std::istringstream fields(line);
            std::string crc, size, path, position, sum;
            fields >> crc >> size >> path >> position >> sum;
            sizes += std::stol(size);
            positions += std::stol(position);
            sums += std::stol(sum);
        }
    }
    WriteList(list);
    EXPECT_EQ(ChecksumDirVerify(kDir), 0);
    // A blank between "#" and "Zorvcksum" is allowed.
    WriteList(list + "# Zorvcksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
              std::to_string(sums) + "\n");
    EXPECT_EQ(Verify(1), 0);
    // The lenient mode also accepts the list when a correct trailer is present.
    EXPECT_EQ(Verify(0), 0);
    // One changed byte in the largest file.
    std::string data = ReadFile(In("file3000001"));
    // Flipping one bit keeps the size at 3000001 but changes the content, and the lenient mode
    // must catch it.
    data[1234567] ^= 1;
    WriteFile(In("file3000001"), data);
    EXPECT_EQ(Verify(0), VLIBC_ERR_CHECKSUM);
}

TEST(ChecksumVerify, StructureOfTheFile) {
    MakeDirs(kDir);
    WriteFile(In("a"), "0123456789");
    // "0123456789" asked at position 15 is sampled at offset 5, "5678", whose sum is 53+54+55+56 =
    // 218.
    std::string a = WriterLine("a", 15);
    std::string a0 = a.substr(0, a.size() - 1);  // without its line feed
    WriteFile(In("b"), "abc");
    // "abc" asked at 3 is sampled at offset 0, the whole file.
    std::string b = WriterLine("b", 3);
    // Totals for line a alone: size 10, position 15, sum 218.
    std::string trailerA = "#Zorvcksum 10 15 " + std::to_string(SumOf("5678")) + "\n";
    struct Case {
        const char *what;
        std::string text;
        int lenient, strict;
    } cases[] = {
        {"empty file", "", VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"one line", a, 0, VLIBC_ERR_CHECKSUM},
        {"one line without a line feed", a0, 0, VLIBC_ERR_CHECKSUM},
        {"last line without a line feed", a + b.substr(0, b.size() - 1), 0, VLIBC_ERR_CHECKSUM},
        {"trailer first", "#Zorvcksum 0 0 0\n", VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"trailer after one line", a + trailerA, 0, 0},
        {"trailer without a line feed", a + trailerA.substr(0, trailerA.size() - 1), 0, 0},
        {"junk after the trailer", a + trailerA + "junk\n\n#\n", 0, 0},
        {"blanks in the trailer", a + "# \tZorvcksum\t10  15 " + std::to_string(SumOf("5678")) + " more\n", 0, 0},
        {"wrong keyword", a + "#Zorvsum 10 15 26\n", VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"keyword with more", a + "#Zorvcksum2 10 15 26\n", VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"comment line", a + "# a comment\n" + b, VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"four fields", "0 10 a 15\n", VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"four fields after a line", a + "0 3 b 3\n", VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"six fields", a0 + " sixth\n", 0, VLIBC_ERR_CHECKSUM},
        {"leading blanks", " \t" + a, 0, VLIBC_ERR_CHECKSUM},
        {"blank line", a + "\n" + b, VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"blank line first", "\n" + a, VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"line of blanks", a + "  \t\n", VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"line starting with NUL", a + std::string("\0 x\n", 4), VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        // The first failure ends it: the missing file after it is not examined.
        {"first failure ends it", "1 10 a 15 26\n0 0 missing 0 0\n", VLIBC_ERR_CHECKSUM, VLIBC_ERR_CHECKSUM},
        {"failure after a verified line", a + "0 0 missing 0 0\n", VLIBC_ERR_STAT, VLIBC_ERR_STAT},
    };
    // The lenient mode accepts lines without a trailer. It fails on an empty list, on blank,
    // blank-only or comment lines, on a trailer with nothing before it, on a wrong or lengthened
    // keyword and on fewer than five fields, while extra fields and leading blanks pass. The
    // strict mode fails every case without a valid trailer. Anything after a valid trailer is
    // ignored, and the first failing line's error is the result.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteList(c.text);
        EXPECT_EQ(Verify(0), c.lenient);
        EXPECT_EQ(Verify(1), c.strict);
    }
}

TEST(ChecksumVerify, OverLongFirstFieldIsCutIntoCrcAndSize) {
    MakeDirs(kDir);
    WriteFile(In("a"), "0123456789");
    int sum = SumOf("5678");
    // A cksum whose CRC takes all 15 characters and whose size text is "00010".
    ReplaceCksum("echo \"123456789012345 00010 $3\"");
    // The first field is 20 characters: its first 15 become the CRC and the remaining "00010" the
    // size, matching what the script prints.
    WriteList("12345678901234500010 a 15 " + std::to_string(sum) + "\n");
    EXPECT_EQ(Verify(0), 0);
    // The reference holds cksum's line for the full path, the directory joined with the base name.
    EXPECT_EQ(ReadFile(kReference), "123456789012345 00010 /tmp/patch/a\n");
    // The size field is compared with cksum's as text: "00010" is not "10".
    ReplaceCksum("echo \"123456789012345 10 $3\"");
    EXPECT_EQ(Verify(0), VLIBC_ERR_CHECKSUM);
}

TEST(ChecksumVerify, StrictModeChecksEveryTotal) {
    MakeDirs(kDir);
    WriteFile(In("a"), "0123456789");
    WriteFile(In("b"), Distinct(300));
    // a at 12 is sampled at offset 2, "2345"; b (300 bytes) at 400 is sampled at offset 100, which
    // fits, so there is no pull-back. Totals: sizes 10+300 = 310 and positions 12+400 = 412.
    std::string lines = WriterLine("a", 12) + WriterLine("b", 400);
    int sums = SumOf("2345") + SumOf(Distinct(300).substr(100, 4));
    auto trailer = [](long sizes, long positions, long sums) {
        return "#Zorvcksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " + std::to_string(sums) +
               "\n";
    };
    struct Case {
        const char *what;
        std::string trailer;
        int result;
    } cases[] = {
        {"correct", trailer(310, 412, sums), 0},
        {"sizes", trailer(311, 412, sums), VLIBC_ERR_CHECKSUM},
        {"positions", trailer(310, 413, sums), VLIBC_ERR_CHECKSUM},
        {"sums", trailer(310, 412, sums - 1), VLIBC_ERR_CHECKSUM},
        {"order", trailer(412, 310, sums), VLIBC_ERR_CHECKSUM},
        {"first line's totals", trailer(10, 12, SumOf("2345")), VLIBC_ERR_CHECKSUM},
        {"a total missing", "#Zorvcksum 310 412\n", VLIBC_ERR_CHECKSUM},
        {"no totals", "#Zorvcksum\n", VLIBC_ERR_CHECKSUM},
        {"total past 32 bits", trailer(310 + (1L << 32), 412, sums), VLIBC_ERR_CHECKSUM},
    };
    // The totals must match all three sums over every line, in their order. A missing total fails,
    // and so does a total past 32 bits: 310+2^32 is not taken as 310.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteList(lines + c.trailer);
        EXPECT_EQ(Verify(1), c.result);
        // A trailer that is there must be right in the lenient mode too.
        EXPECT_EQ(Verify(0), c.result);
    }
}

TEST(ChecksumVerify, CksumFailing) {
    MakeDirs(kDir);
    WriteFile(In("a"), "0123456789");
    std::string a = WriterLine("a", 15);
    MakeDirs(In("sub"));
    struct stat st;
    // The line uses the directory's own lstat size, so the size field matches and the SYSTEM error
    // comes from cksum failing.
    ASSERT_EQ(lstat(In("sub").c_str(), &st), 0);
    // A directory is read by cksum, which cannot.
    WriteList("0 " + std::to_string(st.st_size) + " sub 0 0\n");
    EXPECT_EQ(Verify(0), VLIBC_ERR_SYSTEM);

    struct Case {
        const char *what;
        std::string script;  // empty: no cksum at all
        int result;
    } cases[] = {
        {"right output, failed exit", "/bin/echo \"$(cat /tmp/good)\"; exit 1", VLIBC_ERR_SYSTEM},
        {"killed", "kill -9 $$", VLIBC_ERR_SYSTEM},
        {"nothing printed", "exit 0", VLIBC_ERR_CHECKSUM},
        {"another CRC", "echo \"1 10 $3\"", VLIBC_ERR_CHECKSUM},
        {"not there", "", VLIBC_ERR_SYSTEM},
    };
    // cksum's real output for the full path, saved without its line feed for the first script to
    // echo back; /bin/echo adds the line feed again.
    RunResult good = RunProgram({kCksum, "-o", "3", In("a")});
    WriteFile("/tmp/good", good.out.substr(0, good.out.size() - 1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The last case deletes cksum outright, and each earlier case overwrites it with a new
        // script.
        if (c.script.empty())
            unlink(kCksum);
        else
            ReplaceCksum(c.script);
        WriteList(a);
        EXPECT_EQ(Verify(0), c.result);
    }
}

TEST(ChecksumVerify, ReferenceFileIsCreatedAfreshWhateverWasPlanted) {
    MakeDirs(kDir);
    WriteFile(In("a"), "0123456789");
    WriteList(WriterLine("a", 15));
    // The reference must hold exactly cksum's line for the full path.
    std::string expected = CrcAndSize(In("a")) + " " + In("a") + "\n";
    // Whatever was planted before, the reference must afterwards be a regular file with mode 0600,
    // owned by uid 0, with one link and the expected content.
    auto check = [&](const char *what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(ChecksumDirVerify(kDir), 0);
        struct stat st;
        ASSERT_EQ(lstat(kReference, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadFile(kReference), expected);
    };
    WriteFile("/tmp/victim", "precious\n", 0644);
    // A symbolic link is not followed.
    ASSERT_EQ(symlink("/tmp/victim", kReference), 0);
    check("symbolic link");
    EXPECT_EQ(ReadFile("/tmp/victim"), "precious\n");
    // A hard link to another file is not written through.
    unlink(kReference);
    // A hard link shares the victim's inode; one link and the unchanged victim show the path was
    // replaced rather than written through.
    ASSERT_EQ(link("/tmp/victim", kReference), 0);
    check("hard link");
    EXPECT_EQ(ReadFile("/tmp/victim"), "precious\n");
    // Somebody else's file, writable by all, is replaced.
    unlink(kReference);
    WriteFile(kReference, "0 0\n", 0666);
    // Owner and mode are set after writing so the planted file belongs to uid 1000 with mode 0666.
    ASSERT_EQ(chown(kReference, 1000, 1000), 0);
    ASSERT_EQ(chmod(kReference, 0666), 0);
    check("planted file");
    // A link to a FIFO is not waited on.
    unlink(kReference);
    ASSERT_EQ(mkfifo("/tmp/fifo", 0666), 0);
    // Verification must finish and leave a regular file even though the path leads to a FIFO that
    // has no writer.
    ASSERT_EQ(symlink("/tmp/fifo", kReference), 0);
    check("link to a FIFO");
    // What cannot be removed fails the verification.
    unlink(kReference);
    // A non-empty directory at the reference path, which unlink cannot remove.
    MakeDirs(std::string(kReference) + "/inside");
    EXPECT_EQ(ChecksumDirVerify(kDir), VLIBC_ERR_SYSTEM);
}

TEST(ChecksumVerify, ArgumentsAndMissingFiles) {
    // Null and empty directories are rejected by both entry points.
    EXPECT_EQ(ChecksumDirVerify(nullptr), VLIBC_ERR_EMPTY_ARGUMENT);
    EXPECT_EQ(ChecksumDirVerify(""), VLIBC_ERR_EMPTY_ARGUMENT);
    EXPECT_EQ(ChecksumDirVerifyEx(nullptr, 0), VLIBC_ERR_EMPTY_ARGUMENT);
    EXPECT_EQ(ChecksumDirVerify("/tmp/nowhere"), VLIBC_ERR_OPEN);
    MakeDirs(kDir);
    // The directory exists but holds no checksum.zorv.
    EXPECT_EQ(ChecksumDirVerify(kDir), VLIBC_ERR_OPEN);
    // A relative directory is taken from the current one.
    WriteFile(In("a"), "0123456789");
    WriteList(WriterLine("a", 15));
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_EQ(ChecksumDirVerify("patch"), 0);
    // The reference keeps the path as it was built from the relative directory, "patch/a".
    EXPECT_EQ(ReadFile(kReference), CrcAndSize(In("a")) + " patch/a\n");
}

// ---------------------------------------------------------------------------
// Limits of the format

TEST(ChecksumVerify, PathsThatDoNotFitFailInsteadOfNamingAnotherFile) {
    // A directory whose "<dir>/<name>" needs more than 255 characters, where
    // the first 255 characters name a file that a cut path would check.
    std::string dir = "/tmp/" + std::string(120, 'd') + "/" + std::string(110, 'e');  // 236 characters
    MakeDirs(dir);
    std::string name(30, 'n');
    // dir is 5+120+1+110 = 236 characters, so cut has 255-236-1 = 18 characters and "<dir>/<cut>"
    // is exactly 255.
    std::string cut = name.substr(0, 255 - dir.size() - 1);
    WriteFile(dir + "/" + cut, "0123456789");
    std::string crcSize = CrcAndSize(cut, dir);
    int sum = SumOf("5678");
    WriteFile(dir + "/checksum.zorv", crcSize + " " + cut + " 15 " + std::to_string(sum) + "\n");
    // The 18-character name verifies, which shows the file and its line are right.
    ASSERT_EQ(ChecksumDirVerify(dir.c_str()), 0);
    WriteFile(dir + "/checksum.zorv", crcSize + " " + name + " 15 " + std::to_string(sum) + "\n");
    // With the full 30-character name, "<dir>/<name>" needs 267 characters; verification must fail
    // at stat rather than check the 255-character prefix, which names the cut file.
    EXPECT_EQ(ChecksumDirVerify(dir.c_str()), VLIBC_ERR_STAT);

    // The same for the checksum file's own path: "<dir>/checksum.zo" is what
    // a cut path would open.
    std::string longDir = "/tmp/" + std::string(120, 'd') + "/" + std::string(117, 'f');  // 243 characters
    MakeDirs(longDir);
    WriteFile(longDir + "/a", "0123456789");
    crcSize = CrcAndSize("a", longDir);
    // longDir is 243 characters and "/checksum.zorv" adds 14, making 257. The first 255 characters
    // end in "checksum.zo", which holds a valid list, so only an open failure shows that the path
    // was not cut.
    WriteFile(longDir + "/checksum.zo", crcSize + " a 15 " + std::to_string(sum) + "\n");
    WriteFile(longDir + "/checksum.zorv", crcSize + " a 15 " + std::to_string(sum) + "\n");
    EXPECT_EQ(ChecksumDirVerify(longDir.c_str()), VLIBC_ERR_OPEN);
}

TEST(ChecksumVerify, LineLongerThanTheBufferIsNotTheLastLine) {
    MakeDirs(kDir);
    WriteFile(In("a"), "0123456789");
    std::string a = WriterLine("a", 15);
    std::string a0 = a.substr(0, a.size() - 1);
    // Blanks after the fifth field up to 511 characters, then more on the same line.
    std::string padded = a0 + std::string(511 - a0.size(), ' ');
    struct Case {
        const char *what;
        std::string text;
        int lenient;
    } cases[] = {
        {"rest is junk", padded + "junk\n", VLIBC_ERR_CHECKSUM},
        {"rest is junk, no line feed", padded + "junk", VLIBC_ERR_CHECKSUM},
        {"rest is a line feed", padded + "\n", VLIBC_ERR_CHECKSUM},  // an empty line
        {"rest is a file line", padded + a, 0},
        {"exactly 511 characters at the end", padded, 0},
        {"510 characters and a line feed", a0 + std::string(510 - a0.size(), ' ') + "\n", 0},
    };
    // The padded line is 511 characters without a line feed, and what follows is read as the start
    // of another line. Junk or an empty line then fails, a full second line passes, and ending
    // exactly at 511 or with a line feed after 510 characters passes. The strict mode fails every
    // case because none has a trailer.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteList(c.text);
        EXPECT_EQ(Verify(0), c.lenient);
        EXPECT_EQ(Verify(1), VLIBC_ERR_CHECKSUM);
    }
}

TEST(ChecksumVerify, NumbersPast32BitsAreOutOfRange) {
    MakeDirs(kDir);
    ASSERT_EQ(symlink("twelve-chars", In("link").c_str()), 0);
    WriteFile(In("a"), "0123456789");
    std::string a = WriterLine("a", 15);
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"size", "0 2147483658 a 2147483663 26\n"},
        {"position", "0 10 a 2147483648 26\n"},
        {"negative position", "0 10 a -2147483649 26\n"},
        {"sum", a.substr(0, a.rfind(' ')) + " 4294967322\n"},
        // A link's sample is its offset: two lines whose positions add past 2^31.
        {"total of positions", a + "0 12 link 2000000000 1999999988\n0 12 link 2000000000 1999999988\n"},
    };
    // Size 2147483658 is 2^31+10 and position 2147483648 is 2^31, both past int; -2147483649 is
    // one below the smallest int; 4294967322 is 2^32+26, which wrapped would read 26. Each link
    // line's position 2000000000 minus size 12 gives offset and sum 1999999988, so two such lines
    // push the position total to 15+2*2000000000 = 4000000015, past 2^31-1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteList(c.text);
        EXPECT_EQ(Verify(0), VLIBC_ERR_OUT_OF_RANGE);
    }
    // One such line alone is fine.
    WriteList(a + "0 12 link 2000000000 1999999988\n");
    EXPECT_EQ(Verify(0), 0);
}

TEST(ChecksumVerify, FileOf2GiBIsOutOfRangeBeforeItIsRead) {
    MakeDirs(kDir);
    // 2^31+10 bytes, sparse, so the test writes no data.
    SparseFile(In("huge"), (off_t{1} << 31) + 10);
    // Its real CRC and size, as a wider format would carry them.
    WriteList("0 2147483658 huge 2147483663 0\n");
    // The line's 2^31+10 numbers are rejected as out of range.
    EXPECT_EQ(Verify(0), VLIBC_ERR_OUT_OF_RANGE);
    // What a 32-bit field wraps to: no cksum child may spend its time on it.
    ReplaceCksum("touch /tmp/cksum-ran; exit 1");
    WriteList("0 10 huge 15 0\n");
    // The file's own size must be rejected before cksum starts, which the absent marker file
    // shows.
    EXPECT_EQ(Verify(0), VLIBC_ERR_OUT_OF_RANGE);
    EXPECT_FALSE(Exists("/tmp/cksum-ran"));
}

TEST(ChecksumVerify, ReadErrorOfTheChecksumFileIsAFailure) {
    // The checksum file is a flash partition full of correct lines whose
    // second read fails: the line that the first read cut is never complete.
    MakeDirs(kDir);
    WriteFile(In("a"), "0123456789");
    std::string a = WriterLine("a", 15);
    // Each line is padded to 510 characters plus a line feed, and lines are added while the text
    // still fits 0x40000 bytes.
    std::string line = a.substr(0, a.size() - 1) + std::string(510 - (a.size() - 1), ' ') + "\n";
    std::string text;
    while (text.size() + line.size() <= 0x40000) text += line;
    FlashLayout layout = FlashLayout::Appliance();
    layout.Part("RedBoot")->image = text;
    StartFlash(layout);
    // checksum.zorv is a link to the first flash partition, so the verifier reads the image
    // through it.
    ASSERT_EQ(symlink("/dev/mtd0", In("checksum.zorv").c_str()), 0);
    SetFlashFault(FlashFault::Errno("read", 2, EIO));
    // The verifier must report the read error, not a checksum mismatch for the cut line.
    EXPECT_EQ(Verify(0), VLIBC_ERR_READ);
    ASSERT_FALSE(FlashJournal("read").empty());
    // The journal's last read shows that the failure the verifier met was the injected EIO.
    EXPECT_EQ(FlashJournal("read").back().result, -EIO);
}
