// "checksum.zorv" verification on arbitrary lines and directories. The
// harness lays out a directory of its own (regular and empty files, links,
// a FIFO, devices, a subdirectory) and a checksum file that is either the
// input's bytes or correct lines for the files (made as a writer makes them:
// the appliance's cksum and the sampler) followed by the input's bytes, with
// or without a correct trailer; it also writes the reference file
// "/tmp/cksum.tmp" of the sandbox with arbitrary bytes. The sampler and the
// reference comparison are compared with models of their rules; the
// verifier must accept the correct lines and never crash, hang or leak on
// anything else.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zorv.h"

namespace {

std::string gBase, gDir;

enum Kind { kRegular, kEmpty, kLink, kFifo, kChar, kBlock, kDirectory, kKinds };

struct File {
    std::string name;
    Kind kind;
    std::string content;  // data, or the link's target
};

const char *const kNames[] = {"a", "b", "sub/c", "link", "fifo", "null", "empty", "dir", "x.y"};

void Make(const File &f) {
    std::string path = gDir + "/" + f.name;
    appliance::MakeDirs(path.substr(0, path.rfind('/')));
    switch (f.kind) {
        case kRegular: case kEmpty: fuzz::WriteBytes(path, f.content); break;
        case kLink: FUZZ_CHECK(symlink(f.content.c_str(), path.c_str()) == 0); break;
        case kFifo: FUZZ_CHECK(mkfifo(path.c_str(), 0644) == 0); break;
        case kChar: FUZZ_CHECK(mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0); break;
        case kBlock: FUZZ_CHECK(mknod(path.c_str(), S_IFBLK | 0644, makedev(7, 0)) == 0); break;
        default: appliance::MakeDirs(path); break;
    }
}

struct Sample {
    int rc, offset, sum, size;
};

// The sampler's rules for a requested position of 0 or more.
Sample ModelSample(const File &f, int position) {
    switch (f.kind) {
        case kFifo: return {0, 51, 1824, 0};
        case kChar: return {0, 130, 1814, 0};
        case kBlock: return {0, 117, 2552, 0};
        default: break;
    }
    int size = static_cast<int>(f.content.size());
    if (size == 0) return {0, 0, 2767, 0};
    int offset = position - size;
    if (offset < 0) return {VLIBC_ERR_OUT_OF_RANGE, 0, 0, 0};
    if (f.kind == kLink) return {0, offset, offset, size};
    if (offset + 3 >= size) offset = offset <= 3 ? (size >= 4 ? size - 4 : 0) : offset - 4;
    // The pull-back moves a position far past the end by four bytes only.
    if (offset + std::min(size, 4) > size) return {VLIBC_ERR_READ, 0, 0, 0};
    int sum = 0;
    for (int i = offset; i < offset + 4 && i < size; ++i) sum += static_cast<unsigned char>(f.content[i]);
    return {0, offset, sum, size};
}

void CheckSample(const File &f, int position) {
    if (f.kind == kDirectory) return;
    std::string path = gDir + "/" + f.name;
    int offset = position, sum = -1, size = -1;
    int rc = ChecksumSampleGet(path.c_str(), &offset, &sum, &size);
    Sample want = ModelSample(f, position);
    FUZZ_CHECK(rc == want.rc);
    if (rc != 0) {
        FUZZ_CHECK(offset == position && sum == -1 && size == -1);
        return;
    }
    FUZZ_CHECK(offset == want.offset && sum == want.sum && size == want.size);
    // A writer's stored position samples the same bytes again.
    if (size > 0) {
        int again = size + offset, sum2 = -1, size2 = -1;
        FUZZ_CHECK(ChecksumSampleGet(path.c_str(), &again, &sum2, &size2) == 0);
        FUZZ_CHECK(again == offset && sum2 == sum && size2 == size);
    }
}

// The line a writer makes for the file; false for what no line can describe.
bool WriterLine(const File &f, int extra, std::string *line, long *size, long *position, long *sum) {
    if (f.kind == kDirectory) return false;
    std::string path = gDir + "/" + f.name;
    std::string crcSize;
    if (f.kind == kRegular || f.kind == kEmpty) {
        FILE *fp = VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", path.c_str(), nullptr);
        FUZZ_CHECK(fp != nullptr);
        char crc[64] = {}, bytes[64] = {};
        FUZZ_CHECK(fscanf(fp, "%63s %63s", crc, bytes) == 2);
        FUZZ_CHECK(VLIBCProcPclose(fp) == 0);
        crcSize = std::string(crc) + " " + bytes;
    } else {
        crcSize = "0 " + std::to_string(f.kind == kLink ? f.content.size() : 0);
    }
    int offset = static_cast<int>(f.content.size()) + extra, s, n;
    if (f.kind != kRegular && f.kind != kLink) offset = 0;
    if (ChecksumSampleGet(path.c_str(), &offset, &s, &n) != 0) return false;
    *size = n;
    *position = n + offset;
    *sum = s;
    *line = crcSize + " " + f.name + " " + std::to_string(*position) + " " + std::to_string(s) + "\n";
    return true;
}

// The first line of the reference file (511 characters at most), its first
// two blank-separated fields of at most 15 characters each.
int ModelCompare(const std::string &reference, const std::string &crc, const std::string &size) {
    std::string line = reference.substr(0, reference.find('\n') == std::string::npos ? reference.size()
                                                                                       : reference.find('\n') + 1);
    line = std::string(line.substr(0, 511).c_str());
    if (line.empty() || line[0] == '\n') return VLIBC_ERR_CHECKSUM;
    size_t p = 0;
    std::string fields[2];
    for (auto &field : fields) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        size_t start = p;
        while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != '\n' && p - start < 15) ++p;
        field = line.substr(start, p - start);
        if (field.empty()) return VLIBC_ERR_CHECKSUM;
    }
    return fields[0] == crc && fields[1] == size ? 0 : VLIBC_ERR_CHECKSUM;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::RequireSandbox();
    gBase = fuzz::WorkDir("checksum");
    gDir = gBase + "/d";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::RestartCallsAfterTimer();
    FuzzedDataProvider in(data, size);
    appliance::RemoveAll(gDir);
    appliance::MakeDirs(gDir);
    std::vector<File> files;
    int nFiles = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < nFiles; ++i) {
        File f{kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)],
               static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, kKinds - 1)), in.ConsumeRandomLengthString(64)};
        if (f.kind == kEmpty) f.content.clear();
        if (f.kind == kLink) f.content = f.content.c_str();
        if (f.kind == kLink && f.content.empty()) f.content = "target";
        bool taken = false;
        for (const auto &g : files) taken |= g.name == f.name || f.name.starts_with(g.name + "/") || g.name.starts_with(f.name + "/");
        if (taken) continue;
        Make(f);
        files.push_back(f);
    }
    int mode = in.ConsumeIntegralInRange<int>(0, 2);
    bool strict = in.ConsumeBool();
    std::vector<int> extras;
    for (size_t i = 0; i < files.size(); ++i) extras.push_back(in.ConsumeIntegralInRange<int>(0, 70));
    std::string crc = in.ConsumeRandomLengthString(20).c_str(), fieldSize = in.ConsumeRandomLengthString(20).c_str();
    std::string reference = in.ConsumeRandomLengthString(600);
    std::string tail = in.ConsumeRemainingBytesAsString();

    for (size_t i = 0; i < files.size(); ++i) CheckSample(files[i], static_cast<int>(files[i].content.size()) + extras[i]);

    // The reference comparison on arbitrary bytes.
    unlink("/tmp/cksum.tmp");
    FUZZ_CHECK(ChecksumTmpCompare(crc.c_str(), fieldSize.c_str()) == VLIBC_ERR_OPEN);
    fuzz::WriteBytes("/tmp/cksum.tmp", reference);
    if (!crc.empty() && !fieldSize.empty())
        FUZZ_CHECK(ChecksumTmpCompare(crc.c_str(), fieldSize.c_str()) == ModelCompare(reference, crc, fieldSize));

    std::string text;
    int lines = 0;
    long sizes = 0, positions = 0, sums = 0;
    if (mode > 0) {
        for (size_t i = 0; i < files.size(); ++i) {
            std::string line;
            long s, p, u;
            if (!WriterLine(files[i], extras[i], &line, &s, &p, &u)) continue;
            text += line;
            ++lines;
            sizes += s, positions += p, sums += u;
        }
        if (mode == 2)
            text += "# Zorvcksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
                    std::to_string(sums) + "\n";
    }
    bool known = mode > 0 && (mode == 2 || tail.empty());
    text += tail;
    fuzz::WriteBytes(gDir + "/checksum.zorv", text);
    int rc = ChecksumDirVerifyEx(gDir.c_str(), strict);
    if (known) FUZZ_CHECK(rc == (lines > 0 && (mode == 2 || !strict) ? 0 : VLIBC_ERR_CHECKSUM));
    static constexpr int kCodes[] = {0, VLIBC_ERR_OPEN, VLIBC_ERR_STAT, VLIBC_ERR_SYSTEM, VLIBC_ERR_WRITE,
                                     VLIBC_ERR_CHECKSUM, VLIBC_ERR_OUT_OF_RANGE, VLIBC_ERR_SEEK, VLIBC_ERR_READ};
    FUZZ_CHECK(std::find(std::begin(kCodes), std::end(kCodes), rc) != std::end(kCodes));
    if (!strict) FUZZ_CHECK(ChecksumDirVerify(gDir.c_str()) == rc);
    return 0;
}
