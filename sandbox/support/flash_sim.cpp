/*
 * Drives the flash simulator from tests. It turns a FlashLayout into the fixture tool's text
 * description, writes the partition images to files under /run/flashsim, and runs the tool to lay
 * out the chip and start it. Later calls either write one-line text commands to the running
 * simulator's control file (faults, clock, journal clearing, power-on) or read the state files it
 * keeps beside it: journal, chip image, erase counts, locks and serial output. StartFlash must
 * come first, since Command aborts when the control file cannot be opened. Failures abort the test
 * program instead of returning an error.
 */
#include "flash_sim.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "appliance_support.h"

namespace appliance {

namespace {

// The simulator's state directory: every state file, and the directory argument of each tool run,
// is taken relative to it.
constexpr const char *kState = "/run/flashsim";

[[noreturn]] void Fatal(const std::string &what) {
    fprintf(stderr, "flash simulator: %s\n", what.c_str());
    abort();
}

std::string State(const char *name) { return std::string(kState) + "/" + name; }

// Runs argv[0] by its path (execv, no PATH search) and waits for it; a child that cannot exec
// exits with 127, which reaches Fatal like any other nonzero status. The strings are copied
// because execv takes non-const pointers, and Fatal's message reads argv[1], so argv needs at
// least two entries.
void Run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    std::vector<std::string> copy = argv;
    for (auto &a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) Fatal("fork");
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Fatal(argv[0] + " " + argv[1] + " failed");
}

// One command is one write to the control file; a failed or short write aborts with the command
// text.
void Command(const std::string &text) {
    std::string path = State("dev/control");
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) Fatal("the simulator is not running (" + path + ": " + strerror(errno) + ")");
    ssize_t n = write(fd, text.data(), text.size());
    // Saved here because close may overwrite errno before the message is built.
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(text.size())) Fatal("command refused: " + text + ": " + strerror(err));
}

// A double quote, a backslash, a control byte or any byte from 0x7F up becomes \xHH, so the name
// a"b is written as "a\x22b".
std::string Quote(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Strips only a leading "/dev/": "/dev/mtd1" gives "mtd1", and "mtd1" stays as it is.
std::string DeviceName(const std::string &device) {
    return device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
}

// Each pair of hex digits becomes one byte, so "4142" gives "AB"; an odd trailing digit is
// dropped, and a pair strtol cannot read gives a NUL byte.
std::string Unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Emits one "chip" line, one "part" line per partition in layout order, and a "fis" line only when
// fisDevice is set. As a side effect it writes each non-empty image to images/N.bin, where N
// counts only the parts that have an image: the third such part gets 2.bin. memBase and entryPoint
// are left out when 0; dataLength, eraseSize and locked appear whenever they hold a value.
std::string Description(const FlashLayout &layout) {
    std::ostringstream d;
    d << "chip size=" << layout.chipSize << " erase=" << layout.eraseSize << " base=" << layout.flashBase
      << " locked=" << (layout.lockedAtPowerOn ? "yes" : "no") << "\n";
    MakeDirs(State("images"));
    int n = 0;
    for (const auto &p : layout.parts) {
        d << "part " << Quote(p.name) << " offset=" << p.offset << " size=" << p.size;
        if (!p.device.empty()) d << " device=" << DeviceName(p.device);
        if (!p.image.empty()) {
            std::string path = State("images") + "/" + std::to_string(n++) + ".bin";
            WriteFile(path, p.image);
            d << " image=" << path;
        }
        if (p.dataLength) d << " length=" << *p.dataLength;
        if (p.memBase) d << " mem=" << p.memBase;
        if (p.entryPoint) d << " entry=" << p.entryPoint;
        if (!p.inFis) d << " fis=no";
        if (p.eraseSize) d << " erasesize=" << *p.eraseSize;
        if (p.locked) d << " locked=" << (*p.locked ? "yes" : "no");
        d << "\n";
    }
    if (!layout.fisDevice.empty())
        d << "fis device=" << DeviceName(layout.fisDevice) << (layout.fisTerminator ? "" : " terminator=no") << "\n";
    return d.str();
}

}  // namespace

