// Shared by the harnesses: they run only inside the appliance sandbox (the
// parsers read and write the appliance's fixed paths), keep their files in a
// directory of their own there, and turn a broken expectation into a crash
// that libFuzzer reports with its input.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "appliance_support.h"

namespace fuzz {

// Called from LLVMFuzzerInitialize: refuses to run on this machine itself.
inline void RequireSandbox() {
    if (!appliance::InSandbox()) {
        fprintf(stderr, "fuzz: run inside the appliance sandbox (scripts/fuzz does)\n");
        exit(2);
    }
}

[[noreturn]] inline void Fail(const char *file, int line, const char *what) {
    fprintf(stderr, "fuzz: %s:%d expectation failed: %s\n", file, line, what);
    abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::Fail(__FILE_NAME__, __LINE__, #cond))

// libFuzzer's timer signal looks for hangs once a second and interrupts
// whatever call is under way; the appliance has no such timer. Called at the
// start of each input by harnesses whose code waits on children or pipes: the
// handler (installed after LLVMFuzzerInitialize) is made to restart them.
inline void RestartCallsAfterTimer() {
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction sa;
    if (sigaction(SIGALRM, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) {
        sa.sa_flags |= SA_RESTART;
        sigaction(SIGALRM, &sa, nullptr);
    }
}

// Replaces a file's contents; the file stays the same inode.
inline void WriteBytes(const std::string &path, std::string_view bytes, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) Fail(__FILE_NAME__, __LINE__, ("open " + path).c_str());
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) Fail(__FILE_NAME__, __LINE__, ("write " + path).c_str());
        done += static_cast<size_t>(n);
    }
    close(fd);
    chmod(path.c_str(), mode);
}

// The harness's own directory inside the sandbox, made empty.
inline std::string WorkDir(const std::string &name) {
    std::string dir = "/tmp/fuzz/" + name;
    appliance::RemoveAll(dir);
    appliance::MakeDirs(dir, 0755);
    return dir;
}

}  // namespace fuzz
