// appliance: runs one command inside a throwaway simulated appliance root.
//
// The root lives in new mount, IPC, PID and UTS namespaces and disappears
// with the command: the host's programs and libraries are visible through
// copy-on-write overlays of /usr and /etc, while /tmp, /run, /var, /root and
// /dev are fresh, /dev/log is captured to /sandbox/syslog, and the project's
// directories are visible read-only at their own paths. Nothing on the host
// is changed.
//
//   appliance [--project DIR]... [--writable DIR]... [--fixture DIR]
//             [--volume PATH:SIZE]... [--install FILE:PATH]... [--installer]
//             [--sys405 enosys|ok|ERRNO] -- COMMAND [ARG]...
//
// --writable shows a host directory read-write at its own path (after the
// project trees, so it may lie inside one): the one place where a command
// leaves results on the host, such as a fuzzer's corpus and findings.
//
// --install copies a program of ours (a stand-in for an appliance program
// this machine lacks or has in another form, such as cksum) to its
// appliance path inside the sandbox.

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *kStaging = "/tmp";  // a private tmpfs once the namespace exists
constexpr const char *kRoot = "/tmp/root";
constexpr const char *kState = "/tmp/state";

struct Volume {
    std::string path;
    std::string size;
};

struct Install {
    std::string from;
    std::string to;
};

struct Options {
    std::vector<std::string> projects;
    std::vector<std::string> writables;
    std::string fixture;
    std::vector<Volume> volumes;
    std::vector<Install> installs;
    bool installer = false;
    std::string sys405;  // empty: as the kernel answers
    std::vector<char *> command;
};

[[noreturn]] void Die(const std::string &what) {
    fprintf(stderr, "appliance: %s: %s\n", what.c_str(), strerror(errno));
    _exit(125);
}

[[noreturn]] void Usage() {
    fprintf(stderr,
            "usage: appliance [--project DIR]... [--writable DIR]... [--fixture DIR]\n"
            "                 [--volume PATH:SIZE]... [--install FILE:PATH]... [--installer]\n"
            "                 [--sys405 enosys|ok|ERRNO] -- COMMAND [ARG]...\n");
    exit(125);
}

Options ParseOptions(int argc, char **argv) {
    Options opt;
    int i = 1;
    auto value = [&](const char *name) -> std::string {
        if (i + 1 >= argc) {
            fprintf(stderr, "appliance: %s needs a value\n", name);
            Usage();
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--project") {
            opt.projects.push_back(fs::absolute(value("--project")).lexically_normal().string());
        } else if (a == "--writable") {
            opt.writables.push_back(fs::absolute(value("--writable")).lexically_normal().string());
        } else if (a == "--fixture") {
            opt.fixture = fs::absolute(value("--fixture")).string();
        } else if (a == "--volume") {
            std::string v = value("--volume");
            auto colon = v.rfind(':');
            if (colon == std::string::npos || v[0] != '/') Usage();
            opt.volumes.push_back({v.substr(0, colon), v.substr(colon + 1)});
        } else if (a == "--install") {
            std::string v = value("--install");
            auto colon = v.rfind(':');
            if (colon == std::string::npos || colon + 1 >= v.size() || v[colon + 1] != '/') Usage();
            opt.installs.push_back({fs::absolute(v.substr(0, colon)).string(), v.substr(colon + 1)});
        } else if (a == "--installer") {
            opt.installer = true;
        } else if (a == "--sys405") {
            opt.sys405 = value("--sys405");
        } else {
            Usage();
        }
    }
    for (; i < argc; ++i) opt.command.push_back(argv[i]);
    if (opt.command.empty()) Usage();
    opt.command.push_back(nullptr);
    return opt;
}

void Mount(const std::string &src, const std::string &dst, const char *type, unsigned long flags,
           const std::string &data = "") {
    if (mount(src.c_str(), dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        Die("mount " + src + " on " + dst);
}

void MakeDir(const std::string &path, mode_t mode = 0755) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Die("mkdir " + path);
    chmod(path.c_str(), mode);
}

void MakeDirs(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        errno = ec.value();
        Die("mkdir -p " + path);
    }
}

void Symlink(const std::string &target, const std::string &link) {
    if (symlink(target.c_str(), link.c_str()) != 0) Die("symlink " + link);
}

void Tmpfs(const std::string &dst, const char *mode) {
    MakeDir(dst);
    Mount("tmpfs", dst, "tmpfs", MS_NOSUID, std::string("mode=") + mode);
}

// A copy-on-write view of a host directory: reads see the host, writes stay
// in the sandbox.
void Overlay(const std::string &hostDir, const std::string &name) {
    std::string up = std::string(kState) + "/" + name + ".up", wk = std::string(kState) + "/" + name + ".wk";
    MakeDir(up);
    MakeDir(wk);
    std::string dst = std::string(kRoot) + hostDir;
    MakeDir(dst);
    Mount("overlay", dst, "overlay", 0, "lowerdir=" + hostDir + ",upperdir=" + up + ",workdir=" + wk);
}

