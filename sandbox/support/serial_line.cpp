/*
 * Gives tests a pseudo-terminal in place of "/dev/ttyS1". The constructor opens the master and
 * binds the slave over the line's path. Written drains the master up to a marker. Settings and
 * SetSettings go through the slave descriptor the test keeps, so they act on the line the programs
 * opened.
 */
#include "serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appliance_support.h"

namespace appliance {

namespace {

constexpr const char *kLine = "/dev/ttyS1";
// Passes the line's output processing unchanged and is no command byte.
constexpr char kMarker = '~';

[[noreturn]] void Fatal(const std::string &what) {
    fprintf(stderr, "serial line: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

}  // namespace

SerialLine::SerialLine() {
    if (!InSandbox()) Fatal("not inside the appliance sandbox");
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Fatal("posix_openpt");
    const char *slave = ptsname(master_);
    if (slave == nullptr) Fatal("ptsname");
    // A bind mount needs an existing file as its target, so an empty one is created and closed
    // first.
    int target = open(kLine, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
    if (target < 0) Fatal(std::string("create ") + kLine);
    close(target);
    if (mount(slave, kLine, nullptr, MS_BIND, nullptr) != 0) Fatal(std::string("bind ") + slave + " on " + kLine);
    slave_ = open(kLine, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) Fatal(std::string("open ") + kLine);
}

SerialLine::~SerialLine() {
    if (slave_ >= 0) close(slave_);
    // A detached unmount takes the binding away even while a program under test still holds the
    // line open.
    umount2(kLine, MNT_DETACH);
    if (master_ >= 0) close(master_);
}

std::string SerialLine::Written() {
    // The marker goes through the same line behind every earlier byte, so reading until it appears
    // collects all of them.
    if (write(slave_, &kMarker, 1) != 1) Fatal("write the marker");
    std::string bytes;
    for (;;) {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, -1) != 1) Fatal("the marker did not come through");
        char buf[256];
        ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0) Fatal("read the line");
        bytes.append(buf, static_cast<size_t>(n));
        // Only the last byte is checked: the marker ends the text, and a '~' that a program wrote
        // would only end it early if a read happened to stop right after it.
        if (!bytes.empty() && bytes.back() == kMarker) {
            bytes.pop_back();
            return bytes;
        }
    }
}

termios SerialLine::Settings() const {
    termios t;
    if (tcgetattr(slave_, &t) != 0) Fatal("tcgetattr");
    return t;
}

void SerialLine::SetSettings(const termios &settings) {
    if (tcsetattr(slave_, TCSANOW, &settings) != 0) Fatal("tcsetattr");
}

}  // namespace appliance
