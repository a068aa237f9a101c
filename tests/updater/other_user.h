// Another user (uid 1000) at the names that a run as root writes in the
// shared /tmp: files and FIFOs made there before the run or at the moment
// the run frees the name, and processes of that user that act on what
// stands there.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <grp.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace other_user {

constexpr uid_t kUid = 1000;
constexpr const char *kLines = "can_continue=yes\nextramsg=\"All is well.\"\nreason=\n";

// What the other user makes at a name: a file that anyone may write, or a
// FIFO.
enum class Entry { kFile, kFifo };

inline std::string Name(Entry kind) { return kind == Entry::kFile ? "File" : "Fifo"; }
inline void PrintTo(Entry kind, std::ostream *os) { *os << Name(kind); }

// False when the name is taken.
inline bool Plant(Entry kind, const std::string &path, const std::string &content = kLines) {
    if (kind == Entry::kFifo) return mkfifo(path.c_str(), 0666) == 0 && lchown(path.c_str(), kUid, kUid) == 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool made = fchown(fd, kUid, kUid) == 0 && fchmod(fd, 0666) == 0 &&
                write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return made;
}

// Plants as the other user at `path` whenever the run removes, replaces or
// sets aside what is there and, when `heldOpen` is given, whenever the run
// opens that file, which the run then waits for: the entry is in place
// before the run goes on, so a name the run leaves free is always taken.
class Planter {
public:
    Planter(Entry kind, const std::string &path, const std::string &heldOpen = "",
            const std::string &content = kLines)
        : kind_(kind), path_(path), content_(content) {
        notify_ = inotify_init1(IN_CLOEXEC);
        EXPECT_GE(inotify_add_watch(notify_, std::filesystem::path(path).parent_path().c_str(),
                                    IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM),
                  0);
        if (!heldOpen.empty()) {
            opens_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
            EXPECT_GE(opens_, 0) << strerror(errno);
            EXPECT_EQ(fanotify_mark(opens_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, heldOpen.c_str()), 0);
        }
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { Loop(); });
    }
    ~Planter() {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        thread_.join();
        close(notify_), close(stop_[0]), close(stop_[1]);
        if (opens_ >= 0) close(opens_);
    }
    // How often an entry was planted while the run went on.
    int Planted() const { return planted_; }

private:
    void Loop() {
        for (;;) {
            pollfd p[3] = {{stop_[0], POLLIN, 0}, {notify_, POLLIN, 0}, {opens_, POLLIN, 0}};
            if (poll(p, opens_ >= 0 ? 3 : 2, -1) < 0 && errno == EINTR) continue;
            if (p[0].revents != 0) return;
            if (p[1].revents != 0) OnRemovals();
            if (opens_ >= 0 && p[2].revents != 0) OnOpens();
        }
    }
    void OnRemovals() {
        const std::string name = std::filesystem::path(path_).filename();
        alignas(inotify_event) char buf[4096];
        ssize_t n = read(notify_, buf, sizeof(buf));
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            if (e->len > 0 && name == e->name) PlantOnce();
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    void OnOpens() {
        alignas(fanotify_event_metadata) char buf[4096];
        ssize_t n = read(opens_, buf, sizeof(buf));
        auto *e = reinterpret_cast<fanotify_event_metadata *>(buf);
        for (; FAN_EVENT_OK(e, n); e = FAN_EVENT_NEXT(e, n)) {
            PlantOnce();
            fanotify_response allow = {e->fd, FAN_ALLOW};
            EXPECT_EQ(write(opens_, &allow, sizeof(allow)), static_cast<ssize_t>(sizeof(allow)));
            close(e->fd);
        }
    }
    void PlantOnce() { planted_ += Plant(kind_, path_, content_) ? 1 : 0; }

    Entry kind_;
    std::string path_, content_;
    int notify_ = -1, opens_ = -1, stop_[2] = {-1, -1};
    std::atomic<int> planted_ = 0;
    std::thread thread_;
};

// A process of the other user that runs `body` (given the write end of a
// pipe to report on) until it is ended; the test reads its reports.
class Process {
public:
    explicit Process(const std::function<void(int report)> &body) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(kUid, kUid, kUid) != 0 || setresuid(kUid, kUid, kUid) != 0)
                _exit(126);
            body(fds[1]);
            for (;;) pause();
        }
        close(fds[1]);
        reports_ = fds[0];
    }
    ~Process() {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(reports_);
    }
    // The next report of `T`; false when the process ended first.
    template <typename T>
    bool Read(T &value) {
        char *p = reinterpret_cast<char *>(&value);
        for (size_t got = 0; got < sizeof(T);) {
            ssize_t n = read(reports_, p + got, sizeof(T) - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int reports_ = -1;
};

// Runs `body` as the other user (a process of their own) and waits for it;
// true when the body said it succeeded.
inline bool Does(const std::function<bool()> &body) {
    Process user([&](int report) {
        const char ok = body() ? 1 : 0;
        if (write(report, &ok, 1) != 1) _exit(1);
    });
    char ok = 0;
    return user.Read(ok) && ok == 1;
}

// A new file of the caller's own at `path`, never through what stands there.
inline bool WriteNewFile(const std::string &path, const std::string &content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written;
}

// The run's own regular file, of one name, that no one else may write and
// everyone may read.
inline void ExpectRunsOwnFile(const std::string &path) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_nlink, 1u) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
}

}  // namespace other_user