void ReadOnlyBind(const std::string &src, const std::string &dst) {
    Mount(src, dst, nullptr, MS_BIND | MS_REC);
    Mount("none", dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID);
}

void Node(const std::string &name, mode_t mode, int major, int minor) {
    std::string path = std::string(kRoot) + "/dev/" + name;
    if (mknod(path.c_str(), mode, makedev(major, minor)) != 0) Die("mknod " + path);
    chmod(path.c_str(), mode & 07777);
}

void BuildDev() {
    std::string dev = std::string(kRoot) + "/dev";
    Tmpfs(dev, "0755");
    Node("null", S_IFCHR | 0666, 1, 3);
    Node("zero", S_IFCHR | 0666, 1, 5);
    Node("full", S_IFCHR | 0666, 1, 7);
    Node("random", S_IFCHR | 0666, 1, 8);
    Node("urandom", S_IFCHR | 0666, 1, 9);
    Node("tty", S_IFCHR | 0666, 5, 0);
    Node("fuse", S_IFCHR | 0666, 10, 229);
    Node("loop-control", S_IFCHR | 0660, 10, 237);
    MakeDir(dev + "/pts");
    Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    Symlink("pts/ptmx", dev + "/ptmx");
    Tmpfs(dev + "/shm", "1777");
    Symlink("/proc/self/fd", dev + "/fd");
    Symlink("/proc/self/fd/0", dev + "/stdin");
    Symlink("/proc/self/fd/1", dev + "/stdout");
    Symlink("/proc/self/fd/2", dev + "/stderr");
}

// The appliance's syslog socket; its datagrams are captured by a child.
int BindSyslogSocket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/dev/log", kRoot);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) Die("bind /dev/log");
    chmod(addr.sun_path, 0666);
    return fd;
}

// Detached copies of the project trees and then of the writable
// directories, taken before /tmp is covered (a clone of the project may live
// there).
std::vector<int> CloneProjects(const Options &opt) {
    std::vector<int> fds;
    std::vector<std::string> all = opt.projects;
    all.insert(all.end(), opt.writables.begin(), opt.writables.end());
    for (const auto &p : all) {
        int fd = static_cast<int>(
            syscall(SYS_open_tree, AT_FDCWD, p.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
        if (fd < 0) Die("open_tree " + p);
        fds.push_back(fd);
    }
    return fds;
}

void Attach(int treeFd, const std::string &dst, bool readOnly) {
    if (syscall(SYS_move_mount, treeFd, "", AT_FDCWD, dst.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        Die("move_mount " + dst);
    if (readOnly) Mount("none", dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID);
    close(treeFd);
}

void BuildRoot(const Options &opt) {
    Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);
    std::vector<int> projectFds = CloneProjects(opt);
    Mount("tmpfs", kStaging, "tmpfs", 0, "mode=0700");
    MakeDir(kRoot);
    MakeDir(kState, 0700);
    Mount("tmpfs", kRoot, "tmpfs", 0, "mode=0755");

    Overlay("/usr", "usr");
    Overlay("/etc", "etc");
    for (const char *top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        std::string host = std::string("/") + top;
        std::error_code ec;
        if (fs::is_symlink(host, ec))
            Symlink(fs::read_symlink(host).string(), std::string(kRoot) + host);
        else if (fs::is_directory(host, ec))
            Overlay(host, top);
    }
    Tmpfs(std::string(kRoot) + "/tmp", "1777");
    Tmpfs(std::string(kRoot) + "/run", "0755");
    Tmpfs(std::string(kRoot) + "/var", "0755");
    Tmpfs(std::string(kRoot) + "/root", "0700");
    for (const char *d : {"/var/log", "/var/lib", "/var/cache", "/run/lock", "/etc.defaults", "/mnt", "/sandbox"})
        MakeDir(std::string(kRoot) + d);
    MakeDir(std::string(kRoot) + "/var/tmp", 01777);
    Symlink("/run", std::string(kRoot) + "/var/run");
    Symlink("/run/lock", std::string(kRoot) + "/var/lock");
    if (!opt.installer) MakeDir(std::string(kRoot) + "/initrd");

    MakeDir(std::string(kRoot) + "/proc");
    Mount("proc", std::string(kRoot) + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    MakeDir(std::string(kRoot) + "/sys");
    ReadOnlyBind("/sys", std::string(kRoot) + "/sys");
    BuildDev();

    for (size_t i = 0; i < projectFds.size(); ++i) {
        bool readOnly = i < opt.projects.size();
        std::string dst = std::string(kRoot) + (readOnly ? opt.projects[i] : opt.writables[i - opt.projects.size()]);
        MakeDirs(dst);
        Attach(projectFds[i], dst, readOnly);
    }
}

void EnterRoot() {
    if (chdir(kRoot) != 0) Die("chdir root");
    if (syscall(SYS_pivot_root, ".", ".") != 0) Die("pivot_root");
    if (umount2(".", MNT_DETACH) != 0) Die("umount old root");
    if (chdir("/") != 0) Die("chdir /");
}

// Copies the fixture tree over the root: its "etc.defaults/VERSION" becomes
// "/etc.defaults/VERSION", and so on.
void CopyFixture(int fd) {
    std::error_code ec;
    fs::path src = "/proc/self/fd/" + std::to_string(fd);
    for (const auto &entry : fs::directory_iterator(src, ec)) {
        fs::copy(entry.path(), fs::path("/") / entry.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks,
                 ec);
        if (ec) break;
    }
    if (ec) {
        errno = ec.value();
        Die("copy fixture");
    }
    close(fd);
}

// Runs after the root is entered: the sources are in the project trees,
// visible at their own paths, and the targets land in the copy-on-write
// layers.
void InstallPrograms(const Options &opt) {
    for (const auto &in : opt.installs) {
        std::error_code ec;
        fs::create_directories(fs::path(in.to).parent_path(), ec);
        fs::copy_file(in.from, in.to, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            errno = ec.value();
            Die("install " + in.from + " as " + in.to);
        }
        chmod(in.to.c_str(), 0755);
    }
}

void MountVolumes(const Options &opt) {
    for (const auto &v : opt.volumes) {
        MakeDirs(v.path);
        Mount("tmpfs", v.path, "tmpfs", 0, "size=" + v.size + ",mode=0755");
    }
}

// The capture lives in the sandbox's memory. A test's run logs a few
// kilobytes, but an hour of fuzzing logs gigabytes, enough to starve the
// whole machine: past this size the capture starts again from empty.
constexpr off_t kSyslogCaptureLimit = 64 << 20;

// Writes each datagram as one line; backslashes and line feeds inside a
// message are escaped so that one message is always one line.
[[noreturn]] void CaptureSyslog(int sock) {
    int out = open("/sandbox/syslog", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) Die("open /sandbox/syslog");
    off_t written = 0;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = recv(sock, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            _exit(0);
        }
        std::string line;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\\') line += "\\\\";
            else if (c == '\n') line += "\\n";
            else line += c;
        }
        line += '\n';
        if (written + static_cast<off_t>(line.size()) > kSyslogCaptureLimit) {
            if (ftruncate(out, 0) != 0) _exit(1);
            written = 0;
        }
        ssize_t w = write(out, line.data(), line.size());
        if (w < 0) _exit(1);
        written += w;
    }
}

void InstallSys405(const std::string &mode) {
    if (mode.empty()) return;
    int err;
    if (mode == "enosys") err = ENOSYS;
    else if (mode == "ok") err = 0;
    else err = atoi(mode.c_str());
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr || seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), 405, 0) != 0 || seccomp_load(ctx) != 0) {
        fprintf(stderr, "appliance: cannot install the filter for system call 405\n");
        _exit(125);
    }
    seccomp_release(ctx);
}

