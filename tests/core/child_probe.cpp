// A program for the process tests to run: it writes what it finds about
// itself (arguments, working directory, environment, descriptors, priority,
// session, parent, identity) to "/tmp/probe.report", one "key=value" a line,
// and exits with the N of an argument "exit=N" (else 0).
//
// The report appears whole (written beside it, then renamed), so a test can
// wait for a detached probe.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace {

std::string Link(const char *path) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    return n < 0 ? "closed" : std::string(buf, n);
}

std::string OpenDescriptorsFrom3() {
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd < 3 || fd == dirfd(dir)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    }
    closedir(dir);
    return list;
}

}  // namespace

int main(int argc, char **argv) {
    std::string r = "argc=" + std::to_string(argc) + "\n";
    int status = 0;
    for (int i = 0; i < argc; ++i) {
        r += "arg=" + std::string(argv[i]) + "\n";
        if (i > 0 && strncmp(argv[i], "exit=", 5) == 0) status = atoi(argv[i] + 5);
    }
    char cwd[4096];
    r += "cwd=" + std::string(getcwd(cwd, sizeof(cwd)) ? cwd : "?") + "\n";
    for (char **e = environ; *e != nullptr; ++e) r += "env=" + std::string(*e) + "\n";
    r += "fd0=" + Link("/proc/self/fd/0") + "\nfd1=" + Link("/proc/self/fd/1") + "\nfd2=" + Link("/proc/self/fd/2") + "\n";
    r += "fds=" + OpenDescriptorsFrom3() + "\n";
    errno = 0;
    r += "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    r += "pid=" + std::to_string(getpid()) + "\nppid=" + std::to_string(getppid()) + "\n";
    r += "sid=" + std::to_string(getsid(0)) + "\n";
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    r += "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) + "\n";
    r += "gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + "\n";

    FILE *fp = fopen("/tmp/probe.report.tmp", "w");
    if (fp == nullptr) return 125;
    bool written = fputs(r.c_str(), fp) >= 0;
    if (fclose(fp) != 0 || !written || rename("/tmp/probe.report.tmp", "/tmp/probe.report") != 0) return 125;
    return status;
}
