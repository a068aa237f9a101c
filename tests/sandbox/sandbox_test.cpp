// The appliance sandbox itself: a fresh root with the host's programs, its
// own /tmp, /dev and syslog capture, volumes of a chosen size, and answers
// to system call 405.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "appliance_support.h"

using namespace appliance;

TEST(Sandbox, FreshRootWithHostPrograms) {
    // Without this assertion, the checks below would probe the host's own root instead of the
    // sandbox's.
    ASSERT_TRUE(InSandbox());
    EXPECT_TRUE(Exists("/bin/sh"));
    EXPECT_TRUE(Exists("/initrd"));
    EXPECT_TRUE(Exists("/dev/null"));
    // /tmp is the sandbox's own tmpfs, so a progress file left behind by an earlier run cannot
    // appear here.
    EXPECT_FALSE(Exists("/tmp/update.progress"));
    std::string mounts = ReadFile("/proc/mounts");
    EXPECT_NE(mounts.find(" /tmp tmpfs "), std::string::npos);
    EXPECT_NE(mounts.find(" /usr overlay "), std::string::npos);
    EXPECT_NE(mounts.find(" /etc overlay "), std::string::npos);
    char host[64] = {};
    // Passing sizeof - 1 keeps the zeroed last byte as the terminator, even if the name is
    // truncated.
    gethostname(host, sizeof(host) - 1);
    EXPECT_STREQ(host, "ovx-appliance");
}

TEST(Sandbox, EtcIsCopyOnWrite) {
    // Writes land in the sandbox's own layer; the next sandbox starts clean.
    WriteFile("/etc/ovx-sandbox-probe", "x");
    EXPECT_EQ(ReadFile("/etc/ovx-sandbox-probe"), "x");
}

// This check means something only when it runs after EtcIsCopyOnWrite in the same binary. gtest
// runs tests in declaration order unless shuffling is on.
TEST(Sandbox, EtcHasNoProbeFromAnEarlierCase) { EXPECT_FALSE(Exists("/etc/ovx-sandbox-probe")); }

TEST(Sandbox, SyslogIsCaptured) {
    openlog("probe", 0, LOG_USER);
    syslog(LOG_ERR, "first line");
    syslog(LOG_ERR, "with a line feed\\n%s", "and more\n");
    closelog();
    auto lines = Syslog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tag, "probe");
    // The stored priority carries the facility and the level together.
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(lines[0].message, "first line");
    EXPECT_EQ(lines[1].message, "with a line feed\\nand more\n");
    SyslogClear();
    EXPECT_TRUE(Syslog().empty());
}

// A long fuzz run logs gigabytes: the capture, held in memory, must not grow
// with it.
TEST(Sandbox, SyslogCaptureStaysBounded) {
    const std::string chunk(8000, 'x');
    openlog("probe", 0, LOG_USER);
    // 10000 chunks of 8000 bytes come to about 80 MB, more than the 64 MiB ceiling checked below,
    // so the capture must drop older content.
    for (int i = 0; i < 10000; ++i) syslog(LOG_ERR, "%s", chunk.c_str());
    syslog(LOG_ERR, "last line");
    closelog();
    auto lines = Syslog();
    ASSERT_FALSE(lines.empty());
    // Whatever is dropped, the newest message must survive.
    EXPECT_EQ(lines.back().message, "last line");
    struct stat st {};
    ASSERT_EQ(stat("/sandbox/syslog", &st), 0);
    EXPECT_LE(st.st_size, 64 << 20);
}

