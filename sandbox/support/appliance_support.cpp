#include "appliance_support.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace appliance {

namespace {

constexpr const char *kSyslogCapture = "/sandbox/syslog";

[[noreturn]] void Fatal(const std::string &what) {
    fprintf(stderr, "appliance support: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

void RequireSandbox() {
    if (!InSandbox()) {
        fprintf(stderr, "appliance support: not inside the appliance sandbox; refusing to touch this machine\n");
        abort();
    }
}

}  // namespace

bool InSandbox() {
    struct stat st;
    return stat(kSyslogCapture, &st) == 0;
}

void MakeDirs(const std::string &path, mode_t mode) {
    RequireSandbox();
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        errno = ec.value();
        Fatal("mkdir -p " + path);
    }
    chmod(path.c_str(), mode);
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    RequireSandbox();
    fs::path p(path);
    if (p.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) Fatal("open " + path);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) Fatal("write " + path);
        done += static_cast<size_t>(n);
    }
    close(fd);
    chmod(path.c_str(), mode);
}

std::optional<std::string> ReadFileIfExists(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string ReadFile(const std::string &path) {
    auto content = ReadFileIfExists(path);
    if (!content) Fatal("read " + path);
    return *content;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void RemoveAll(const std::string &path) {
    RequireSandbox();
    std::error_code ec;
    fs::remove_all(path, ec);
}

void WriteKeyValues(const std::string &path, const std::vector<std::pair<std::string, std::string>> &kv) {
    std::string text;
    for (const auto &[k, v] : kv) text += k + "=" + v + "\n";
    WriteFile(path, text);
}

void MountVolume(const std::string &path, uint64_t bytes) {
    MakeDirs(path);
    std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, data.c_str()) != 0) Fatal("mount volume " + path);
}

void Unmount(const std::string &path) {
    RequireSandbox();
    if (umount2(path.c_str(), MNT_DETACH) != 0) Fatal("umount " + path);
}

namespace {

constexpr const char *kImageDir = "/tmp/.sandbox-devices";
constexpr const char *kRealSfdisk = "/usr/libexec/ovx-sandbox/sfdisk";
constexpr const char *kApplianceSfdisk = "/sbin/sfdisk";
constexpr int kLoopMajor = 7;

// Descriptors that keep the loop devices attached: they are set to clear
// themselves on their last close, so they vanish with the sandbox.
std::vector<int> gLoopHolders;
int gImageCounter = 0;

void MakeImage(const std::string &path, uint64_t bytes) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) Fatal("create image " + path);
    close(fd);
}

std::string NewImage(uint64_t bytes) {
    MakeDirs(kImageDir, 0700);
    std::string path = std::string(kImageDir) + "/image" + std::to_string(++gImageCounter);
    MakeImage(path, bytes);
    return path;
}

void MakeNode(const std::string &node, dev_t dev) {
    unlink(node.c_str());
    if (mknod(node.c_str(), S_IFBLK | 0660, dev) != 0) Fatal("mknod " + node);
}

// Attaches a free loop device to `image` (from `offset`, `bytes` long, 0 for
// the rest) and gives it the node `node`.
void AttachLoop(const std::string &image, const std::string &node, uint64_t offset, uint64_t bytes) {
    RequireSandbox();
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0 || backing < 0) Fatal("open loop-control or " + image);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) Fatal("LOOP_CTL_GET_FREE");
        dev_t dev = makedev(kLoopMajor, static_cast<unsigned>(n));
        std::string own = "/dev/loop" + std::to_string(n);
        MakeNode(own, dev);
        int fd = open(own.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) Fatal("open " + own);
        loop_config config = {};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = bytes;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            gLoopHolders.push_back(fd);
            close(backing);
            close(control);
            if (node != own) MakeNode(node, dev);
            return;
        }
        // Another sandbox took this one between the two calls: next one.
        close(fd);
        if (errno != EBUSY) Fatal("LOOP_CONFIGURE " + own);
    }
    Fatal("no free loop device");
}

}  // namespace

