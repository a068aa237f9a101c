// Directory tree creation: the walk, its failure position, the removal of
// non-directories, and the owner and mode of the directories it makes.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appliance_support.h"
#include "zorv.h"

using namespace appliance;

namespace {

// Passing -1 as the owner or group means no chown for that id.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

// lstat looks at a symbolic link itself, not at its target.
struct stat StatOf(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool IsDir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The arguments are path, fail position, removal flag, uid, gid and mode, with -1 for the default
// mode. On success the fail position points at the end of the path, or at a trailing slash. For
// example, "/tmp/t/x/" ends at offset 8, its last slash. An empty component, "." and ".." are
// walked through, and paths that already exist also return 0.
TEST(MkdirP, CreatesEveryMissingComponentAndReportsTheEnd) {
    struct Case {
        std::string path;
        std::string made;  // a directory that must exist afterwards
        size_t endPos;     // where *pszFailPos must point on success
    } cases[] = {
        {"/", "/", 1},
        {"/tmp/a/b/c", "/tmp/a/b/c", 10},
        {"/tmp/t/x/", "/tmp/t/x", 8},     // at the trailing slash
        {"/tmp/d//e", "/tmp/d/e", 9},     // an empty component is passed over
        {"/tmp/f/./g/../h", "/tmp/f/h", 15},
        {"/tmp/a/b/c", "/tmp/a/b/c", 10}, // everything exists already
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const char *failPos = nullptr;
        EXPECT_EQ(ZORVFSMkdirP(c.path.c_str(), &failPos, 0, kNoUid, kNoGid, -1), 0);
        EXPECT_TRUE(IsDir(c.made));
        EXPECT_EQ(failPos, c.path.c_str() + c.endPos);
    }
    // The fail position is optional.
    EXPECT_EQ(ZORVFSMkdirP("/tmp/nopos/x", nullptr, 0, kNoUid, kNoGid, -1), 0);
    EXPECT_TRUE(IsDir("/tmp/nopos/x"));
}

TEST(MkdirP, RelativePathIsCreatedBelowTheCurrentDirectory) {
    MakeDirs("/tmp/cwd");
    ASSERT_EQ(chdir("/tmp/cwd"), 0);
    // A relative path is made below the current directory, so chdir must come first.
    EXPECT_EQ(ZORVFSMkdirP("r/s", nullptr, 0, kNoUid, kNoGid, -1), 0);
    EXPECT_TRUE(IsDir("/tmp/cwd/r/s"));
}

TEST(MkdirP, NonDirectoryInTheWayWithoutRemoval) {
    WriteFile("/tmp/w/file", "data");
    struct Case {
        std::string path;
        int err;
        int code;
        size_t failAt;
    } cases[] = {
        {"/tmp/w/file", EEXIST, VLIBC_ERR_EXISTS, 7},
        {"/tmp/w/file/", EEXIST, VLIBC_ERR_EXISTS, 7},  // a trailing slash keeps it the last
        {"/tmp/w/file/sub", ENOTDIR, VLIBC_ERR_NOT_DIRECTORY, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const char *failPos = nullptr;
        errno = 0;
        EXPECT_EQ(ZORVFSMkdirP(c.path.c_str(), &failPos, 0, 0, 0, 0755), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(VLIBCErrorGet(), c.code);
        EXPECT_EQ(failPos, c.path.c_str() + c.failAt);
        EXPECT_EQ(ReadFile("/tmp/w/file"), "data");
    }
}

TEST(MkdirP, RemovalReplacesFilesAndLinksButNotTheirTargets) {
    WriteFile("/tmp/target", "kept");
    MakeDirs("/tmp/rm");
    WriteFile("/tmp/rm/file", "x");
    ASSERT_EQ(symlink("/tmp/target", "/tmp/rm/link"), 0);
    for (std::string path : {"/tmp/rm/file/sub", "/tmp/rm/link"}) {
        SCOPED_TRACE(path);
        // With removal on, the file and the link are replaced by new directories owned by
        // 1234:4321 with mode 0750.
        EXPECT_EQ(ZORVFSMkdirP(path.c_str(), nullptr, 1, 1234, 4321, 0750), 0);
        EXPECT_TRUE(IsDir(path));
    }
    // The replacement directories are new ones, with the owner and mode given.
    for (std::string dir : {"/tmp/rm/file", "/tmp/rm/file/sub", "/tmp/rm/link"}) {
        struct stat st = StatOf(dir);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
        EXPECT_EQ(st.st_uid, 1234u) << dir;
        EXPECT_EQ(st.st_gid, 4321u) << dir;
    }
    // Removing the link leaves its target's content in place.
    EXPECT_EQ(ReadFile("/tmp/target"), "kept");
}

TEST(MkdirP, SymbolicLinks) {
    MakeDirs("/tmp/real");
    ASSERT_EQ(symlink("/tmp/real", "/tmp/todir"), 0);
    // A link to a directory is followed, and the child is made in the real directory.
    EXPECT_EQ(ZORVFSMkdirP("/tmp/todir/x", nullptr, 0, kNoUid, kNoGid, -1), 0);
    EXPECT_TRUE(IsDir("/tmp/real/x"));

    // A dangling link: mkdir finds it there, the second look finds no
    // directory, with or without removal.
    ASSERT_EQ(symlink("/tmp/nowhere", "/tmp/dangling"), 0);
    for (int remove : {0, 1}) {
        const char *path = "/tmp/dangling/y";
        const char *failPos = nullptr;
        EXPECT_EQ(ZORVFSMkdirP(path, &failPos, remove, kNoUid, kNoGid, -1), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_MKDIR);
        // The fail position is offset 5, where "dangling" begins, and the error is VLIBC_ERR_MKDIR
        // whether or not removal is on.
        EXPECT_EQ(failPos, path + 5);
    }
    // The dangling link's target is never created.
    EXPECT_FALSE(Exists("/tmp/nowhere"));
}

TEST(MkdirP, FailingMkdirReportsItsComponentAndErrno) {
    MakeDirs("/tmp/ro");
    umask(022);
    ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", MS_RDONLY, nullptr), 0);
    const char *failPos = nullptr;
    std::string deep = "/tmp/ro/a/b";
    errno = 0;
    EXPECT_EQ(ZORVFSMkdirP(deep.c_str(), &failPos, 0, kNoUid, kNoGid, 0700), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_MKDIR);
    // Offset 8 is the start of "a", the first component that could not be made on the read-only
    // mount.
    EXPECT_EQ(failPos, deep.c_str() + 8);
    EXPECT_TRUE(IsDir("/tmp/ro"));
    // The umask is back after a failure, too.
    mode_t now = umask(022);
    EXPECT_EQ(now, 022u);
    umount("/tmp/ro");
}

TEST(MkdirP, ModeIsExactAndTheUmaskComesBack) {
    umask(022);
    // An explicit mode is set exactly, even on the intermediate /tmp/m1 and with umask 022 in
    // force.
    EXPECT_EQ(ZORVFSMkdirP("/tmp/m1/sub", nullptr, 0, kNoUid, kNoGid, 0700), 0);
    EXPECT_EQ(umask(022), 022u);
    EXPECT_EQ(ZORVFSMkdirP("/tmp/m2/sub", nullptr, 0, kNoUid, kNoGid, 0777), 0);
    EXPECT_EQ(umask(022), 022u);
    // The default mode leaves the umask in force, so 0777 minus 022 gives 0755.
    EXPECT_EQ(ZORVFSMkdirP("/tmp/m3/sub", nullptr, 0, kNoUid, kNoGid, -1), 0);
    EXPECT_EQ(umask(022), 022u);
    EXPECT_EQ(StatOf("/tmp/m1").st_mode & 07777, 0700u);
    EXPECT_EQ(StatOf("/tmp/m1/sub").st_mode & 07777, 0700u);
    EXPECT_EQ(StatOf("/tmp/m2/sub").st_mode & 07777, 0777u);  // no umask applied
    EXPECT_EQ(StatOf("/tmp/m3/sub").st_mode & 07777, 0755u);  // the umask applies
}

TEST(MkdirP, OwnerOfNewDirectoriesOnly) {
    MakeDirs("/tmp/own");
    ASSERT_EQ(chown("/tmp/own", 777, 888), 0);
    struct Case {
        std::string path;
        uid_t uid;
        gid_t gid;
        uid_t wantUid;
        gid_t wantGid;
    } cases[] = {
        {"/tmp/own/u", 1234, kNoGid, 1234, getegid()},
        {"/tmp/own/g", kNoUid, 4321, geteuid(), 4321},
        {"/tmp/own/both", 1234, 4321, 1234, 4321},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ZORVFSMkdirP((c.path + "/deep").c_str(), nullptr, 0, c.uid, c.gid, -1), 0);
        for (std::string dir : {c.path, c.path + "/deep"}) {
            EXPECT_EQ(StatOf(dir).st_uid, c.wantUid) << dir;
            EXPECT_EQ(StatOf(dir).st_gid, c.wantGid) << dir;
        }
    }
    // Existing directories keep their owner.
    EXPECT_EQ(StatOf("/tmp/own").st_uid, 777u);
    EXPECT_EQ(StatOf("/tmp/own").st_gid, 888u);
    // Nothing given: created as the process makes them, nothing chowned.
    EXPECT_EQ(ZORVFSMkdirP("/tmp/own/none", nullptr, 0, kNoUid, kNoGid, -1), 0);
    EXPECT_EQ(StatOf("/tmp/own/none").st_uid, geteuid());
}

TEST(MkdirP, BadArgumentsAreLoggedAndLeaveTheFailPositionAlone) {
    const char *failPos = "untouched";
    const char *before = failPos;
    EXPECT_EQ(ZORVFSMkdirP(nullptr, &failPos, 0, kNoUid, kNoGid, -1), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(SyslogContains("Invaild Argument (((void *)0) != szPath)=[0]"));
    EXPECT_EQ(ZORVFSMkdirP("", &failPos, 0, kNoUid, kNoGid, -1), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(SyslogContains("Invaild Argument (0 != *szPath)=[0]"));
    // Rejected arguments leave the fail position as it was.
    EXPECT_EQ(failPos, before);
}
