// Every line written to the progress file "/tmp/update.progress", by this
// test program or any program it runs, in order. The writers make the file
// new (renamed over the name) or rewrite it in place; either way the file is
// closed after each line. Each such close is seen (fanotify) with the file
// it closed, which is read then: the next line cannot have been written
// yet, since every open in /tmp waits until the events before it were seen.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace progress_recorder {

class Recorder {
public:
    // The one recorder of this process, started at the first call; it sees
    // the program to its end.
    static Recorder &Get() {
        static Recorder *recorder = new Recorder();
        return *recorder;
    }
    // Forgets the lines seen so far.
    void Clear() {
        Sync();
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }
    // The lines seen so far, each without the spaces that fill it.
    std::vector<std::string> Lines() {
        Sync();
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    static constexpr const char *kProgress = "/tmp/update.progress";
    static constexpr const char *kSync = "/tmp/.progress-recorder-sync";

    Recorder() {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        EXPECT_GE(fan_, 0) << strerror(errno);
        EXPECT_EQ(fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                "/tmp"),
                  0)
            << strerror(errno);
        std::thread([this] { Loop(); }).detach();
    }

    // An open in /tmp returns only once every event before it was seen.
    void Sync() {
        int fd = open(kSync, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        unlink(kSync);
    }

    void Loop() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            ssize_t n = read(fan_, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            auto *e = reinterpret_cast<fanotify_event_metadata *>(buf);
            for (; FAN_EVENT_OK(e, n); e = FAN_EVENT_NEXT(e, n)) {
                if (e->fd < 0) continue;
                if ((e->mask & FAN_CLOSE_WRITE) != 0 && PathOf(e->fd) == kProgress) Record(e->fd);
                if ((e->mask & FAN_OPEN_PERM) != 0) {
                    fanotify_response allow = {e->fd, FAN_ALLOW};
                    if (write(fan_, &allow, sizeof(allow)) != sizeof(allow)) ADD_FAILURE() << strerror(errno);
                }
                close(e->fd);
            }
        }
    }

    static std::string PathOf(int fd) {
        char path[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path));
        return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
    }

    void Record(int fd) {
        char text[256];
        ssize_t n = pread(fd, text, sizeof(text), 0);
        std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
        line.erase(line.find_last_not_of(' ') + 1);
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(line);
    }

    int fan_ = -1;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace progress_recorder
