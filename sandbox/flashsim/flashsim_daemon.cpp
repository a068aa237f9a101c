// The simulator's daemon: one NOR flash chip cut into kernel partition
// windows, the board controller and its serial line, served as files of a
// FUSE file system ("mtd0" ... "mtd7", "zorvbios", "ttyS1", "control") whose
// files the starter binds over the appliance's device paths.
//
// Single-threaded: requests are handled one at a time in the order the kernel
// queues them, which is the order of the journal.
#define FUSE_USE_VERSION 314
#include <fuse.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "flashsim.h"

namespace flashsim {
namespace {

// The platform kernel's MTD extensions and the board controller's requests.
constexpr unsigned kFisModify = 0x401c4d17;
constexpr unsigned kPartitionSize = 0x40084d16;
constexpr unsigned kBiosEvent = 0xc0884b01;
constexpr unsigned kBiosPowerOn = 0xc1344b13;
constexpr unsigned kBiosClock = 0xc0074b05;
static_assert(MEMGETINFO == 0x80204d01 && MEMERASE == 0x40084d02);
static_assert(MEMLOCK == 0x40084d05 && MEMUNLOCK == 0x40084d06);
static_assert(sizeof(mtd_info_user) == 32 && sizeof(erase_info_user) == 8);

// The file handle of a descriptor opened for writing.
constexpr uint64_t kWritable = 1;

struct Fault {
    enum Action { kErrno, kShort, kFlip, kCut, kKill };
    std::string op;        // an operation of the journal, "ioctl" (any request) or "any"
    std::string device;    // empty: every device
    uint64_t skip = 0;     // matching operations let through before it fires
    uint64_t repeat = 1;   // operations it fires on; 0: every later one
    Action action = kErrno;
    int error = EIO;
    uint64_t bytes = 0;    // short write: bytes written; power cut, kill: bytes or blocks that still land
    uint64_t byte = 0;     // flipped bit: byte of the read and its bit
    int bit = 0;
    std::string process;   // kill: the name of the process to kill
};

struct Sim {
    std::string dir;
    Config config;                       // the board as the fixture started it
    std::map<std::string, Window> windows;
    std::string fisDevice;               // the partition that holds the FIS directory
    uint8_t *chip = nullptr;
    uint32_t *erases = nullptr;
    uint8_t *locks = nullptr;
    uint64_t blocks = 0;
    FILE *journal = nullptr;
    uint64_t seq = 0;
    std::vector<Fault> faults;
    bool frozen = false;                 // after a power cut
    std::optional<std::array<uint8_t, 7>> clock;
    int tty = -1;
};

Sim g;

std::string Hex(const void *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Num(uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

void Journal(const std::string &op, const std::string &device, uint64_t offset, uint64_t length, long result,
             const std::string &detail) {
    fprintf(g.journal, "%llu\t%s\t%s\t%llu\t%llu\t%ld\t%s\n", static_cast<unsigned long long>(++g.seq), op.c_str(),
            device.c_str(), static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length), result,
            detail.c_str());
    fflush(g.journal);
}

// Counts the operation against every pending fault and returns the one that
// fires on it, if any.
std::optional<Fault> Fire(const std::string &op, const std::string &device, bool isIoctl) {
    std::optional<Fault> fired;
    for (size_t i = 0; i < g.faults.size();) {
        Fault &f = g.faults[i];
        bool matches = (f.op == op || f.op == "any" || (f.op == "ioctl" && isIoctl)) &&
                       (f.device.empty() || f.device == device);
        if (!matches || f.skip > 0 || fired) {
            if (matches && f.skip > 0) --f.skip;
            ++i;
            continue;
        }
        fired = f;
        if (f.repeat == 1) {
            g.faults.erase(g.faults.begin() + static_cast<long>(i));
            continue;
        }
        if (f.repeat > 1) --f.repeat;
        ++i;
    }
    return fired;
}

std::string FaultNote(const std::optional<Fault> &f) {
    if (!f) return "";
    switch (f->action) {
    case Fault::kErrno: return " fault=errno";
    case Fault::kShort: return " fault=short";
    case Fault::kFlip: return " fault=flip";
    case Fault::kCut: return " fault=cut";
    case Fault::kKill: return " fault=kill";
    }
    return "";
}

// The power goes: the chip keeps what it holds, every later operation fails,
// and the process that asked is killed.
void PowerCut() {
    g.frozen = true;
    pid_t pid = fuse_get_context()->pid;
    Journal("cut", "", 0, 0, 0, "pid=" + std::to_string(pid));
    if (pid > 1) kill(pid, SIGKILL);
}

// The process that asked and its ancestors up to the first whose name
// ("comm") is `name`, the asker first; empty when none has that name.
std::vector<pid_t> LineageTo(pid_t pid, const std::string &name) {
    std::vector<pid_t> chain;
    while (pid > 1) {
        chain.push_back(pid);
        FILE *fp = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
        if (fp == nullptr) return {};
        char line[1024] = {};
        bool read = fgets(line, sizeof(line), fp) != nullptr;
        fclose(fp);
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const char *open = strchr(line, '('), *close = strrchr(line, ')');
        int ppid = 0;
        if (!read || open == nullptr || close == nullptr || sscanf(close + 1, " %*c %d", &ppid) != 1) return {};
        if (std::string(open + 1, close) == name) return chain;
        pid = ppid;
    }
    return {};
}

// The named process that the asker is or runs under is killed (SIGKILL), as
// an out-of-memory kill would kill it; the chip keeps what it holds and goes
// on. The processes between it and the asker go with it, the asker first, so
// that no part of the killed program's work goes on after it.
void KillProcess(const Fault &f) {
    std::vector<pid_t> chain = LineageTo(fuse_get_context()->pid, f.process);
    std::string pids;
    for (pid_t p : chain) pids += (pids.empty() ? "" : ",") + std::to_string(p);
    Journal("kill", "", 0, 0, chain.empty() ? -ESRCH : 0, "process=" + f.process + " pids=" + pids);
    for (pid_t p : chain) kill(p, SIGKILL);
}

// A power cut or a kill stops the operation it fires on: it fails with EIO,
// after what the fault lets land.
bool Stops(const std::optional<Fault> &f) { return f && (f->action == Fault::kCut || f->action == Fault::kKill); }

// Fires the power cut or the kill of a fault that stops its operation.
void Stop(const Fault &f) {
    if (f.action == Fault::kCut) PowerCut();
    if (f.action == Fault::kKill) KillProcess(f);
}

// Admits an operation: 0, or the error it fails with (frozen chip, errno fault).
int Gate(const std::string &op, const std::string &device, bool isIoctl, std::optional<Fault> &f) {
    if (g.frozen) return -EIO;
    f = Fire(op, device, isIoctl);
    if (f && f->action == Fault::kErrno) return -f->error;
    return 0;
}

bool AnyLocked(uint64_t at, uint64_t n) {
    if (n == 0) return false;
    for (uint64_t b = at / g.config.eraseSize; b <= (at + n - 1) / g.config.eraseSize; ++b)
        if (g.locks[b]) return true;
    return false;
}

std::string DeviceOf(const char *path) {
    std::string name = path[0] == '/' ? path + 1 : path;
    if (g.windows.count(name) || name == "zorvbios" || name == "ttyS1" || name == kControlName) return name;
    return "";
}

bool IsMtd(const std::string &device) { return g.windows.count(device) != 0; }

// ---- files -----------------------------------------------------------------

int GetAttr(const char *path, struct stat *st, fuse_file_info *) {
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    std::string device = DeviceOf(path);
    if (device.empty()) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    if (IsMtd(device)) st->st_size = static_cast<off_t>(g.windows[device].size);
    return 0;
}

int ReadDir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (const auto &[name, w] : g.windows) fill(buf, name.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (const char *name : {"zorvbios", "ttyS1", kControlName}) fill(buf, name, nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int Open(const char *path, fuse_file_info *fi) {
    std::string device = DeviceOf(path);
    if (device.empty()) return -ENOENT;
    fi->direct_io = 1;
    if (device == kControlName) return 0;
    std::optional<Fault> f;
    int rc = Gate("open", device, false, f);
    if (rc == 0 && Stops(f)) {
        Stop(*f);
        rc = -EIO;
    }
    int mode = fi->flags & O_ACCMODE;
    // The MTD character device lets no one write a read-only partition.
    if (rc == 0 && mode != O_RDONLY && IsMtd(device) && g.windows[device].readOnly) rc = -EACCES;
    // FUSE hands later requests the handle, not the open flags.
    fi->fh = mode == O_RDONLY ? 0 : kWritable;
    Journal("open", device, 0, 0, rc,
            std::string("flags=") + (mode == O_RDONLY ? "ro" : mode == O_WRONLY ? "wo" : "rw") + FaultNote(f));
    return rc;
}

int Release(const char *path, fuse_file_info *) {
    std::string device = DeviceOf(path);
    if (!device.empty() && device != kControlName) Journal("close", device, 0, 0, 0, "");
    return 0;
}

// Truncation means nothing to a device ("dd of=/dev/mtd1" asks for it).
int Truncate(const char *, off_t, fuse_file_info *) { return 0; }
int Fsync(const char *, int, fuse_file_info *) { return 0; }

int ReadMtd(const std::string &device, char *buf, size_t size, off_t off) {
    std::optional<Fault> f;
    int rc = Gate("read", device, false, f);
    const Window &w = g.windows[device];
    uint64_t at = w.offset + static_cast<uint64_t>(off);
    if (rc == 0) {
        size_t n = static_cast<uint64_t>(off) >= w.size ? 0 : std::min<uint64_t>(size, w.size - off);
        memcpy(buf, g.chip + at, n);
        if (f && f->action == Fault::kFlip && f->byte < n) buf[f->byte] ^= static_cast<char>(1 << f->bit);
        rc = static_cast<int>(n);
        if (Stops(f)) {
            Stop(*f);
            rc = -EIO;
        }
    }
    Journal("read", device, static_cast<uint64_t>(off), size, rc, "at=" + Num(at) + FaultNote(f));
    return rc;
}

int Read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *) {
    std::string device = DeviceOf(path);
    if (IsMtd(device)) return ReadMtd(device, buf, size, off);
    if (device == "ttyS1") return 0;
    return -EINVAL;
}

int WriteMtd(const std::string &device, const char *buf, size_t size, off_t off) {
    std::optional<Fault> f;
    int rc = Gate("write", device, false, f);
    const Window &w = g.windows[device];
    uint64_t at = w.offset + static_cast<uint64_t>(off);
    if (rc == 0 && static_cast<uint64_t>(off) >= w.size) rc = -ENOSPC;
    if (rc == 0) {
        size_t n = std::min<uint64_t>(size, w.size - off);
        if (AnyLocked(at, n)) {
            rc = -EROFS;
        } else {
            size_t land = n;
            if (f && f->action == Fault::kShort) land = std::min<uint64_t>(f->bytes, n);
            if (Stops(f)) land = std::min<uint64_t>(f->bytes, n);
            // NOR programming only clears bits.
            for (size_t i = 0; i < land; ++i) g.chip[at + i] &= static_cast<uint8_t>(buf[i]);
            rc = static_cast<int>(land);
            if (Stops(f)) {
                Stop(*f);
                rc = -EIO;
            }
        }
    }
    Journal("write", device, static_cast<uint64_t>(off), size, rc, "at=" + Num(at) + FaultNote(f));
    return rc;
}

int WriteTty(const char *buf, size_t size) {
    std::optional<Fault> f;
    int rc = Gate("write", "ttyS1", false, f);
    if (rc == 0) {
        size_t land = size;
        if (f && (f->action == Fault::kShort || Stops(f))) land = std::min<uint64_t>(f->bytes, size);
        if (land > 0 && write(g.tty, buf, land) != static_cast<ssize_t>(land)) return -EIO;
        rc = static_cast<int>(land);
        if (Stops(f)) {
            Stop(*f);
            rc = -EIO;
        }
    }
    Journal("write", "ttyS1", 0, size, rc, "bytes=" + Hex(buf, size) + FaultNote(f));
    return rc;
}

int Command(const std::string &text);

int Write(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *) {
    std::string device = DeviceOf(path);
    if (IsMtd(device)) return WriteMtd(device, buf, size, off);
    if (device == "ttyS1") return WriteTty(buf, size);
    if (device == kControlName) {
        int rc = Command(std::string(buf, size));
        return rc < 0 ? rc : static_cast<int>(size);
    }
    return -EINVAL;
}

// ---- requests ----------------------------------------------------------------

uint32_t Get32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void Put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// The range check of the Linux MTD layer, then the chip's erase-block
// alignment.
int CheckRange(const Window &w, uint32_t start, uint32_t length) {
    if (start >= w.size || length > w.size - start) return -EINVAL;
    if ((w.offset + start) % g.config.eraseSize != 0 || length % g.config.eraseSize != 0) return -EINVAL;
    return 0;
}

int Erase(const std::string &device, const erase_info_user &e, const std::optional<Fault> &f) {
    const Window &w = g.windows[device];
    int rc = CheckRange(w, e.start, e.length);
    if (rc != 0) return rc;
    uint64_t at = w.offset + e.start;
    if (AnyLocked(at, e.length)) return -EROFS;
    uint64_t first = at / g.config.eraseSize, count = e.length / g.config.eraseSize;
    if (Stops(f)) count = std::min(count, f->bytes);
    for (uint64_t b = first; b < first + count; ++b) {
        memset(g.chip + b * g.config.eraseSize, 0xFF, g.config.eraseSize);
        ++g.erases[b];
    }
    return 0;
}

int Lock(const std::string &device, const erase_info_user &e, bool lock) {
    const Window &w = g.windows[device];
    int rc = CheckRange(w, e.start, e.length);
    if (rc != 0) return rc;
    uint64_t first = (w.offset + e.start) / g.config.eraseSize;
    for (uint64_t b = first; b < first + e.length / g.config.eraseSize; ++b) g.locks[b] = lock ? 1 : 0;
    return 0;
}

bool SameName(const uint8_t *flashName, const char *recordName) {
    size_t a = strnlen(reinterpret_cast<const char *>(flashName), 16), b = strnlen(recordName, 16);
    return a == b && memcmp(flashName, recordName, a) == 0;
}

// Rewrites flash_base, size and data_length of the named entry, as the
// platform kernel does with a read, erase and program of its block.
int ModifyFis(const std::string &device, const uint8_t *record, std::string &detail) {
    char name[17] = {};
    memcpy(name, record, 16);
    uint32_t base = Get32(record + 16), size = Get32(record + 20), length = Get32(record + 24);
    detail = "name=" + Hex(record, 16) + " flash_base=" + Num(base) + " size=" + Num(size) + " data_length=" + Num(length);
    if (device != g.fisDevice) return -EINVAL;
    const Window &w = g.windows[device];
    for (uint64_t off = 0; off + 256 <= w.size; off += 256) {
        uint8_t *entry = g.chip + w.offset + off;
        if (entry[0] == 0xFF) break;
        if (!SameName(entry, name)) continue;
        Put32(entry + 16, base);
        Put32(entry + 24, size);
        Put32(entry + 32, length);
        ++g.erases[(w.offset + off) / g.config.eraseSize];
        return 0;
    }
    return -ENOENT;
}

int ResizeWindow(const std::string &device, uint32_t base, uint32_t size, std::string &detail) {
    Window &w = g.windows[device];
    detail = "flash_base=" + Num(base) + " size=" + Num(size) + " was=" + Num(g.config.flashBase + w.offset) + "+" + Num(w.size);
    if (base < g.config.flashBase || size == 0) return -EINVAL;
    uint64_t at = base - g.config.flashBase;
    if (at + size > g.config.chipSize || at % g.config.eraseSize != 0 || size % g.config.eraseSize != 0) return -EINVAL;
    w.offset = at;
    w.size = size;
    return 0;
}

// The fixed-table driver: partitions back to back from the chip's start.
void MsysTable(uint8_t *out) {
    memset(out, 0, 64);
    for (int i = 0; i < 8; ++i) {
        auto it = g.windows.find("mtd" + std::to_string(i));
        if (it == g.windows.end()) continue;
        Put32(out + 8 * i, static_cast<uint32_t>(it->second.size));
        Put32(out + 8 * i + 4, it->second.dataLength);
    }
}

int MsysFormat(uint32_t units) {
    if (units == 0 || uint64_t{units} * g.config.eraseSize > g.config.chipSize) return -EINVAL;
    memset(g.chip, 0xFF, g.config.chipSize);
    for (uint64_t b = 0; b < g.blocks; ++b) ++g.erases[b];
    return 0;
}

int MsysPartition(const uint8_t *counts) {
    uint64_t total = 0;
    for (int i = 0; i < 8; ++i) total += uint64_t{Get32(counts + 4 * i)} * g.config.eraseSize;
    if (total > g.config.chipSize) return -EINVAL;
    uint64_t at = 0;
    for (int i = 0; i < 8; ++i) {
        Window &w = g.windows["mtd" + std::to_string(i)];
        w.name = "mtd" + std::to_string(i);
        if (w.eraseSize == 0) w.eraseSize = g.config.eraseSize;
        w.offset = at;
        w.size = uint64_t{Get32(counts + 4 * i)} * g.config.eraseSize;
        w.dataLength = 0;
        at += w.size;
    }
    return 0;
}

void Clock(uint8_t *out) {
    if (g.clock) {
        memcpy(out, g.clock->data(), 7);
        return;
    }
    time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    uint8_t v[7] = {static_cast<uint8_t>(t.tm_sec),      static_cast<uint8_t>(t.tm_min),
                    static_cast<uint8_t>(t.tm_hour),     static_cast<uint8_t>(t.tm_mday),
                    static_cast<uint8_t>(t.tm_mon + 1),  static_cast<uint8_t>(t.tm_year % 100),
                    static_cast<uint8_t>(t.tm_wday)};
    memcpy(out, v, 7);
}

struct Request {
    const char *op;
    size_t in;   // bytes the record brings
    size_t out;  // bytes the answer carries
};

std::optional<Request> Describe(const std::string &device, unsigned cmd) {
    if (IsMtd(device)) {
        switch (cmd) {
        case MEMGETINFO: return Request{"info", 0, 32};
        case MEMERASE: return Request{"erase", 8, 0};
        case MEMLOCK: return Request{"lock", 8, 0};
        case MEMUNLOCK: return Request{"unlock", 8, 0};
        case kFisModify: return Request{"fis", 28, 0};
        case kPartitionSize: return Request{"resize", 8, 0};
        }
        if (device == "mtd0") {
            switch (cmd) {
            case kMsysTableReadSized: return Request{"msys-table", 0, 64};
            case kMsysFormatSized: return Request{"msys-format", 4, 0};
            case kMsysPartitionSized: return Request{"msys-partition", 32, 0};
            case kMsysTableRead: return Request{"msys-table", 0, 4};
            case kMsysPartition: return Request{"msys-partition", 4, 0};
            }
        }
    } else if (device == "zorvbios") {
        switch (cmd) {
        case kBiosEvent: return Request{"bios-event", 136, 136};
        case kBiosPowerOn: return Request{"bios-poweron", 308, 308};
        case kBiosClock: return Request{"bios-clock", 7, 7};
        }
    }
    return std::nullopt;
}

int Serve(const std::string &device, unsigned cmd, uint8_t *data, const std::optional<Fault> &f,
          uint64_t &offset, uint64_t &length, std::string &detail) {
    erase_info_user e = {};
    if (cmd == MEMERASE || cmd == MEMLOCK || cmd == MEMUNLOCK) {
        memcpy(&e, data, sizeof(e));
        offset = e.start;
        length = e.length;
    }
    switch (cmd) {
    case MEMGETINFO: {
        const Window &w = g.windows[device];
        mtd_info_user info = {};
        info.type = MTD_NORFLASH;
        info.flags = w.readOnly ? MTD_CAP_NORFLASH & ~MTD_WRITEABLE : MTD_CAP_NORFLASH;
        info.size = static_cast<uint32_t>(w.size);
        info.erasesize = w.eraseSize;
        info.writesize = 1;
        info.oobsize = 0;
        memcpy(data, &info, sizeof(info));
        return 0;
    }
    case MEMERASE: return Erase(device, e, f);
    case MEMLOCK: return Lock(device, e, true);
    case MEMUNLOCK: return Lock(device, e, false);
    case kFisModify: return ModifyFis(device, data, detail);
    case kPartitionSize: return ResizeWindow(device, Get32(data), Get32(data + 4), detail);
    case kMsysTableReadSized: MsysTable(data); return 0;
    case kMsysFormatSized: detail = "units=" + std::to_string(Get32(data)); return MsysFormat(Get32(data));
    case kMsysPartitionSized: return MsysPartition(data);
    case kMsysTableRead:
    case kMsysPartition: detail = "record larger than its request: issue it through the ioctl layer"; return -EINVAL;
    case kBiosEvent:
    case kBiosPowerOn: return 0;
    case kBiosClock: Clock(data); return 0;
    }
    return -ENOTTY;
}

// The MTD character device serves a descriptor opened without write access
// only the requests that leave the flash as it is; of ours, the geometry.
// Every other request, unknown ones included, it refuses before looking at it.
bool Refused(const std::string &device, unsigned cmd, const fuse_file_info *fi) {
    return IsMtd(device) && cmd != MEMGETINFO && fi->fh != kWritable;
}

int Ioctl(const char *path, unsigned int cmd, void *, fuse_file_info *fi, unsigned int, void *data) {
    std::string device = DeviceOf(path);
    if (device.empty() || device == kControlName) return -ENOTTY;
    auto request = Describe(device, cmd);
    std::string op = request ? request->op : "ioctl";
    std::optional<Fault> f;
    int rc = Gate(op, device, true, f);
    uint8_t *bytes = static_cast<uint8_t *>(data);
    std::string detail = "req=" + Num(cmd);
    if (request && request->in) detail += " in=" + Hex(bytes, request->in);
    uint64_t offset = 0, length = 0;
    if (rc == 0 && Refused(device, cmd, fi)) rc = -EPERM;
    if (rc == 0 && !request) rc = -ENOTTY;
    if (rc == 0) {
        std::string more;
        rc = Serve(device, cmd, bytes, f, offset, length, more);
        if (!more.empty()) detail += " " + more;
        if (rc == 0 && request->out) detail += " out=" + Hex(bytes, request->out);
        if (Stops(f)) {
            Stop(*f);
            rc = -EIO;
        }
    } else if (request && (cmd == MEMERASE || cmd == MEMLOCK || cmd == MEMUNLOCK)) {
        offset = Get32(bytes);
        length = Get32(bytes + 4);
    }
    Journal(op, device, offset, length, rc, detail + FaultNote(f));
    return rc;
}

// ---- power-on ------------------------------------------------------------------

constexpr size_t kSlot = 256;  // one FIS entry

// One entry of the directory as the kernel's RedBoot partition parser keeps it.
struct Slot {
    uint64_t offset;  // on the chip
    uint32_t size;
};

// The directory's entry for itself, which RedBoot names "FIS directory" and
// these boards "FIS Directory".
bool NamesTheDirectory(const uint8_t *slot) {
    return strncasecmp(reinterpret_cast<const char *>(slot), "FIS directory", 14) == 0;
}

// What the parser makes of the directory in the erase block at `at`: the
// entries up to two 0xFF bytes (one 0xFF marks a deleted slot) within the
// directory's own size, ordered by flash address (of two at one address the
// later first), the address taken within the chip's size as the kernel
// masks it. Nothing when the block has no entry for the directory itself.
// A byte-swapped directory (of a board of the other byte order) is not
// modelled.
std::optional<std::vector<Slot>> ParseDirectory(uint64_t at) {
    const uint32_t eb = g.config.eraseSize;
    if (at + eb > g.config.chipSize) return std::nullopt;
    const uint8_t *block = g.chip + at;
    size_t slots = eb / kSlot, own = 0;
    while (own < slots && !NamesTheDirectory(block + own * kSlot)) ++own;
    if (own == slots) return std::nullopt;
    uint32_t ownSize = Get32(block + own * kSlot + 24);
    if (ownSize < eb) slots = ownSize / kSlot;
    std::vector<Slot> list;
    for (size_t i = 0; i < slots; ++i) {
        const uint8_t *slot = block + i * kSlot;
        if (slot[0] == 0xFF && slot[1] == 0xFF) break;
        if (slot[0] == 0xFF) continue;
        Slot entry{Get32(slot + 16) & (g.config.chipSize - 1), Get32(slot + 24)};
        auto later = std::find_if(list.begin(), list.end(), [&](const Slot &s) { return s.offset >= entry.offset; });
        list.insert(later, entry);
    }
    return list;
}

// The kernel's partitions of the parsed entries, numbered in their order: a
// size of 0 reaches the chip's end, a size past it is cut there, and a
// partition off the erase blocks is forced read-only.
void AddPartitions(const std::vector<Slot> &list, uint64_t directory) {
    const uint32_t eb = g.config.eraseSize;
    for (const Slot &entry : list) {
        Window w;
        w.name = "mtd" + std::to_string(g.windows.size());
        w.offset = entry.offset;
        uint64_t room = g.config.chipSize - entry.offset;
        w.size = entry.size == 0 || entry.size > room ? room : entry.size;
        w.eraseSize = eb;
        w.readOnly = w.offset % eb != 0 || (w.offset + w.size) % eb != 0;
        if (g.fisDevice.empty() && w.offset == directory) g.fisDevice = w.name;
        g.windows[w.name] = w;
    }
}

// The partitions a board boots with, from the directory block the fixture
// laid out (the board's kernel fixes where it looks): what the parser makes
// of it, or, when it finds no directory there, the whole chip as one device.
// A chip without a directory (the fixed-table layout) gets the fixture's.
std::string LayOutFromTheChip() {
    auto it = g.config.windows.find(g.config.fisDevice);
    if (it == g.config.windows.end()) {
        g.windows = g.config.windows;
        g.fisDevice.clear();
        return "fixture";
    }
    g.windows.clear();
    g.fisDevice.clear();
    if (auto list = ParseDirectory(it->second.offset)) {
        AddPartitions(*list, it->second.offset);
        return "directory";
    }
    Window whole;
    whole.name = "mtd0";
    whole.size = g.config.chipSize;
    whole.eraseSize = g.config.eraseSize;
    g.windows[whole.name] = whole;
    return "whole-chip";
}

// The lock bits a power-on leaves: the chip's, or what the fixture gave a
// range of it.
void ResetLocks() {
    const uint32_t eb = g.config.eraseSize;
    std::fill(g.locks, g.locks + g.blocks, g.config.locked ? 1 : 0);
    for (const auto &[name, w] : g.config.windows) {
        if (w.locked < 0) continue;
        for (uint64_t b = w.offset / eb; b < (w.offset + w.size + eb - 1) / eb && b < g.blocks; ++b)
            g.locks[b] = static_cast<uint8_t>(w.locked);
    }
}

// The board as the fixture describes it, at the daemon's start.
void StartAsLaidOut() {
    g.windows = g.config.windows;
    g.fisDevice = g.config.fisDevice;
    ResetLocks();
}

// Power back on: a board that boots anew.
std::string PowerOn() {
    g.faults.clear();
    g.frozen = false;
    ResetLocks();
    std::string layout = LayOutFromTheChip();
    return "layout=" + layout + " partitions=" + std::to_string(g.windows.size());
}

// ---- control -------------------------------------------------------------------

int AddFault(const std::vector<std::string> &words) {
    Fault f;
    bool haveAction = false;
    uint64_t nth = 1;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        auto eq = w.find('=');
        std::string key = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
        auto number = ParseSize(value);
        if (key == "op") {
            f.op = value;
        } else if (key == "device") {
            f.device = value.rfind("/dev/", 0) == 0 ? value.substr(5) : value;
        } else if (key == "nth" && number && *number > 0) {
            nth = *number;
        } else if (key == "repeat") {
            if (value == "every") f.repeat = 0;
            else if (number) f.repeat = *number;
            else return -EINVAL;
        } else if (key == "errno" && number) {
            f.action = Fault::kErrno;
            f.error = static_cast<int>(*number);
            haveAction = true;
        } else if (key == "short" && number) {
            f.action = Fault::kShort;
            f.bytes = *number;
            haveAction = true;
        } else if (key == "flip") {
            auto colon = value.find(':');
            auto byte = ParseSize(value.substr(0, colon));
            auto bit = colon == std::string::npos ? std::optional<uint64_t>(0) : ParseSize(value.substr(colon + 1));
            if (!byte || !bit || *bit > 7) return -EINVAL;
            f.action = Fault::kFlip;
            f.byte = *byte;
            f.bit = static_cast<int>(*bit);
            haveAction = true;
        } else if (key == "cut") {
            f.action = Fault::kCut;
            haveAction = true;
        } else if (key == "kill" && !value.empty()) {
            f.action = Fault::kKill;
            f.process = value;
            haveAction = true;
        } else if (key == "keep" && number) {
            f.bytes = *number;
        } else {
            return -EINVAL;
        }
    }
    if (f.op.empty() || !haveAction) return -EINVAL;
    f.skip = nth - 1;
    g.faults.push_back(f);
    return 0;
}

int Command(const std::string &text) {
    std::vector<std::string> words;
    std::string error;
    if (!SplitWords(text, words, error) || words.empty()) return -EINVAL;
    const std::string &verb = words[0];
    if (verb == "sync") return 0;
    if (verb == "fault") return AddFault(words);
    if (verb == "clear-faults") {
        g.faults.clear();
        return 0;
    }
    if (verb == "poweron") {
        Journal("poweron", "", 0, 0, 0, PowerOn());
        return 0;
    }
    if (verb == "journal-clear") {
        if (ftruncate(fileno(g.journal), 0) != 0) return -errno;
        return 0;
    }
    if (verb == "clock") {
        if (words.size() < 4 || words.size() > 8) return -EINVAL;
        std::array<uint8_t, 7> v = {};
        for (size_t i = 1; i < words.size(); ++i) {
            auto n = ParseSize(words[i]);
            if (!n || *n > 255) return -EINVAL;
            v[i - 1] = static_cast<uint8_t>(*n);
        }
        g.clock = v;
        return 0;
    }
    fprintf(stderr, "flashsim: unknown command: %s\n", text.c_str());
    return -EINVAL;
}

void *Init(fuse_conn_info *, fuse_config *cfg) {
    // Every read and write goes to the chip: no page cache, no stale sizes.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

template <typename T>
T *MapFile(const std::string &path, size_t bytes, bool create) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
    if (fd < 0 || (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0)) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != bytes) {
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<T *>(p);
}

}  // namespace

int Serve(const std::string &stateDir) {
    g.dir = stateDir;
    std::string error;
    if (!ReadConfig(stateDir + "/" + kConfigFile, g.config, error)) {
        fprintf(stderr, "flashsim: %s\n", error.c_str());
        return 1;
    }
    g.blocks = g.config.chipSize / g.config.eraseSize;
    g.chip = MapFile<uint8_t>(stateDir + "/" + kChipFile, g.config.chipSize, false);
    g.erases = MapFile<uint32_t>(stateDir + "/" + kEraseCountFile, g.blocks * sizeof(uint32_t), true);
    g.locks = MapFile<uint8_t>(stateDir + "/" + kLockFile, g.blocks, true);
    g.journal = fopen((stateDir + "/" + kJournalFile).c_str(), "ae");
    g.tty = open((stateDir + "/" + kTtyFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (!g.chip || !g.erases || !g.locks || !g.journal || g.tty < 0) {
        fprintf(stderr, "flashsim: cannot set up %s: %s\n", stateDir.c_str(), strerror(errno));
        return 1;
    }
    StartAsLaidOut();

    fuse_operations ops = {};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.fsync = Fsync;
    ops.ioctl = Ioctl;
    ops.init = Init;

    char arg0[] = "flashsim", arg1[] = "-oallow_other,fsname=flashsim,subtype=flashsim";
    char *argv[] = {arg0, arg1, nullptr};
    fuse_args args = FUSE_ARGS_INIT(2, argv);
    fuse *fs = fuse_new(&args, &ops, sizeof(ops), nullptr);
    std::string mount = stateDir + "/" + kMountDir;
    if (fs == nullptr || fuse_mount(fs, mount.c_str()) != 0) {
        fprintf(stderr, "flashsim: cannot mount %s\n", mount.c_str());
        return 1;
    }
    int rc = fuse_loop(fs);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc == 0 ? 0 : 1;
}

}  // namespace flashsim
