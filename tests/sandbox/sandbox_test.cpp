// The appliance sandbox itself: a fresh root with the host's programs, its
// own /tmp, /dev and syslog capture, volumes of a chosen size, and answers
// to system call 405.
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "appliance_support.h"

using namespace appliance;

TEST(Sandbox, FreshRootWithHostPrograms) {
    ASSERT_TRUE(InSandbox());
    EXPECT_TRUE(Exists("/bin/sh"));
    EXPECT_TRUE(Exists("/initrd"));
    EXPECT_TRUE(Exists("/dev/null"));
    EXPECT_FALSE(Exists("/tmp/update.progress"));
    std::string mounts = ReadFile("/proc/mounts");
    EXPECT_NE(mounts.find(" /tmp tmpfs "), std::string::npos);
    EXPECT_NE(mounts.find(" /usr overlay "), std::string::npos);
    EXPECT_NE(mounts.find(" /etc overlay "), std::string::npos);
    char host[64] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_STREQ(host, "ovx-appliance");
}

TEST(Sandbox, EtcIsCopyOnWrite) {
    // Writes land in the sandbox's own layer; the next sandbox starts clean.
    WriteFile("/etc/ovx-sandbox-probe", "x");
    EXPECT_EQ(ReadFile("/etc/ovx-sandbox-probe"), "x");
}

TEST(Sandbox, EtcHasNoProbeFromAnEarlierCase) { EXPECT_FALSE(Exists("/etc/ovx-sandbox-probe")); }

TEST(Sandbox, SyslogIsCaptured) {
    openlog("probe", 0, LOG_USER);
    syslog(LOG_ERR, "first line");
    syslog(LOG_ERR, "with a line feed\\n%s", "and more\n");
    closelog();
    auto lines = Syslog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tag, "probe");
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(lines[0].message, "first line");
    EXPECT_EQ(lines[1].message, "with a line feed\\nand more\n");
    SyslogClear();
    EXPECT_TRUE(Syslog().empty());
}

TEST(Sandbox, VolumeHasItsSize) {
    MountVolume("/volume1", 64ull << 20);
    struct statfs st;
    ASSERT_EQ(statfs("/volume1", &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.f_blocks) * st.f_bsize, 64ull << 20);
    EXPECT_NE(ReadFile("/proc/mounts").find(" /volume1 tmpfs "), std::string::npos);
}

TEST(Sandbox, InstallerEnvironmentHasNoInitrd) {
    SetInstallerEnvironment(true);
    EXPECT_FALSE(Exists("/initrd"));
    SetInstallerEnvironment(false);
    EXPECT_TRUE(Exists("/initrd"));
}

TEST(Sandbox, Sys405IsAnsweredAsAsked) {
    // A shell cannot make the call; perl can, and is on every Debian machine.
    std::vector<std::string> argv = {"/usr/bin/perl", "-e",
                                     "$!=0; my $a = syscall(405, 1); print 0+$!, \" \"; "
                                     "$!=0; my $b = syscall(405, 0); print 0+$!;"};
    RunOptions opt;
    opt.alloc = Sys405Answer::Errno(5);
    opt.release = Sys405Answer::Success();
    RunResult r = RunProgram(argv, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5 0");
    EXPECT_EQ(r.sys405, (std::vector<long>{1, 0}));

    RunResult plain = RunProgram(argv);
    EXPECT_EQ(plain.out, "38 38");
}

TEST(Sandbox, RunReportsStatusOutputAndSignals) {
    RunResult r = RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "kill -9 $$"}).status, 128 + 9);
    RunOptions opt;
    opt.argv0 = "/volume1/upd@te/updater";
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "tr '\\0' ' ' < /proc/$$/cmdline"}, opt).out.substr(0, 24),
              "/volume1/upd@te/updater ");
}
