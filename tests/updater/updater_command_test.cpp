// Command and mount helpers: shell command results, quoting, the unmount of
// both environments, the mount of the system partition on "/tmpRoot" and
// the removal of the staged files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "appliance_support.h"
#include "updater.h"

using namespace appliance;

namespace {

// Counts the lines of /proc/mounts whose fields include " dir ", where the mount point sits
// between the device and the type. For example, "/dev/sda1 /tmpRoot ext4 ..." counts once for
// "/tmpRoot", and two stacked mounts there count twice.
int CountMounts(const std::string &dir) {
    std::string table = ReadFile("/proc/mounts");
    int n = 0;
    // Moving pos one past each hit lets the next find start inside the current match, so it
    // reaches the following line's occurrence rather than finding the same one again.
    for (size_t pos = 0; (pos = table.find(" " + dir + " ", pos)) != std::string::npos; ++pos) ++n;
    return n;
}

// Fills a cb-byte buffer with '#' and keeps only the length UPDTShellQuote reports, so any filler
// past that length never reaches the result. A negative length shows as "<refused>", so a
// too-small buffer is easy to tell apart from a quoted string.
std::string Quoted(const std::string &text, int cb = 1024) {
    std::string buf(static_cast<size_t>(cb), '#');
    int len = UPDTShellQuote(text.c_str(), buf.data(), cb);
    return len < 0 ? "<refused>" : buf.substr(0, static_cast<size_t>(len));
}

}  // namespace

// UPDTExecute gives 0 only for a shell that exits with status 0. Any other status, a death by
// signal, or a null command gives -1, and a nonzero status is logged with the command and its
// status.
TEST(Execute, SucceedsOnlyOnExitStatus0) {
    EXPECT_EQ(UPDTExecute("exit 0"), 0);
    EXPECT_EQ(UPDTExecute("exit 3"), -1);
    EXPECT_TRUE(SyslogContains("UPDTExecute("));
    EXPECT_TRUE(SyslogContains("): failed to execute cmd=[exit 3], ret = 3"));
    // The shell kills itself, so no exit status comes back at all; this must still count as a
    // failure.
    EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);  // a shell ended by a signal
    EXPECT_EQ(UPDTExecute(nullptr), -1);
}

// Each quoted string is wrapped in single quotes. An inner quote closes the string, is escaped
// with a backslash, and reopens it, so "it's" becomes 'it'\''s'.
TEST(Execute, QuotedPathsStayOneArgument) {
    EXPECT_EQ(Quoted("/volume1/a b"), "'/volume1/a b'");
    EXPECT_EQ(Quoted("it's"), "'it'\\''s'");
    EXPECT_EQ(Quoted(""), "''");
    // With cb 6, "'abc'" takes 5 characters plus one more byte, and fits; "'abcd'" needs 6 plus
    // that byte, so it is refused. The capacity therefore counts a terminating byte.
    EXPECT_EQ(Quoted("abc", 6), "'abc'");
    EXPECT_EQ(Quoted("abcd", 6), "<refused>");
    // Each name reaches touch as one argument, its characters taken literally.
    for (std::string name : {"/tmp/a b", "/tmp/x;echo pwned", "/tmp/$(echo pwned)", "/tmp/q'uote", "/tmp/`echo x`",
                             "/tmp/*", "/tmp/a\nb", "/tmp/-n"}) {
        SCOPED_TRACE(name);
        char q[1024];
        ASSERT_GT(UPDTShellQuote(name.c_str(), q, sizeof(q)), 0);
        // Exists on the literal name proves the quoting held: "*" is not expanded, "$(...)" and
        // backquotes are not run, and the newline stays inside the name.
        EXPECT_EQ(UPDTExecute(("/bin/touch -- " + std::string(q)).c_str()), 0);
        EXPECT_TRUE(Exists(name));
    }
}

TEST(Umount, InstalledSystemUnmountsRecursively) {
    // With gblNetInstall at 0, a single unmount also takes the submount below the path.
    gblNetInstall = 0;
    MountVolume("/mnt/a", 1 << 20);
    MountVolume("/mnt/a/b", 1 << 20);
    EXPECT_EQ(UPDTUmount("/mnt/a"), 0);
    EXPECT_EQ(CountMounts("/mnt/a"), 0);
    EXPECT_EQ(CountMounts("/mnt/a/b"), 0);
    // The second call finds nothing mounted and returns umount's own nonzero status.
    EXPECT_NE(UPDTUmount("/mnt/a"), 0);  // not mounted: umount's own status
}