namespace {
std::map<std::string, std::string> gDeviceImages;  // node -> backing file
}

void MakeBlockDevice(const std::string &node, uint64_t bytes) {
    std::string image = NewImage(bytes);
    AttachLoop(image, node, 0, bytes);
    gDeviceImages[node] = image;
}

void MakeBlockDeviceOver(const std::string &node, const std::string &image, uint64_t bytes) {
    MakeImage(image, bytes);
    AttachLoop(image, node, 0, bytes);
}

void SnapshotBlockDevice(const std::string &node, const std::string &copyNode) {
    auto it = gDeviceImages.find(node);
    if (it == gDeviceImages.end()) Fatal("no block device " + node);
    // The loop device writes into its backing file only what the filesystem
    // above it has sent down: reading the file sees the device's contents.
    std::string copy = NewImage(0);
    std::error_code ec;
    fs::copy_file(it->second, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) Fatal("copy " + it->second);
    AttachLoop(copy, copyNode, 0, 0);
    gDeviceImages[copyNode] = copy;
}

std::string RealSfdisk() { return kRealSfdisk; }

void InstallSfdisk() {
    RequireSandbox();
    if (Exists(kRealSfdisk)) return;
    MakeDirs(fs::path(kRealSfdisk).parent_path());
    std::error_code ec;
    // On a merged /usr, /sbin/sfdisk is this machine's own sfdisk: keep it.
    fs::copy_file(kApplianceSfdisk, kRealSfdisk, ec);
    if (ec) Fatal("keep " + std::string(kApplianceSfdisk));
    fs::remove(kApplianceSfdisk, ec);
    fs::copy_file(std::string(OVX_BINARY_DIR) + "/sandbox/sfdisk_standin", kApplianceSfdisk, ec);
    if (ec) Fatal("install the sfdisk stand-in");
    chmod(kApplianceSfdisk, 0755);
}

std::string InstallStandIn(const std::string &path, const std::string &script) {
    RequireSandbox();
    std::string kept = "/usr/libexec/ovx-sandbox/" + fs::path(path).filename().string();
    std::error_code ec;
    if (!Exists(kept) && Exists(path)) {
        MakeDirs(fs::path(kept).parent_path());
        fs::copy_file(path, kept, ec);
        if (ec) {
            errno = ec.value();
            Fatal("keep " + path);
        }
    }
    // A new file, not a rewrite: the old one may still be running.
    fs::remove(path, ec);
    WriteFile(path, script, 0755);
    return kept;
}

namespace {

void RunOrDie(const std::vector<std::string> &argv) {
    RunResult r = RunProgram(argv);
    if (r.status != 0) {
        fprintf(stderr, "appliance support: %s failed (%d): %s%s\n", argv[0].c_str(), r.status, r.out.c_str(),
                r.err.c_str());
        abort();
    }
}

}  // namespace

void MakeDisk(const std::string &disk, uint64_t sectors, const std::vector<Partition> &parts) {
    InstallSfdisk();
    std::string image = NewImage(sectors * 512);
    std::string script = "label: dos\n";
    for (const auto &p : parts)
        script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    std::string scriptPath = image + ".sfdisk";
    WriteFile(scriptPath, script);
    RunOrDie({"/bin/sh", "-c", std::string(kRealSfdisk) + " -q --no-reread --no-tell-kernel " + image + " < " + scriptPath});
    AttachLoop(image, disk, 0, 0);
    for (size_t i = 0; i < parts.size(); ++i)
        AttachLoop(image, disk + std::to_string(i + 1), parts[i].start * 512, parts[i].sectors * 512);
}

namespace {

void FormatWith(const std::string &mkfs, const std::string &device,
                const std::vector<std::pair<std::string, std::string>> &files) {
    std::string stage = std::string(kImageDir) + "/fs-content" + std::to_string(++gImageCounter);
    MakeDirs(stage);
    for (const auto &[path, content] : files) WriteFile(stage + path, content);
    RunOrDie({mkfs, "-q", "-F", "-d", stage, device});
    RemoveAll(stage);
}

}  // namespace