// The six partitions follow one another without gaps: 0x340000 + 0x490000 = 0x7D0000, and the last
// one ends at 0x800000, the 8 MiB chip's end. The last three are one 64 KiB erase block each.
FlashLayout FlashLayout::Appliance() {
    FlashLayout l;
    l.parts = {
        FlashPart::Of("RedBoot", 0x000000, 0x040000, "/dev/mtd0"),
        FlashPart::Of("zImage", 0x040000, 0x300000, "/dev/mtd1"),
        FlashPart::Of("rd.gz", 0x340000, 0x490000, "/dev/mtd2"),
        FlashPart::Of("vendor", 0x7D0000, 0x010000, "/dev/mtd3"),
        FlashPart::Of("RedBoot Config", 0x7E0000, 0x010000, "/dev/mtd4"),
        FlashPart::Of("FIS Directory", 0x7F0000, 0x010000, "/dev/mtd5"),
    };
    return l;
}

FlashPart FlashPart::Of(const std::string &name, uint32_t offset, uint32_t size, const std::string &device,
                        const std::string &image) {
    FlashPart p;
    p.name = name;
    p.offset = offset;
    p.size = size;
    p.device = device;
    p.image = image;
    return p;
}

// On duplicate names the first match wins. The pointer points into parts, so a change that
// reallocates parts invalidates it; nullptr when no name matches.
FlashPart *FlashLayout::Part(const std::string &name) {
    for (auto &p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

std::string FlashSimPath() { return std::string(OVX_BINARY_DIR) + "/sandbox/flashsim/flashsim"; }
std::string FlashPreloadPath() { return std::string(OVX_BINARY_DIR) + "/sandbox/flashsim/libflashsim_preload.so"; }

void StartFlash(const FlashLayout &layout) { StartFlashFromDescription(Description(layout)); }

// The description is written to the file "layout", then the tool runs "layout" before "start";
// either run aborts on failure.
void StartFlashFromDescription(const std::string &description) {
    MakeDirs(kState);
    WriteFile(State("layout"), description);
    Run({FlashSimPath(), "layout", State("layout"), kState});
    Run({FlashSimPath(), "start", kState});
}

// Returns the value of the first whitespace-separated word that starts with key and '=', so a
// value cannot hold spaces: for the detail "req=4d01 in=0a", Get("in") gives "0a".
std::string FlashOp::Get(const std::string &key) const {
    std::istringstream s(detail);
    std::string word;
    while (s >> word)
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    return "";
}

std::string FlashOp::In() const { return Unhex(Get("in")); }
std::string FlashOp::Out() const { return Unhex(Get("out")); }

// Each journal line holds six tab-ended fields (seq, op, device, offset, length, result), and the
// rest of the line is the detail.
std::vector<FlashOp> FlashJournal() {
    // A round trip through the daemon: the closes the kernel queued before it
    // are in the journal once it returns.
    Command("sync");
    std::vector<FlashOp> ops;
    // A missing journal file reads as an empty journal.
    std::istringstream in(ReadFileIfExists(State("journal")).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (int i = 0; i < 6; ++i) {
            size_t tab = line.find('\t', start);
            if (tab == std::string::npos) break;
            f.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        // A line with fewer than six tabs is skipped rather than half-filled.
        if (f.size() != 6) continue;
        FlashOp op;
        op.seq = strtoull(f[0].c_str(), nullptr, 10);
        op.op = f[1];
        // The journal stores bare device names; an empty one stays empty instead of becoming
        // "/dev/".
        op.device = f[2].empty() ? "" : "/dev/" + f[2];
        op.offset = strtoull(f[3].c_str(), nullptr, 10);
        op.length = strtoull(f[4].c_str(), nullptr, 10);
        op.result = strtol(f[5].c_str(), nullptr, 10);
        op.detail = line.substr(start);
        ops.push_back(op);
    }
    return ops;
}

// Keeps journal order and compares op exactly.
std::vector<FlashOp> FlashJournal(const std::string &op) {
    std::vector<FlashOp> some;
    for (auto &o : FlashJournal())
        if (o.op == op) some.push_back(o);
    return some;
}

void ClearFlashJournal() {
    // Syncing first lets the queued closes land in the journal before it is emptied rather than
    // after.
    Command("sync");
    Command("journal-clear");
}

namespace {

// Fills only the fields every kind shares; each named maker below adds its own.
FlashFault Fault(const std::string &op, uint64_t nth, FlashFault::Kind kind) {
    FlashFault f;
    f.op = op;
    f.nth = nth;
    f.kind = kind;
    return f;
}

}  // namespace

FlashFault FlashFault::Errno(const std::string &op, uint64_t nth, int error) {
    FlashFault f = Fault(op, nth, kErrno);
    f.error = error;
    return f;
}

FlashFault FlashFault::ShortWrite(uint64_t nth, uint64_t bytes) {
    FlashFault f = Fault("write", nth, kShortWrite);
    f.bytes = bytes;
    return f;
}

FlashFault FlashFault::FlipBit(uint64_t nth, uint64_t byte, int bit) {
    FlashFault f = Fault("read", nth, kFlipBit);
    f.byte = byte;
    f.bit = bit;
    return f;
}

FlashFault FlashFault::PowerCut(const std::string &op, uint64_t nth) { return Fault(op, nth, kPowerCut); }

FlashFault FlashFault::Kill(const std::string &op, uint64_t nth, const std::string &process) {
    FlashFault f = Fault(op, nth, kKill);
    f.process = process;
    return f;
}

// Every command carries op, nth and repeat, then the kind's own arguments: ShortWrite(3, 100)
// sends "fault op=write nth=3 repeat=1 short=100". PowerCut and Kill pass bytes as keep=, 0 unless
// it was set.
void SetFlashFault(const FlashFault &f) {
    std::string c = "fault op=" + f.op + " nth=" + std::to_string(f.nth) + " repeat=" + std::to_string(f.repeat);
    if (!f.device.empty()) c += " device=" + DeviceName(f.device);
    switch (f.kind) {
    case FlashFault::kErrno: c += " errno=" + std::to_string(f.error); break;
    case FlashFault::kShortWrite: c += " short=" + std::to_string(f.bytes); break;
    case FlashFault::kFlipBit: c += " flip=" + std::to_string(f.byte) + ":" + std::to_string(f.bit); break;
    case FlashFault::kPowerCut: c += " cut keep=" + std::to_string(f.bytes); break;
    case FlashFault::kKill: c += " kill=" + f.process + " keep=" + std::to_string(f.bytes); break;
    }
    Command(c);
}

void ClearFlashFaults() { Command("clear-faults"); }
void FlashPowerOn() {
    // The simulator powers on first; the tool's "bind" step then runs against the same state
    // directory.
    Command("poweron");
    Run({FlashSimPath(), "bind", kState});
}

std::string FlashChipPath() { return State("chip.img"); }
std::string FlashChipImage() { return ReadFile(FlashChipPath()); }

// Each 4-byte group is read as one count in host byte order; leftover bytes past a multiple of 4
// are ignored.
std::vector<uint32_t> FlashEraseCounts() {
    std::string bytes = ReadFile(State("erase-counts"));
    std::vector<uint32_t> counts(bytes.size() / 4);
    memcpy(counts.data(), bytes.data(), counts.size() * 4);
    return counts;
}

std::vector<bool> FlashLocks() {
    std::vector<bool> locks;
    // One byte per erase block; any nonzero byte means locked.
    for (char c : ReadFile(State("locks"))) locks.push_back(c != 0);
    return locks;
}

void SetBoardClock(int second, int minute, int hour, const std::vector<int> &rest) {
    // Values go out in order: second, minute, hour, then rest as given.
    std::string c = "clock " + std::to_string(second) + " " + std::to_string(minute) + " " + std::to_string(hour);
    for (int v : rest) c += " " + std::to_string(v);
    Command(c);
}

std::string SerialWritten() {
    // Syncing first makes the simulator record everything the kernel has queued before the file is
    // read.
    Command("sync");
    return ReadFileIfExists(State("tty")).value_or("");
}

std::vector<std::string> FlashPreloadEnv() {
    // A preloaded library comes before a sanitizer's runtime in the load order.
    return {"LD_PRELOAD=" + FlashPreloadPath(), "ASAN_OPTIONS=verify_asan_link_order=0"};
}

}  // namespace appliance