TEST(Umount, InstallerEnvironmentForcesOneMount) {
    // With gblNetInstall at 1, only the named mount is tried. The innermost mount must therefore
    // go first, or the outer one stays busy.
    gblNetInstall = 1;
    MountVolume("/mnt/a", 1 << 20);
    MountVolume("/mnt/a/b", 1 << 20);
    EXPECT_NE(UPDTUmount("/mnt/a"), 0);  // -f, not -R: the submount keeps it busy
    EXPECT_EQ(CountMounts("/mnt/a"), 1);
    EXPECT_EQ(UPDTUmount("/mnt/a/b"), 0);
    EXPECT_EQ(UPDTUmount("/mnt/a"), 0);
    EXPECT_EQ(CountMounts("/mnt/a"), 0);
}

TEST(Umount, PathWithShellCharacters) {
    gblNetInstall = 0;
    std::string dir = "/mnt/a b;touch /tmp/pwned";
    MountVolume(dir, 1 << 20);
    EXPECT_EQ(UPDTUmount(dir.c_str()), 0);
    EXPECT_FALSE(Exists("/tmp/pwned"));
    // /proc/mounts escapes the blank in the name, but the text still begins with "/mnt/a". If that
    // text is absent, the mount is gone, and the missing /tmp/pwned shows that the ';' was never
    // run.
    EXPECT_EQ(ReadFile("/proc/mounts").find("/mnt/a"), std::string::npos);
}

// Mounts on /tmpRoot, which the call creates. A second call for the same device is logged and
// returns 0 without stacking a second mount.
TEST(MountRoot, MountsTheSystemPartitionOnce) {
    MakeBlockDevice("/dev/sda1", 32ull << 20);
    FormatExt4("/dev/sda1", {{"/etc.defaults/VERSION", "buildnumber=1\n"}});
    EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 0);
    EXPECT_EQ(ReadFile("/tmpRoot/etc.defaults/VERSION"), "buildnumber=1\n");
    EXPECT_NE(ReadFile("/proc/mounts").find("/dev/sda1 /tmpRoot ext4 "), std::string::npos);
    // Clears the log so the "already mounted" line checked next can only come from the second
    // call.
    SyslogClear();
    EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 0);
    EXPECT_TRUE(SyslogContains("already mounted. dev=/dev/sda1, path=/tmpRoot"));
    EXPECT_EQ(CountMounts("/tmpRoot"), 1);
}

// Only the same device counts as already mounted. A different device on /tmpRoot is mounted on
// top, which leaves two entries there.
TEST(MountRoot, AnotherDeviceThereIsMountedOver) {
    MountVolume("/tmpRoot", 1 << 20);
    MakeBlockDevice("/dev/md0", 32ull << 20);
    FormatExt4("/dev/md0");
    EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0);
    EXPECT_EQ(CountMounts("/tmpRoot"), 2);
    EXPECT_FALSE(SyslogContains("already mounted"));
}

TEST(MountRoot, Failures) {
    // No such device: mount's own exit status.
    int status = UPDTMountRoot("/dev/sda1");
    EXPECT_NE(status, 0);
    EXPECT_TRUE(SyslogContains("mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"));
    // A device path with shell characters is one argument to mount.
    EXPECT_NE(UPDTMountRoot("/dev/sda1;touch /tmp/pwned"), 0);
    EXPECT_FALSE(Exists("/tmp/pwned"));
    // The mount point cannot be made.
    RemoveAll("/tmpRoot");
    // A regular file at /tmpRoot makes the mount point impossible to create, and that case returns
    // 1 rather than mount's status.
    WriteFile("/tmpRoot", "a file");
    EXPECT_EQ(UPDTMountRoot("/dev/sda1"), 1);
    EXPECT_TRUE(SyslogContains("fail to make directory :/tmpRoot"));
}

TEST(MountRoot, DeviceNameWithABlank) {
    MakeBlockDevice("/dev/system disk", 32ull << 20);
    FormatExt4("/dev/system disk");
    EXPECT_EQ(UPDTMountRoot("/dev/system disk"), 0);
    EXPECT_EQ(CountMounts("/tmpRoot"), 1);
}