void FormatExt4(const std::string &device, const std::vector<std::pair<std::string, std::string>> &files) {
    FormatWith("/sbin/mkfs.ext4", device, files);
}

void FormatExt2(const std::string &device, const std::vector<std::pair<std::string, std::string>> &files) {
    FormatWith("/sbin/mkfs.ext2", device, files);
}

void MountDevice(const std::string &device, const std::string &path, const std::string &type,
                 const std::string &options) {
    MakeDirs(path);
    if (mount(device.c_str(), path.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) != 0)
        Fatal("mount " + device + " on " + path);
}

void CraftMountTable(const std::string &table) {
    std::string path = std::string(kImageDir) + "/mounts" + std::to_string(++gImageCounter);
    MakeDirs(kImageDir, 0700);
    WriteFile(path, table);
    // "/proc/mounts" leads to this process's own mount table.
    std::string own = "/proc/" + std::to_string(getpid()) + "/mounts";
    if (mount(path.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) != 0) Fatal("bind " + own);
}

void SetInstallerEnvironment(bool installer) {
    RequireSandbox();
    if (installer) {
        std::error_code ec;
        fs::remove_all("/initrd", ec);
    } else {
        MakeDirs("/initrd");
    }
}

namespace {

void SendFd(int sock, int fd) {
    char dummy = 'f';
    iovec iov = {&dummy, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    if (sendmsg(sock, &msg, 0) != 1) _exit(126);
}

int ReceiveFd(int sock) {
    char dummy;
    iovec iov = {&dummy, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
}

// Every system call 405 of the program is handed to the parent to answer,
// and so is every call to journal; renameat2 fails with ENOSYS where the
// case asks for an older kernel. Built in the parent, where libseccomp may
// allocate: a test may have threads of its own (a planter, a recorder), and
// the child of a fork gets the allocator's locks in whatever state they were
// in, so one held by such a thread at the fork would hold the child before
// it ever reported its listener, and the test waiting for that for ever.
std::vector<sock_filter> Sys405Filter(const RunOptions &opt) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    int out = memfd_create("sys405-filter", MFD_CLOEXEC);
    std::vector<sock_filter> filter;
    struct stat st;
    bool ok = ctx != nullptr && out >= 0 && seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, 405, 0) == 0 &&
              (!opt.noRenameat2 || seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(renameat2), 0) == 0) &&
              journal_detail::AddRules(ctx, opt.journal, opt.noRenameat2) && seccomp_export_bpf(ctx, out) == 0 &&
              fstat(out, &st) == 0 && st.st_size > 0 && st.st_size % sizeof(sock_filter) == 0;
    if (ok) {
        filter.resize(static_cast<size_t>(st.st_size) / sizeof(sock_filter));
        ok = pread(out, filter.data(), static_cast<size_t>(st.st_size), 0) == st.st_size;
    }
    if (out >= 0) close(out);
    if (ctx != nullptr) seccomp_release(ctx);
    if (!ok) Fatal("the filter for system call 405");
    return filter;
}

// A message from the child between fork and exec, where stdio could wait
// on a lock that another thread of the test held at the fork.
void ChildSays(std::initializer_list<const char *> parts) {
    for (const char *part : parts)
        if (write(2, part, strlen(part)) < 0) return;
}

// In the child: the filter loaded, its listener handed to the parent. Only
// system calls: nothing here may allocate (see Sys405Filter). The child is
// root, so the filter needs no "no new privileges", which would keep a
// set-user-ID program from gaining its owner's rights.
void InstallSys405Listener(int sock, std::vector<sock_filter> &filter) {
    sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    int nfd = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (nfd < 0) {
        ChildSays({"appliance support: cannot install the filter for system call 405\n"});
        _exit(126);
    }
    SendFd(sock, nfd);
    close(nfd);
}