TEST(Sandbox, VolumeHasItsSize) {
    MountVolume("/volume1", 64ull << 20);
    struct statfs st;
    ASSERT_EQ(statfs("/volume1", &st), 0);
    // Total blocks times block size gives the whole filesystem size: 64 << 20 = 67108864 bytes.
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
    // The alloc answer applies to syscall(405, 1) and the release answer to syscall(405, 0), as
    // the printed "5 0" and the recorded first arguments {1, 0} show.
    opt.alloc = Sys405Answer::Errno(5);
    opt.release = Sys405Answer::Success();
    RunResult r = RunProgram(argv, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5 0");
    EXPECT_EQ(r.sys405, (std::vector<long>{1, 0}));

    RunResult plain = RunProgram(argv);
    // With no answers set, both calls fail with 38, ENOSYS.
    EXPECT_EQ(plain.out, "38 38");
}

TEST(Sandbox, RunReportsStatusOutputAndSignals) {
    RunResult r = RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    // A child killed by signal 9 is reported in the shell's way: 128 + 9 = 137.
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "kill -9 $$"}).status, 128 + 9);
    RunOptions opt;
    opt.argv0 = "/volume1/upd@te/updater";
    // cmdline is NUL-separated, and tr turns each NUL into a space. The 24 characters are the
    // 23-character argv0 plus that space, which shows argv0 replaced the program's first argument.
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "tr '\\0' ' ' < /proc/$$/cmdline"}, opt).out.substr(0, 24),
              "/volume1/upd@te/updater ");
}

TEST(Sandbox, BlockDeviceHasItsSize) {
    MakeBlockDevice("/dev/md0", 48ull << 20);
    RunResult r = RunProgram({"/sbin/blockdev", "--getsize64", "/dev/md0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(48ull << 20) + "\n");
}

TEST(Sandbox, DiskWithPartitionsAndTheSfdiskStandIn) {
    // Each partition is {start, size, type}. For sda2, the last sector is 102048 + 50000 - 1 =
    // 152047.
    MakeDisk("/dev/sda", 200000, {{2048, 100000, "fd"}, {102048, 50000, "82"}});
    RunResult r = RunProgram({"/sbin/sfdisk", "-l", "-uS", "-N2", "/dev/sda"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/dev/sda2 102048 152047 50000 82 Linux swap / Solaris\n");
    // Asking for a partition that does not exist prints nothing.
    EXPECT_EQ(RunProgram({"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"}).out, "");
    // Each partition node covers its own sectors.
    RunResult size = RunProgram({"/sbin/blockdev", "--getsz", "/dev/sda1"});
    // --getsz counts 512-byte sectors, matching sda1's size of 100000.
    EXPECT_EQ(size.out, "100000\n");
    // This machine's own sfdisk stays usable.
    RunResult real = RunProgram({RealSfdisk(), "--json", "/dev/sda"});
    // RealSfdisk() names the host's sfdisk rather than the sandbox's /sbin/sfdisk.
    EXPECT_NE(real.out.find("\"partitiontable\""), std::string::npos);
}

TEST(Sandbox, Ext4ImageMountedByTheRealMount) {
    MakeBlockDevice("/dev/sda1", 32ull << 20);
    FormatExt4("/dev/sda1", {{"/etc.defaults/VERSION", "buildnumber=7000\n"}});
    MakeDirs("/tmpRoot");
    RunResult r = RunProgram({"/bin/mount", "/dev/sda1", "/tmpRoot"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile("/tmpRoot/etc.defaults/VERSION"), "buildnumber=7000\n");
    EXPECT_NE(ReadFile("/proc/mounts").find("/dev/sda1 /tmpRoot ext4 "), std::string::npos);
}

TEST(Sandbox, CraftedMountTableIsThisProcesssOnly) {
    CraftMountTable("none /volume9 aufs rw 0 0\n");
    EXPECT_EQ(ReadFile("/proc/mounts"), "none /volume9 aufs rw 0 0\n");
    RunResult r = RunProgram({"/bin/cat", "/proc/mounts"});
    // The child reads the real table, which never holds the crafted aufs line.
    EXPECT_EQ(r.out.find("aufs"), std::string::npos);
}

TEST(Sandbox, WritableDirectoryInsideAReadOnlyProject) {
    // A sandbox started from this one: the project stays read-only, the
    // writable directory inside it keeps what the command wrote.
    MakeDirs("/tmp/project/results");
    // The nested sandbox's last command writes outside the writable directory. That redirect
    // fails, and its failure becomes the shell's exit status.
    RunResult r = RunProgram({std::string(OVX_BINARY_DIR) + "/sandbox/appliance", "--project", "/tmp/project",
                              "--writable", "/tmp/project/results", "--", "/bin/sh", "-c",
                              "echo kept > /tmp/project/results/out; echo lost > /tmp/project/other"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(ReadFile("/tmp/project/results/out"), "kept\n");
    EXPECT_FALSE(Exists("/tmp/project/other"));
}