namespace {

// The volume "/volume2" and its patch directory, which still holds what the
// staging copies or moves to the volume: the staged files are copies.
void VolumeWithAWholePatch() {
    MountVolume("/volume2", 8 << 20);
    // Points the updater's global volume and patch directory at the test volume. Each later test
    // depends on these globals and on the working directory set below.
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume2");
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", "/volume2/upd@te");
    for (const char *name : {"hda1.tgz", "packages/a.spk", "indexdb.txz", "zorvhdpack_img.txz"})
        WriteFile(std::string("/volume2/upd@te/") + name, "in the patch");
    ASSERT_EQ(chdir("/volume2/upd@te"), 0);  // where the run works
}

}  // namespace

// Only the five staged names go. checksum.zorv and unrelated files on the volume stay, and the
// sources in the patch directory are left as they were.
TEST(RemoveUpgradeFiles, RemovesWhatThePostActionStages) {
    VolumeWithAWholePatch();
    for (const char *name : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "ZorvUpgradeIndexdb.txz",
                             "ZorvUpgradeZorvhdpackImg.txz", "checksum.zorv", "other"})
        WriteFile(std::string("/volume2/") + name, "x");
    WriteFile("/volume2/ZorvUpgradePackages/a/b.spk", "x");
    SyslogClear();
    UPDTRemoveUpgradeFiles();
    for (const char *name : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "ZorvUpgradePackages", "ZorvUpgradeIndexdb.txz",
                             "ZorvUpgradeZorvhdpackImg.txz"})
        EXPECT_FALSE(Exists(std::string("/volume2/") + name)) << name;
    EXPECT_TRUE(Exists("/volume2/checksum.zorv"));
    EXPECT_TRUE(Exists("/volume2/other"));
    for (const char *name : {"hda1.tgz", "packages/a.spk", "indexdb.txz", "zorvhdpack_img.txz"})
        EXPECT_EQ(ReadFile(std::string("/volume2/upd@te/") + name), "in the patch") << name;
    // Nothing staged: nothing done, nothing logged.
    UPDTRemoveUpgradeFiles();
    // The second call finds nothing staged, so no log line may mention "fail".
    for (const auto &line : Syslog()) EXPECT_EQ(line.message.find("fail"), std::string::npos) << line.message;
}

TEST(RemoveUpgradeFiles, FailuresAreLoggedAndTheWalkGoesOn) {
    VolumeWithAWholePatch();
    // A directory at a staged file name makes unlink fail. The failure is logged, and the names
    // after it are still removed.
    MakeDirs("/volume2/ZorvUpgrade.tar/x");  // unlink cannot remove a directory
    WriteFile("/volume2/ZorvUpgradeIndexdb.txz", "x");
    UPDTRemoveUpgradeFiles();
    EXPECT_TRUE(SyslogContains("unlink /volume2/ZorvUpgrade.tar fail ["));
    EXPECT_FALSE(Exists("/volume2/ZorvUpgradeIndexdb.txz"));
}

TEST(RemoveUpgradeFiles, RelativeVolumeIsTakenFromTheWorkingDirectory) {
    // The run works in the patch directory, and a relative volume names the
    // staged files from there; the same names taken from "/" are none of
    // them.
    VolumeWithAWholePatch();
    // ".." resolves from the working directory /volume2/upd@te to /volume2. The same names taken
    // from "/" must stay untouched, which /ZorvUpgradePackages/keep checks.
    snprintf(gszVolume, sizeof(gszVolume), "%s", "..");
    ASSERT_EQ(chdir("/volume2/upd@te"), 0);
    WriteFile("/volume2/ZorvUpgradePackages/a.spk", "staged");
    WriteFile("/volume2/ZorvUpgrade.tar", "staged");
    WriteFile("/ZorvUpgradePackages/keep", "not the run's");
    UPDTRemoveUpgradeFiles();
    EXPECT_FALSE(Exists("/volume2/ZorvUpgradePackages"));
    EXPECT_FALSE(Exists("/volume2/ZorvUpgrade.tar"));
    EXPECT_EQ(ReadFile("/ZorvUpgradePackages/keep"), "not the run's");
    EXPECT_EQ(ReadFile("/volume2/upd@te/packages/a.spk"), "in the patch");
    // Removes what the test put under "/" and returns to "/", so later tests do not start in the
    // patch directory.
    RemoveAll("/ZorvUpgradePackages");
    ASSERT_EQ(chdir("/"), 0);
}