// One notification: system call 405 answered as the case asks, a call to
// journal kept and let run.
void Answer(int nfd, const RunOptions &opt, RunResult &result) {
    seccomp_notif *req = nullptr;
    seccomp_notif_resp *resp = nullptr;
    if (seccomp_notify_alloc(&req, &resp) != 0) Fatal("seccomp_notify_alloc");
    if (seccomp_notify_receive(nfd, req) != 0) {
        // The caller died before its call was handed over.
    } else if (req->data.nr != 405) {
        if (auto entry = journal_detail::Read(nfd, *req)) result.journal.push_back(std::move(*entry));
        journal_detail::Continue(nfd, *req);
    } else {
        long arg = static_cast<long>(req->data.args[0]);
        result.sys405.push_back(arg);
        const Sys405Answer &a = arg == 1 ? opt.alloc : opt.release;
        resp->id = req->id;
        resp->flags = 0;
        resp->val = 0;
        resp->error = a.kind == Sys405Answer::kEnosys ? -ENOSYS : a.kind == Sys405Answer::kErrno ? -a.error : 0;
        seccomp_notify_respond(nfd, resp);  // the caller may have died meanwhile
    }
    seccomp_notify_free(req, resp);
}

// Descendants that outlive the program still have their journaled calls
// let run, until the last of them is gone: a closed listener would fail
// those calls with ENOSYS.
void AnswerStragglers(int nfd, const RunOptions &opt) {
    std::thread([nfd, opt] {
        for (;;) {
            pollfd p = {nfd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
            if (p.revents & POLLIN) {
                RunResult unkept;
                Answer(nfd, opt, unkept);
            } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                break;
            }
        }
        close(nfd);
    }).detach();
}

bool Drain(int fd, std::string &into) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