int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}

// Process 1 of the sandbox: builds the root, runs the command, reaps every
// orphan, and takes everything left down with it.
[[noreturn]] void Init(const Options &opt, int fixtureFd, const std::string &cwd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    BuildRoot(opt);
    int sock = BindSyslogSocket();
    EnterRoot();
    sethostname("ovx-appliance", 13);
    if (fixtureFd >= 0) CopyFixture(fixtureFd);
    InstallPrograms(opt);
    MountVolumes(opt);
    int capture = open("/sandbox/syslog", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (capture < 0) Die("create /sandbox/syslog");
    close(capture);

    pid_t logger = fork();
    if (logger < 0) Die("fork");
    if (logger == 0) CaptureSyslog(sock);
    close(sock);

    pid_t child = fork();
    if (child < 0) Die("fork");
    if (child == 0) {
        if (chdir(cwd.c_str()) != 0 && chdir("/") != 0) Die("chdir");
        InstallSys405(opt.sys405);
        execvp(opt.command[0], opt.command.data());
        fprintf(stderr, "appliance: cannot run %s: %s\n", opt.command[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        int st;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) Die("waitpid");
        if (pid == child) {
            status = st;
            break;
        }
    }
    kill(-1, SIGKILL);
    _exit(ExitCode(status));
}

pid_t gInit = -1;

void ForwardKill(int) {
    if (gInit > 0) kill(gInit, SIGKILL);
}

}  // namespace

int main(int argc, char **argv) {
    Options opt = ParseOptions(argc, argv);
    if (geteuid() != 0) {
        fprintf(stderr, "appliance: must run as root\n");
        return 125;
    }
    int fixtureFd = -1;
    if (!opt.fixture.empty()) {
        fixtureFd = open(opt.fixture.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fixtureFd < 0) Die("open " + opt.fixture);
    }
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();

    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS) != 0) Die("unshare");
    pid_t init = fork();
    if (init < 0) Die("fork");
    if (init == 0) Init(opt, fixtureFd, cwd);
    gInit = init;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, ForwardKill);
    int status;
    while (waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) Die("waitpid");
    }
    // No exit handlers: this process has unshared its PID namespace, whose
    // init is gone, so a leak checker's helper thread could not even start.
    _exit(ExitCode(status));
}
