// cksum: prints "CRC BYTES PATH" for each file.
//
//   cksum [-o 3] [FILE]...
//
// Without options the CRC is the POSIX cksum CRC (polynomial 0x04C11DB7,
// most significant bit first, the byte count folded in, complemented), the
// one GNU cksum prints. "-o 3" is the CRC-32 of zlib and Ethernet (the same
// polynomial reflected, initial and final value 0xFFFFFFFF, length not folded
// in), with which the patches' "checksum.zorv" files are made.
//
// A file, a device included, is read to its end through one fixed buffer, so
// memory does not grow with the file. A file that cannot be read whole prints
// nothing on stdout: a message on stderr and a nonzero exit instead.
#include <fcntl.h>
#include <isa-l/crc.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr size_t kBufferBytes = 256 * 1024;

enum class Algorithm { kPosix, kZlib };

// Both CRCs come from ISA-L, which folds with carry-less multiplication where
// the processor has it: as fast as the machine's own cksum, and no
// hand-written table to get wrong.
class Crc {
public:
    explicit Crc(Algorithm a) : algorithm_(a) {}

    void Update(const unsigned char *data, size_t n) {
        if (algorithm_ == Algorithm::kZlib) {
            value_ = crc32_gzip_refl(value_, data, n);
        } else {
            // crc32_ieee complements on entry and exit; the POSIX register
            // starts at 0 and is complemented only at the very end.
            value_ = ~crc32_ieee(~value_, data, n);
        }
        bytes_ += n;
    }

    uint32_t Final() const {
        if (algorithm_ == Algorithm::kZlib) return value_;
        uint32_t reg = value_;
        // The length, least significant byte first, without its leading zero bytes.
        for (uint64_t len = bytes_; len != 0; len >>= 8) {
            unsigned char b = static_cast<unsigned char>(len & 0xFF);
            reg = ~crc32_ieee(~reg, &b, 1);
        }
        return ~reg;
    }

    uint64_t Bytes() const { return bytes_; }

private:
    Algorithm algorithm_;
    uint32_t value_ = 0;
    uint64_t bytes_ = 0;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd > 2) close(fd);
    }
};

// Reads `fd` to its end; false with errno on a read error.
bool Digest(int fd, unsigned char *buf, Crc &crc) {
    for (;;) {
        ssize_t n = read(fd, buf, kBufferBytes);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        crc.Update(buf, static_cast<size_t>(n));
    }
}

bool SumOne(const char *path, Algorithm algorithm, unsigned char *buf) {
    Fd file;
    bool isStdin = path == nullptr || std::string_view(path) == "-";
    file.fd = isStdin ? 0 : open(path, O_RDONLY | O_CLOEXEC);
    const char *name = isStdin ? "-" : path;
    if (file.fd < 0) {
        fprintf(stderr, "cksum: %s: %s\n", name, strerror(errno));
        return false;
    }
    Crc crc(algorithm);
    if (!Digest(file.fd, buf, crc)) {
        fprintf(stderr, "cksum: %s: %s\n", name, strerror(errno));
        return false;
    }
    if (path == nullptr)
        printf("%" PRIu32 " %" PRIu64 "\n", crc.Final(), crc.Bytes());
    else
        printf("%" PRIu32 " %" PRIu64 " %s\n", crc.Final(), crc.Bytes(), path);
    return true;
}

[[noreturn]] void Usage() {
    fprintf(stderr, "usage: cksum [-o 3] [FILE]...\n");
    exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    Algorithm algorithm = Algorithm::kPosix;
    int opt;
    while ((opt = getopt(argc, argv, "o:")) != -1) {
        if (opt != 'o') Usage();
        if (std::string_view(optarg) != "3") {
            fprintf(stderr, "cksum: unsupported algorithm: %s\n", optarg);
            return 1;
        }
        algorithm = Algorithm::kZlib;
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kBufferBytes]);
    bool ok = true;
    if (optind == argc) {
        ok = SumOne(nullptr, algorithm, buf.get());
    } else {
        for (int i = optind; i < argc; ++i) ok = SumOne(argv[i], algorithm, buf.get()) && ok;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "cksum: write error: %s\n", strerror(errno));
        return 1;
    }
    return ok ? 0 : 1;
}