TEST(RemoveUpgradeFiles, TheOnlyCopyGoesBackIntoThePatch) {
    // What the patch directory holds under each staged file's source name.
    enum Patch { kCopy, kNothing, kLink, kFifo };
    // What stands at the staged name on the volume.
    enum Staged { kFile, kLinkToDir, kLinkToNothing };
    struct Case {
        std::string name;
        Patch patch;
        Staged staged;
        bool movedBack;
    } cases[] = {
        {"a copy in the patch: the staged one goes", kCopy, kFile, false},
        {"moved off the patch: it goes back", kNothing, kFile, true},
        {"a link at the source name: set aside, not followed", kLink, kFile, true},
        {"a FIFO at the source name: set aside, never opened", kFifo, kFile, true},
        {"a link at the staged name is none of the run's: it stays", kNothing, kLinkToDir, false},
        {"a link to nothing at the staged name: it stays too", kNothing, kLinkToNothing, false},
    };
    // Each staged name on the volume paired with its source name in the patch directory.
    // "packages" is the only directory among them.
    const std::vector<std::pair<std::string, std::string>> kMoved = {
        {"ZorvUpgrade.tar.gz", "hda1.tgz"},
        {"ZorvUpgradePackages", "packages"},
        {"ZorvUpgradeIndexdb.txz", "indexdb.txz"},
        {"ZorvUpgradeZorvhdpackImg.txz", "zorvhdpack_img.txz"},
    };
    MountVolume("/volume2", 8 << 20);
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume2");
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", "/volume2/upd@te");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the patch directory and the link target from nothing, so no case sees
        // what an earlier one left.
        RemoveAll("/volume2/upd@te");
        RemoveAll("/volume2/elsewhere");
        MakeDirs("/volume2/upd@te");
        ASSERT_EQ(chdir("/volume2/upd@te"), 0);  // where the run works
        WriteFile("/volume2/elsewhere/target", "not to be touched");
        for (const auto &[staged, source] : kMoved) {
            const std::string at = "/volume2/" + staged, from = "/volume2/upd@te/" + source;
            const bool directory = source == "packages";
            RemoveAll(at);
            if (c.staged != kFile) {
                // A link at the staged name points either at a real directory or at a path that
                // does not exist. In both cases the link itself must survive the call.
                ASSERT_EQ(symlink(c.staged == kLinkToDir ? "/volume2/elsewhere" : "/volume2/nothing", at.c_str()), 0);
            } else {
                WriteFile(directory ? at + "/a.spk" : at, "staged " + source);
            }
            if (c.patch == kCopy) WriteFile(directory ? from + "/a.spk" : from, "copy " + source);
            if (c.patch == kLink) {
                ASSERT_EQ(symlink("/volume2/elsewhere/target", from.c_str()), 0);
            }
            if (c.patch == kFifo) {
                ASSERT_EQ(mkfifo(from.c_str(), 0644), 0);
            }
        }
        UPDTRemoveUpgradeFiles();
        for (const auto &[staged, source] : kMoved) {
            SCOPED_TRACE(source);
            const std::string from = "/volume2/upd@te/" + source;
            const bool directory = source == "packages";
            struct stat st;
            // lstat so that a link at the staged name is seen as a link, not as what it points to.
            const bool link = lstat(("/volume2/" + staged).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            EXPECT_EQ(link, c.staged != kFile);
            if (c.staged == kFile) {
                EXPECT_FALSE(Exists("/volume2/" + staged));
            }
            // A moved-back entry is a regular file, or a directory for packages, holding the
            // staged content. So a link or FIFO that was at the source name was replaced, not
            // written through.
            if (c.movedBack) {
                ASSERT_EQ(lstat(from.c_str(), &st), 0);
                EXPECT_EQ(directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode), true);
                EXPECT_EQ(ReadFile(directory ? from + "/a.spk" : from), "staged " + source);
            } else if (c.patch == kCopy) {
                EXPECT_EQ(ReadFile(directory ? from + "/a.spk" : from), "copy " + source);
            } else {
                EXPECT_NE(lstat(from.c_str(), &st), 0);
            }
        }
        // The target of every link stays unchanged in every case, which shows no link was followed
        // for writing.
        EXPECT_EQ(ReadFile("/volume2/elsewhere/target"), "not to be touched");
    }
}
