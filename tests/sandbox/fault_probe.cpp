// Makes the calls it is given, each through the C library's own function,
// and prints what each gave: "ok" or the errno's name, one line each.
// What it needs around them (opening a file to sync, closing it again) it
// does through the system call itself, which no preloaded library sees. A
// step is one argument, its words separated by spaces:
//   fsync P, fdatasync P, syncfs P, sync
//   rename A B, renameat D A B, exchange A B
//   write P, pwrite P, writev P          (one byte appended)
//   open P, open64 P, openat D N, creat P (O_CREAT), openr P (read only)
//   mkdir P, mkdirat D N
//   unlink P, unlinkat D N, rmdir P, rmdirat D N
//   close P
//   cd D                                 (changes directory, prints nothing)
//   run CMD...                           (system(); "ok" or "exit N")
//   fork STEP                            (the step in a fork of the probe)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Around the calls under test, unseen by the preload.
int RawOpen(const std::string &path, int flags) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0644));
}

void RawClose(int fd) { syscall(SYS_close, fd); }

// `call` on a descriptor of `path` opened with `flags`.
int OnFd(const std::string &path, int flags, const std::function<int(int)> &call) {
    int fd = RawOpen(path, flags);
    if (fd < 0) return -1;
    int rc = call(fd);
    int saved = errno;
    RawClose(fd);
    errno = saved;
    return rc;
}

// `call` with a descriptor of directory `dir`.
int InDir(const std::string &dir, const std::function<int(int)> &call) {
    return OnFd(dir, O_RDONLY | O_DIRECTORY, call);
}

// An open through the C library whose descriptor is then closed unseen.
int Opened(int fd) {
    if (fd >= 0) RawClose(fd);
    return fd < 0 ? -1 : 0;
}

const char kByte[] = "x";
const int kAppend = O_WRONLY | O_APPEND;

int Step(const Words &w);

const std::map<std::string, std::function<int(const Words &)>> kCalls = {
    {"fsync", [](const Words &w) { return OnFd(w[1], O_RDONLY, fsync); }},
    {"fdatasync", [](const Words &w) { return OnFd(w[1], O_RDONLY, fdatasync); }},
    {"syncfs", [](const Words &w) { return OnFd(w[1], O_RDONLY, syncfs); }},
    {"sync", [](const Words &) { return sync(), 0; }},
    {"rename", [](const Words &w) { return rename(w[1].c_str(), w[2].c_str()); }},
    {"renameat",
     [](const Words &w) { return InDir(w[1], [&](int d) { return renameat(d, w[2].c_str(), d, w[3].c_str()); }); }},
    {"exchange",
     [](const Words &w) { return renameat2(AT_FDCWD, w[1].c_str(), AT_FDCWD, w[2].c_str(), RENAME_EXCHANGE); }},
    {"write", [](const Words &w) { return OnFd(w[1], kAppend, [](int fd) { return int(write(fd, kByte, 1)) - 1; }); }},
    {"pwrite",
     [](const Words &w) { return OnFd(w[1], kAppend, [](int fd) { return int(pwrite(fd, kByte, 1, 0)) - 1; }); }},
    {"writev",
     [](const Words &w) {
         return OnFd(w[1], kAppend, [](int fd) {
             struct iovec v = {const_cast<char *>(kByte), 1};
             return int(writev(fd, &v, 1)) - 1;
         });
     }},
    {"open", [](const Words &w) { return Opened(open(w[1].c_str(), O_WRONLY | O_CREAT, 0644)); }},
    {"open64", [](const Words &w) { return Opened(open64(w[1].c_str(), O_WRONLY | O_CREAT, 0644)); }},
    {"openat",
     [](const Words &w) {
         return InDir(w[1], [&](int d) { return Opened(openat(d, w[2].c_str(), O_WRONLY | O_CREAT, 0644)); });
     }},
    {"creat", [](const Words &w) { return Opened(creat(w[1].c_str(), 0644)); }},
    {"openr", [](const Words &w) { return Opened(open(w[1].c_str(), O_RDONLY)); }},
    {"mkdir", [](const Words &w) { return mkdir(w[1].c_str(), 0755); }},
    {"mkdirat", [](const Words &w) { return InDir(w[1], [&](int d) { return mkdirat(d, w[2].c_str(), 0755); }); }},
    {"unlink", [](const Words &w) { return unlink(w[1].c_str()); }},
    {"unlinkat", [](const Words &w) { return InDir(w[1], [&](int d) { return unlinkat(d, w[2].c_str(), 0); }); }},
    {"rmdir", [](const Words &w) { return rmdir(w[1].c_str()); }},
    {"rmdirat",
     [](const Words &w) { return InDir(w[1], [&](int d) { return unlinkat(d, w[2].c_str(), AT_REMOVEDIR); }); }},
    {"close",
     [](const Words &w) {
         int fd = RawOpen(w[1], O_RDONLY);
         return fd < 0 ? -1 : close(fd);
     }},
};

void Print(const std::string &line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void Report(int rc) { Print(rc == 0 ? "ok" : strerrorname_np(errno)); }

void Run(const Words &w) {
    std::string cmd;
    for (size_t i = 1; i < w.size(); ++i) cmd += (i > 1 ? " " : "") + w[i];
    int status = system(cmd.c_str());
    Print(status == 0 ? "ok" : "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

void Fork(const Words &w) {
    pid_t child = fork();
    if (child == 0) {
        Step(Words(w.begin() + 1, w.end()));
        _exit(0);
    }
    waitpid(child, nullptr, 0);
}

Words Split(const std::string &step) {
    Words words;
    std::istringstream in(step);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

int Step(const Words &w) {
    if (w.empty()) return 2;
    if (w[0] == "cd") return chdir(w[1].c_str()) == 0 ? 0 : 1;
    if (w[0] == "run") return Run(w), 0;
    if (w[0] == "fork") return Fork(w), 0;
    auto call = kCalls.find(w[0]);
    if (call == kCalls.end()) {
        fprintf(stderr, "fault_probe: unknown step %s\n", w[0].c_str());
        return 2;
    }
    Report(call->second(w));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (Step(Split(argv[i])) != 0) return 2;
    return 0;
}
