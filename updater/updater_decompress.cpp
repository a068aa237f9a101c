// The decompression of the staged system tarball: a child runs xz from the
// tarball into the new one while the updater polls it once a second for the
// progress file, and the child ends with the updater, so that a killed run
// leaves no xz writing on.
#include "updater_decompress.h"

#include "updater.h"
#include "updater_file.h"
#include "updater_move.h"
#include "updater_place.h"
#include "updater_scratch_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>

// The share of the tarball written, scaled so that the expected size gives
// 70. Without an expected size there is nothing to scale by: 0.
extern "C" int UPDTDecompressProgress(int64_t llWritten, int64_t llExtractSize) {
    if (llExtractSize <= 0 || llWritten <= 0) return 0;
    int64_t q = (llWritten / 1024 * 100) / llExtractSize;
    // A share far past the expected size is still "done", never a value
    // that wraps into a negative one (which would read as an error code).
    if (q > INT_MAX) q = INT_MAX;
    return static_cast<int>(static_cast<int>(q) * 0.7);
}

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// A descriptor that becomes readable when the child ends, or -1 on kernels
// without one.
int ChildEndDescriptor(pid_t child) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
#else
    (void)child;
    return -1;
#endif
}

// A second between two polls, cut short when the child ends: the staging
// goes on at once instead of waiting out the rest of the second.
void PauseForChild(int pidfd) {
    if (pidfd >= 0) {
        pollfd p = {pidfd, POLLIN, 0};
        if (poll(&p, 1, 1000) >= 0) return;
    }
    sleep(1);
}

// Polls the decompression child once a second, writing its progress, until
// it has ended; true when it exited with 0.
bool WaitForDecompression(pid_t child, int tarFd, const char *szTar, int64_t llExtractSize) {
    Descriptor pidfd{ChildEndDescriptor(child)};
    int64_t written = 0;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
            // Not ours to wait for any more: its result is lost, so it failed.
            syslog(LOG_ERR, "%s:%d failed to wait for the decompression [%m]", __FILE_NAME__, __LINE__);
            return false;
        }
        if (done == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
            if (WIFSIGNALED(status))
                syslog(LOG_ERR, "%s:%d the decompression was killed by signal %d", __FILE_NAME__, __LINE__,
                       WTERMSIG(status));
            return false;
        }
        struct stat st;
        if (fstat(tarFd, &st) == 0)
            written = st.st_size;
        else if (errno != ENOENT)
            syslog(LOG_ERR, "%s:%d failed to stat %s, err=%m", __FILE_NAME__, __LINE__, szTar);
        UPDTSetProgress('C', UPDTDecompressProgress(written, llExtractSize));
        PauseForChild(pidfd.fd);
    }
}

// A descriptor above the standard streams, which the child puts on
// "/dev/null" first (a run started with one of them closed gets it as a
// descriptor of its own).
int AboveStdio(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// In the decompression child: it ends with the updater, and with it the
// shell and xz that it waits for. A run killed meanwhile then leaves no xz
// writing on into a tarball that no run takes any more (a later run stages
// a new file), taking the volume's room. The child leads a process group
// of its own, which the shell and xz join, and the signal that the kernel
// sends it when the updater ends takes that whole group.
// false when it cannot be so: the group would be the updater's.
bool EndWithTheUpdater(pid_t updater) {
    if (setpgid(0, 0) != 0) return false;
    struct sigaction end = {};
    end.sa_handler = [](int) { kill(0, SIGKILL); };
    sigaction(SIGTERM, &end, nullptr);
    // A SIGTERM that whoever started the updater blocked would wait for
    // ever, and the group with it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (sigprocmask(SIG_UNBLOCK, &term, nullptr) != 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
    if (getppid() != updater) kill(0, SIGKILL);  // it ended before the signal was asked for
    return true;
}

// xz from `in` into `out` in a child that ends with the updater, polled
// for the progress; true when it exited with 0.
bool RunXz(int in, int out, const char *szTar, int64_t llExtractSize) {
    const char *cmd = "/usr/bin/xz -cd";
    const pid_t updater = getpid();
    pid_t child = VLIBCProcForkCloseIO();
    if (child < 0) {
        syslog(LOG_ERR, "%s:%d VLIBCProcFork fail[0x%04X %s:%d]", __FILE_NAME__, __LINE__, VLIBCErrorGet(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return false;
    }
    if (child == 0) {
        if (EndWithTheUpdater(updater) && dup2(in, STDIN_FILENO) >= 0 && dup2(out, STDOUT_FILENO) >= 0 &&
            UPDTExecute(cmd) == 0)
            _exit(0);
        syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", __FILE_NAME__, __LINE__, cmd);
        _exit(1);
    }
    return WaitForDecompression(child, out, szTar, llExtractSize);
}

}  // namespace

namespace updt {

// xz reads the tarball and writes the new one through descriptors opened
// here: the tarball only when it is a regular file, the new one made
// afresh. Nothing at either name is followed, and no FIFO is waited on.
bool Decompress(const char *szSource, const char *szTar, int64_t llExtractSize,
                const std::function<bool(const char *)> &beforePlace) {
    syslog(LOG_ERR, "%s:%d Decompress hda1.tgz to ZorvUpgrade.tar", __FILE_NAME__, __LINE__);
    Descriptor in{AboveStdio(updt::OpenRegular(szSource, false))};
    if (in.fd < 0) {
        syslog(LOG_ERR, "%s:%d failed to open %s [%m]", __FILE_NAME__, __LINE__, szSource);
        return false;
    }
    ScratchDir scratch = ScratchDir::Make(szTar, ".zorvpart");
    const std::string name = LastName(szTar), made = scratch.path() + "/" + name;
    Descriptor out{scratch.ok() ? AboveStdio(openat(scratch.fd(), name.c_str(),
                                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644))
                                : -1};
    const bool done = out.fd >= 0 && fchmod(out.fd, 0644) == 0 && RunXz(in.fd, out.fd, szTar, llExtractSize) &&
                      SyncOpen(out.fd) && (!beforePlace || beforePlace(made.c_str())) &&
                      PutInPlace(made.c_str(), szTar) && SyncDirectory(DirectoryOf(szTar));
    if (!done && out.fd < 0) syslog(LOG_ERR, "%s:%d Failed to create %s [%m]", __FILE_NAME__, __LINE__, szTar);
    scratch.Remove();
    return done;
}

}  // namespace updt