int StatusCode(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &opt) {
    RequireSandbox();
    int outPipe[2], errPipe[2], sv[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        Fatal("pipe");
    std::vector<std::string> args = argv;
    if (!opt.argv0.empty()) args[0] = opt.argv0;
    std::vector<char *> cargv, cenv;
    for (auto &a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = opt.env;
    for (auto &e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    std::vector<sock_filter> filter = Sys405Filter(opt);

    pid_t pid = fork();
    if (pid < 0) Fatal("fork");
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (devnull > 2) close(devnull);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        for (int cap : opt.dropCapabilities)
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) _exit(126);
        InstallSys405Listener(sv[1], filter);
        if (opt.stdinClosed) close(0);
        if (opt.sigchldIgnored) signal(SIGCHLD, SIG_IGN);
        if (opt.umask) umask(*opt.umask);
        execve(argv[0].c_str(), cargv.data(), cenv.data());
        const char *why = strerrordesc_np(errno);  // a constant string, unlike strerror's
        ChildSays({"cannot run ", argv[0].c_str(), ": ", why != nullptr ? why : "unknown error", "\n"});
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    close(sv[1]);
    int nfd = ReceiveFd(sv[0]);
    close(sv[0]);

    RunResult result;
    bool outOpen = true, errOpen = true;
    bool exited = false;
    int st = 0;
    for (;;) {
        // Whether it had ended is asked before the poll: what it wrote
        // before it ended is then in the pipes, and a poll that finds
        // nothing means only descendants hold them open.
        if (!exited && waitpid(pid, &st, WNOHANG) == pid) exited = true;
        if (exited && !outOpen && !errOpen) break;
        pollfd fds[3] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                         {errOpen ? errPipe[0] : -1, POLLIN, 0},
                         {nfd, POLLIN, 0}};
        int n = poll(fds, 3, 50);
        if (n < 0 && errno != EINTR) Fatal("poll");
        if (n > 0) {
            if (fds[0].revents) outOpen = Drain(outPipe[0], result.out);
            if (fds[1].revents) errOpen = Drain(errPipe[0], result.err);
            if (nfd >= 0 && (fds[2].revents & POLLIN)) Answer(nfd, opt, result);
            if (nfd >= 0 && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                close(nfd);
                nfd = -1;
            }
        }
        // Descendants that outlive the program may keep its pipes open.
        if (exited && n == 0) break;
    }
    if (!exited) waitpid(pid, &st, 0);
    if (nfd >= 0 && opt.journal != 0)
        AnswerStragglers(nfd, opt);
    else if (nfd >= 0)
        close(nfd);
    close(outPipe[0]);
    close(errPipe[0]);
    result.status = StatusCode(st);
    return result;
}

std::string UpdaterPath() { return std::string(OVX_BINARY_DIR) + "/updater/updater"; }

RunResult RunUpdater(const std::vector<std::string> &args, const RunOptions &opt) {
    std::vector<std::string> argv = {UpdaterPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, opt);
}

namespace {

size_t gSyslogOffset = 0;
int gSyncCounter = 0;

// Sends a marker through /dev/log and waits until the capture shows it: then
// every message sent before it has been written too.
std::string SyncSyslog() {
    RequireSandbox();
    std::string mark = "mark-" + std::to_string(getpid()) + "-" + std::to_string(++gSyncCounter);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/dev/log");
    std::string datagram = "<15>Jan  1 00:00:00 sandbox-sync: " + mark;
    if (fd < 0 || sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                         sizeof(addr)) < 0)
        Fatal("syslog sync");
    close(fd);
    // However busy the machine, the capture gets there: a test that hangs
    // here is ended by the suite's own timeout, not by a guess of ours.
    for (;;) {
        std::string all = ReadFileIfExists(kSyslogCapture).value_or("");
        if (all.find(mark) != std::string::npos) return all;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            out += s[i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return out;
}

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE"
SyslogLine Parse(const std::string &raw) {
    SyslogLine line;
    std::string s = Unescape(raw);
    size_t pos = 0;
    if (!s.empty() && s[0] == '<') {
        size_t close = s.find('>');
        if (close != std::string::npos) {
            line.priority = atoi(s.substr(1, close - 1).c_str());
            pos = close + 1;
        }
    }
    if (s.size() >= pos + 16 && s[pos + 3] == ' ' && s[pos + 15] == ' ') pos += 16;
    size_t colon = s.find(": ", pos);
    if (colon == std::string::npos) {
        line.message = s.substr(pos);
        return line;
    }
    line.tag = s.substr(pos, colon - pos);
    if (auto bracket = line.tag.find('['); bracket != std::string::npos) line.tag.resize(bracket);
    line.message = s.substr(colon + 2);
    return line;
}

}  // namespace

std::vector<SyslogLine> Syslog() {
    std::string all = SyncSyslog();
    // A capture that outgrew its limit started again from empty.
    if (gSyslogOffset > all.size()) gSyslogOffset = 0;
    std::vector<SyslogLine> lines;
    std::istringstream in(all.substr(gSyslogOffset));
    std::string raw;
    while (std::getline(in, raw)) {
        SyslogLine line = Parse(raw);
        if (line.tag != "sandbox-sync") lines.push_back(line);
    }
    return lines;
}

bool SyslogContains(const std::string &needle) {
    for (const auto &l : Syslog())
        if (l.message.find(needle) != std::string::npos) return true;
    return false;
}

void SyslogClear() { gSyslogOffset = SyncSyslog().size(); }

std::string ReadProgress() {
    int fd = open("/tmp/update.progress", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    flock(fd, LOCK_SH);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    flock(fd, LOCK_UN);
    close(fd);
    return text;
}

std::string LastUpdateLogLine() {
    std::string log = ReadFileIfExists("/var/log/zorvupdate.log").value_or("");
    if (log.empty()) return "";
    size_t end = log.size() - 1, start = log.rfind('\n', end - 1);
    std::string line = log.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
    return line.substr(line.find('\t') + 1);
}

}  // namespace appliance
