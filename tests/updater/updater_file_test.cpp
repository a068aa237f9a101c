// The writer of whole buffers on a file system that runs out of room: a
// write the kernel cuts short is no whole write, and a file written through
// it is never renamed into place cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "appliance_support.h"
#include "updater.h"
#include "updater_file.h"
#include "vlibc_raii.h"

using namespace appliance;

namespace {

constexpr uint64_t kPage = 4096;

uint64_t FreeBytes(const std::string &dir) {
    struct statvfs st;
    EXPECT_EQ(statvfs(dir.c_str(), &st), 0);
    return uint64_t{st.f_bavail} * st.f_frsize;
}

}  // namespace

TEST(WriteFull, AWriteCutShortByAFullFileSystemIsAFailure) {
    const struct {
        const char *name;
        size_t bytes;
        bool whole;
    } cases[] = {
        {"what the volume holds", 12 << 10, true},
        {"more than the volume holds: the kernel writes part of it", 64 << 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MountVolume("/volume1", 16 << 10);
        const std::string data(c.bytes, 'w');
        vlibc::Descriptor fd(open("/volume1/file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.ok());
        errno = 0;
        EXPECT_EQ(updt::WriteFull(fd.get(), data.data(), data.size()), c.whole);
        if (!c.whole) {
            EXPECT_EQ(errno, ENOSPC);
        }
        fd.reset();
        // What the kernel took is there; a whole write took everything.
        const std::string written = ReadFile("/volume1/file");
        EXPECT_EQ(written.size() == data.size(), c.whole);
        EXPECT_EQ(written, data.substr(0, written.size()));
        Unmount("/volume1");
    }
}

// The restore of a boot file on a nearly full boot partition: the saved
// kernel is larger than the room left beside the newer one, and written in
// one chunk, which the kernel cuts short. A cut copy is never renamed over
// the file: the restore makes room (the newer file goes) and writes it
// whole, or, with no room even then, fails and keeps the newer file.
TEST(WriteFull, ABootFileIsNeverPutBackCut) {
    const struct {
        const char *name;
        uint64_t savedBytes;
        int result;
    } cases[] = {
        {"room once the newer file is out of the way", 3 * kPage, 0},
        {"no room even then", 3 * kPage + 512, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MountVolume("/volume1", 1 << 20);
        snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
        const std::string saved(c.savedBytes, 'K'), newer(100, 'N'), sums = "the partition's checksum lines\n";
        WriteFile("/volume1/zorvb@ckup/zImage", saved);
        WriteFile("/volume1/zorvb@ckup/checksum.zorv", sums);
        // A partition of four pages: the checksum file and the newer kernel
        // take one each.
        const std::string boot = UPDT_BOOT_MOUNT;
        MountVolume(boot, 4 * kPage);
        WriteFile(boot + "/zImage", newer);
        WriteFile(boot + "/checksum.zorv", sums);
        ASSERT_EQ(FreeBytes(boot), 2 * kPage);

        UPDT_PART_PATCH rows[3];
        memcpy(rows, rgBootPartPatch, sizeof(rows));
        rows[0].fNeedUpdate = 1;  // the kernel was installed
        EXPECT_EQ(ZORVBootRestorePatch(rows, 3), c.result);
        const auto kernel = ReadFileIfExists(boot + "/zImage");
        if (c.result == 0) {
            EXPECT_TRUE(kernel == saved) << "a kernel of " << (kernel ? kernel->size() : 0) << " bytes";
        } else {
            EXPECT_EQ(kernel.value_or("<none>"), newer) << "the newer kernel cut, or gone for room of no use";
        }
        EXPECT_FALSE(Exists(boot + "/zImage.zorvrestore"));
        EXPECT_EQ(ReadFile(boot + "/checksum.zorv"), sums);
        Unmount(boot);
        Unmount("/volume1");
    }
}

// What the run takes for its own: a file or directory of root's that no one
// else may write, a file of one name only. Each check of the run's files
// goes through these two.
TEST(OwnChecks, OnlyRootsOwnThatNoOneElseMayWrite) {
    struct Case {
        const char *name;
        mode_t type, mode;
        uid_t uid;
        nlink_t links;
        bool own;
    } cases[] = {
        {"root's file", S_IFREG, 0644, 0, 1, true},
        {"root's root-only file", S_IFREG, 0600, 0, 1, true},
        {"file open to the group", S_IFREG, 0664, 0, 1, false},
        {"file open to all", S_IFREG, 0646, 0, 1, false},
        {"another user's file", S_IFREG, 0644, 1000, 1, false},
        {"file with a second name", S_IFREG, 0644, 0, 2, false},
        {"root's directory", S_IFDIR, 0755, 0, 2, true},
        {"directory open to all", S_IFDIR, 0777, 0, 2, false},
        {"sticky directory open to all", S_IFDIR, 01777, 0, 2, false},
        {"another user's directory", S_IFDIR, 0700, 1000, 2, false},
        {"link", S_IFLNK, 0777, 0, 1, false},
        {"fifo", S_IFIFO, 0600, 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st = {};
        st.st_mode = c.type | c.mode;
        st.st_uid = c.uid == 0 ? geteuid() : c.uid;
        st.st_nlink = c.links;
        EXPECT_EQ(c.type == S_IFDIR ? updt::IsOwnDirectory(st) : updt::IsOwnFile(st), c.own);
        EXPECT_FALSE(c.type == S_IFDIR ? updt::IsOwnFile(st) : updt::IsOwnDirectory(st));
    }
}
