#include "syscall_journal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace appliance {

std::string JournalEntry::Line() const {
    std::string line = call;
    for (const auto &p : paths) line += " " + p;
    return line;
}

namespace journal_detail {

namespace {

constexpr unsigned kAll = kJournalSyncs | kJournalRenames | kJournalRemovals | kJournalCreations | kJournalFlash;

// One rule per call; a call this architecture lacks (rename on arm64) is
// left out.
bool Notify(scmp_filter_ctx ctx, const char *name, std::vector<scmp_arg_cmp> cmps = {}) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return true;
    return seccomp_rule_add_array(ctx, SCMP_ACT_NOTIFY, nr, static_cast<unsigned>(cmps.size()), cmps.data()) == 0;
}

bool NotifyAll(scmp_filter_ctx ctx, std::initializer_list<const char *> names, std::vector<scmp_arg_cmp> cmps = {}) {
    for (const char *name : names)
        if (!Notify(ctx, name, cmps)) return false;
    return true;
}

// A request number as the kernel compares it: the low 32 bits.
scmp_arg_cmp IoctlRequest(unsigned long request) { return SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request); }

// The calling process, read while its call waits.
class Caller {
public:
    explicit Caller(pid_t pid) : pid_(pid) {}
    bool ok() const { return ok_; }

    std::string Link(const std::string &what) {
        char target[PATH_MAX];
        std::string proc = "/proc/" + std::to_string(pid_) + "/" + what;
        ssize_t n = readlink(proc.c_str(), target, sizeof(target));
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) {
            ok_ = false;
            return "?";
        }
        return std::string(target, static_cast<size_t>(n));
    }
    std::string Fd(uint64_t fd) { return Link("fd/" + std::to_string(static_cast<int>(fd))); }

    // A NUL-terminated string of the caller, read a page at a time: the
    // string may end just before a page that is not mapped.
    std::string Text(uint64_t address) {
        std::string text;
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        while (text.size() < PATH_MAX) {
            char buf[4096];
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), page - address % page));
            iovec local = {buf, want}, remote = {reinterpret_cast<void *>(address), want};
            ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
            if (n <= 0) break;
            size_t len = strnlen(buf, static_cast<size_t>(n));
            text.append(buf, len);
            if (len < static_cast<size_t>(n)) return text;
            address += static_cast<uint64_t>(n);
        }
        ok_ = false;
        return text;
    }

    // A path argument made absolute: relative to the directory descriptor
    // of an *at call, or to the working directory.
    // A path through the caller's own descriptors ("/proc/self/fd/N/...")
    // is named by what the descriptor names.
    std::string Path(uint64_t address, uint64_t dirfd = static_cast<uint64_t>(AT_FDCWD)) {
        std::string path = Text(address);
        if (path.empty() || path[0] != '/')
            path = (static_cast<int>(dirfd) == AT_FDCWD ? Link("cwd") : Fd(dirfd)) + "/" + path;
        for (const char *own : {"/proc/self/fd/", "/proc/thread-self/fd/"}) {
            if (path.rfind(own, 0) != 0) continue;
            size_t end = path.find('/', strlen(own));
            std::string fd = path.substr(strlen(own), end == std::string::npos ? std::string::npos : end - strlen(own));
            path = Link("fd/" + fd) + (end == std::string::npos ? "" : path.substr(end));
        }
        std::string clean = std::filesystem::path(path).lexically_normal().string();
        while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
        return clean;
    }

    std::string Comm() {
        char buf[64] = {};
        std::string proc = "/proc/" + std::to_string(pid_) + "/comm";
        int fd = open(proc.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
        if (fd >= 0) close(fd);
        std::string comm(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        return comm;
    }

private:
    pid_t pid_;
    bool ok_ = true;
};

bool IsFlashDevice(const std::string &path) { return path.rfind("/dev/mtd", 0) == 0; }

}  // namespace

bool AddRules(scmp_filter_ctx ctx, unsigned calls, bool noRenameat2) {
    if ((calls & ~kAll) != 0) return false;
    bool ok = true;
    if (calls & kJournalSyncs) ok = ok && NotifyAll(ctx, {"fsync", "fdatasync", "syncfs", "sync"});
    if (calls & kJournalRenames) {
        ok = ok && NotifyAll(ctx, {"rename", "renameat"});
        if (!noRenameat2) ok = ok && Notify(ctx, "renameat2");
    }
    if (calls & kJournalRemovals) ok = ok && NotifyAll(ctx, {"unlink", "unlinkat", "rmdir"});
    if (calls & kJournalCreations) {
        ok = ok && NotifyAll(ctx, {"creat", "mkdir", "mkdirat"}) &&
             Notify(ctx, "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT)}) &&
             Notify(ctx, "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT)});
    }
    if (calls & kJournalFlash) {
        // Every write is looked at: dd writes its output through descriptor 1.
        ok = ok && Notify(ctx, "ioctl", {IoctlRequest(MEMERASE)}) && Notify(ctx, "ioctl", {IoctlRequest(MEMERASE64)}) &&
             NotifyAll(ctx, {"write", "pwrite64", "writev", "pwritev", "pwritev2"});
    }
    return ok;
}

std::optional<JournalEntry> Read(int nfd, const seccomp_notif &req) {
    std::unique_ptr<char, decltype(&free)> name(seccomp_syscall_resolve_num_arch(req.data.arch, req.data.nr), free);
    if (name == nullptr) return std::nullopt;
    const std::string call = name.get();
    const auto &a = req.data.args;
    Caller caller(static_cast<pid_t>(req.pid));
    JournalEntry e;
    e.pid = static_cast<pid_t>(req.pid);
    if (call == "fsync" || call == "fdatasync" || call == "syncfs") {
        e.call = call;
        e.paths = {caller.Fd(a[0])};
    } else if (call == "sync") {
        e.call = call;
    } else if (call == "rename") {
        e.call = call;
        e.paths = {caller.Path(a[0]), caller.Path(a[1])};
    } else if (call == "renameat" || call == "renameat2") {
        e.call = call == "renameat2" && (a[4] & RENAME_EXCHANGE) != 0 ? "exchange" : "rename";
        e.paths = {caller.Path(a[1], a[0]), caller.Path(a[3], a[2])};
    } else if (call == "unlink" || call == "rmdir") {
        e.call = call;
        e.paths = {caller.Path(a[0])};
    } else if (call == "unlinkat") {
        e.call = (a[2] & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink";
        e.paths = {caller.Path(a[1], a[0])};
    } else if (call == "open" || call == "creat") {
        e.call = "create";
        e.paths = {caller.Path(a[0])};
    } else if (call == "openat") {
        e.call = "create";
        e.paths = {caller.Path(a[1], a[0])};
    } else if (call == "mkdir") {
        e.call = call;
        e.paths = {caller.Path(a[0])};
    } else if (call == "mkdirat") {
        e.call = "mkdir";
        e.paths = {caller.Path(a[1], a[0])};
    } else if (call == "ioctl") {
        e.call = "erase";
        e.paths = {caller.Fd(a[0])};
    } else {
        // One of the writes: only those to a flash device are kept.
        std::string device = caller.Fd(a[0]);
        if (!caller.ok() || !IsFlashDevice(device)) return std::nullopt;
        e.call = "write";
        e.paths = {device};
    }
    e.comm = caller.Comm();
    // What was read belongs to the call only while the caller still waits
    // in it: a process that died meanwhile made no call.
    if (seccomp_notify_id_valid(nfd, req.id) != 0) return std::nullopt;
    return e;
}

void Continue(int nfd, const seccomp_notif &req) {
    seccomp_notif_resp resp = {};
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    seccomp_notify_respond(nfd, &resp);  // the caller may have died meanwhile
}

}  // namespace journal_detail

}  // namespace appliance
