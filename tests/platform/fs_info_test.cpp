// Mounted filesystems and volume paths: FS_INFO records from the sandbox's
// real mount table, mount-point enumeration, free space and volume paths.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <string>
#include <vector>

#include "appliance_support.h"
#include "zorv.h"

using namespace appliance;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// Owns both the path list and the array that FSInfoGetAll fills, with one slot per path; slots may
// be null.
struct FsInfoList {
    VLIBC_LIST *list = VLIBCListAlloc(1024);
    FS_INFO **array = nullptr;
    int count = 0;
    explicit FsInfoList(const std::vector<std::string> &paths) {
        for (const auto &p : paths) VLIBCListAppend(&list, p.c_str());
        count = static_cast<int>(paths.size());
    }
    // Returns the number of paths that got a record, not the number of slots.
    int Get() { return FSInfoGetAll(list, &array); }
    ~FsInfoList() {
        if (array != nullptr)
            for (int i = 0; i < count; ++i) FSInfoFree(array[i]);
        // The array itself is released with free after its records.
        free(array);
        VLIBCListFree(list);
    }
};

// Collects the paths in the order the call appended them; a null filter gives every listed mount.
std::vector<std::string> Enumerate(const FS_PATH_FILTER *filter) {
    VLIBC_LIST *list = VLIBCListAlloc(512);
    std::vector<std::string> out;
    EXPECT_EQ(ZORVFSPathEnum(filter, &list), 0);
    for (int i = 0; i < list->nItem; ++i) out.push_back(VLIBCListGet(list, i));
    VLIBCListFree(list);
    return out;
}

void RemountReadOnly(const std::string &path) {
    // For a remount the source and type arguments are ignored, and only the flags change the
    // existing mount.
    ASSERT_EQ(mount("none", path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
}

}  // namespace

TEST(FSInfo, NotMountedGivesNoRecord) {
    MakeDirs("/volume1");
    // The non-null seed shows that the call itself sets info to nullptr when no record exists,
    // while it returns 0.
    FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
    EXPECT_EQ(FSInfoGet("/volume1", &info), 0);
    EXPECT_EQ(info, nullptr);
}

TEST(FSInfo, TmpfsVolumeRecord) {
    MountVolume("/volume1", 64 * kMiB);
    // After 1 MiB is written the total stays 64 MiB, and the free space reported is f_bavail times
    // f_bsize, at most 63 MiB.
    WriteFile("/volume1/data", std::string(kMiB, 'x'));
    FS_INFO *info = nullptr;
    ASSERT_EQ(FSInfoGet("/volume1", &info), 1);
    ASSERT_NE(info, nullptr);
    struct statfs st;
    ASSERT_EQ(statfs("/volume1", &st), 0);
    EXPECT_STREQ(info->szMountPath, "/volume1");
    EXPECT_STREQ(info->szDevice, "tmpfs");
    EXPECT_EQ(info->ullTotalSize, 64 * kMiB);
    EXPECT_EQ(info->ullAvailSize, static_cast<uint64_t>(st.f_bavail) * st.f_bsize);
    EXPECT_LE(info->ullAvailSize, 63 * kMiB);
    // A read-write mount has status 1.
    EXPECT_EQ(info->iStatus, 1);
    EXPECT_EQ(info->fsType, FS_TYPE_EXT3);  // tmpfs shares the ext3 row
    EXPECT_EQ(info->ullTotalInodes, static_cast<uint64_t>(st.f_files));
    EXPECT_EQ(info->ullFreeInodes, static_cast<uint64_t>(st.f_ffree));
    FSInfoFree(info);
    FSInfoFree(nullptr);
}

TEST(FSInfo, ReadOnlyMountHasStatus2) {
    MountVolume("/volume1", 8 * kMiB);
    RemountReadOnly("/volume1");
    FS_INFO *info = nullptr;
    ASSERT_EQ(FSInfoGet("/volume1", &info), 1);
    EXPECT_EQ(info->iStatus, 2);
    FSInfoFree(info);
}

TEST(FSInfo, LaterMountOverTheSamePointDecides) {
    MountVolume("/volume1", 8 * kMiB);
    // The second mount hides the first, and the record takes its 16 MiB size.
    MountVolume("/volume1", 16 * kMiB);
    FS_INFO *info = nullptr;
    ASSERT_EQ(FSInfoGet("/volume1", &info), 1);
    EXPECT_EQ(info->ullTotalSize, 16 * kMiB);
    FSInfoFree(info);
}

TEST(FSInfo, Ext4ByTypeNameAndUnknownMagicGivesNoRecord) {
    MakeBlockDevice("/dev/sdq", 32 * kMiB);
    FormatExt4("/dev/sdq");
    MountDevice("/dev/sdq", "/volume2", "ext4");
    {
        FS_INFO *info = nullptr;
        ASSERT_EQ(FSInfoGet("/volume2", &info), 1);
        EXPECT_EQ(info->fsType, FS_TYPE_EXT4);
        // The device is the source field of the mount entry.
        EXPECT_STREQ(info->szDevice, "/dev/sdq");
        FSInfoFree(info);
    }
    // ramfs stands in no row: the later entry empties the slot.
    MountDevice("none", "/volume2", "ramfs");
    FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
    // The later ramfs entry for the same point clears the record found for the ext4 one, so the
    // result is 0 with no record.
    EXPECT_EQ(FSInfoGet("/volume2", &info), 0);
    EXPECT_EQ(info, nullptr);
}

TEST(FSInfo, LongMountPointIsMeasuredWhole) {
    // The record keeps 255 characters of the path; those name a directory of
    // the volume below, which must not be the one measured.
    const std::string cut = "/volume1/" + std::string(246, 'a');
    // The cut path is 9 plus 246 characters, which is 255; the real mount point adds "/sub" for
    // 259.
    ASSERT_EQ(cut.size(), 255u);
    const std::string mountPoint = cut + "/sub";
    MountVolume("/volume1", 8 * kMiB);
    MountVolume(mountPoint, 16 * kMiB);
    FS_INFO *info = nullptr;
    ASSERT_EQ(FSInfoGet(mountPoint.c_str(), &info), 1);
    EXPECT_EQ(info->szMountPath, cut);
    // The size comes from the 16 MiB mount at the full path, not from the 8 MiB volume that holds
    // the cut directory.
    EXPECT_EQ(info->ullTotalSize, 16 * kMiB);
    FSInfoFree(info);
}

TEST(FSInfo, ListInTheOppositeOrderOfTheTable) {
    MountVolume("/volume1", 8 * kMiB);
    MountVolume("/volume2", 16 * kMiB);
    FsInfoList l({"/volume2", "/mnt", "/volume1"});
    // Slots follow the input order: /mnt is not mounted, so its slot is null and only the other
    // two are counted.
    ASSERT_EQ(l.Get(), 2);
    ASSERT_NE(l.array, nullptr);
    ASSERT_NE(l.array[0], nullptr);
    EXPECT_EQ(l.array[1], nullptr);
    ASSERT_NE(l.array[2], nullptr);
    EXPECT_STREQ(l.array[0]->szMountPath, "/volume2");
    EXPECT_EQ(l.array[0]->ullTotalSize, 16 * kMiB);
    EXPECT_EQ(l.array[2]->ullTotalSize, 8 * kMiB);
}

TEST(FSInfo, CraftedTableTypesAndStates) {
    // Types and options this kernel cannot mount here; statfs still sees the
    // real tmpfs under each directory.
    for (const char *dir : {"/volume1", "/volume2", "/volume3", "/volume4", "/volume9"}) MountVolume(dir, 4 * kMiB);
    CraftMountTable(
        "/dev/vg1/lv /volume1 ext4 rw,corrupt,relatime 0 0\n"
        "gluster:/v /volume2 fuse.glusterfs rw,relatime 0 0\n"
        "/dev/sdb1 /volume3 btrfs ro,relatime 0 0\n"
        "none /volume4 aufs rw 0 0\n"
        "none /volume9 aufs rw 0 0\n"
        "/dev/sdc1 /volume4 xfs rw,relatime 0 0\n");
    FsInfoList l({"/volume1", "/volume2", "/volume3", "/volume4", "/volume9"});
    // Five paths give four records: /volume9 has only an aufs entry.
    ASSERT_EQ(l.Get(), 4);
    EXPECT_EQ(l.array[0]->fsType, FS_TYPE_EXT4);
    EXPECT_EQ(l.array[0]->iStatus, 2);  // "corrupt" anywhere
    EXPECT_STREQ(l.array[0]->szDevice, "/dev/vg1/lv");
    EXPECT_EQ(l.array[1]->fsType, FS_TYPE_GLUSTERFS);
    EXPECT_EQ(l.array[1]->iStatus, 1);
    // The btrfs entry gets its type from the statfs of the tmpfs beneath it, not from the name.
    EXPECT_EQ(l.array[2]->fsType, FS_TYPE_EXT3);  // by statfs: the tmpfs under it
    EXPECT_EQ(l.array[2]->iStatus, 2);            // "ro..."
    EXPECT_STREQ(l.array[3]->szDevice, "/dev/sdc1");  // the aufs entry is passed over
    EXPECT_EQ(l.array[4], nullptr);                   // aufs only
}

TEST(FSInfo, NullArguments) {
    FS_INFO **array = reinterpret_cast<FS_INFO **>(0x1);
    // Even on a null list the output array is set to nullptr.
    EXPECT_EQ(FSInfoGetAll(nullptr, &array), -1);
    EXPECT_EQ(array, nullptr);
    VLIBC_LIST *list = VLIBCListAlloc(512);
    EXPECT_EQ(FSInfoGetAll(list, nullptr), -1);
    VLIBCListFree(list);
    EXPECT_TRUE(SyslogContains("null input found in FSInfoGetAll()"));
    FS_INFO *info = nullptr;
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(FSInfoGet("/volume1", nullptr), -1);
    EXPECT_TRUE(SyslogContains("bad parameter"));
}

TEST(FSPathEnum, VolumeFilterListsReadWriteVolumes) {
    MountVolume("/volume1", 4 * kMiB);
    MountVolume("/volumeUSB1/usbshare", 4 * kMiB);
    MountVolume("/volume2", 4 * kMiB);
    RemountReadOnly("/volume2");
    MountVolume("/mnt/volume3", 4 * kMiB);
    FS_PATH_FILTER rw = {"/volume", FS_PATH_FILTER_RW};
    // Matching is by path prefix with the RW flag, so the USB share counts and /mnt/volume3 does
    // not; the order is that of the mounts.
    EXPECT_EQ(Enumerate(&rw), (std::vector<std::string>{"/volume1", "/volumeUSB1/usbshare"}));
    FS_PATH_FILTER ro = {"/volume", FS_PATH_FILTER_RO};
    EXPECT_EQ(Enumerate(&ro), (std::vector<std::string>{"/volume2"}));
    FS_PATH_FILTER any = {"/volume", FS_PATH_FILTER_RW | FS_PATH_FILTER_RO};
    EXPECT_EQ(Enumerate(&any), (std::vector<std::string>{"/volume1", "/volumeUSB1/usbshare", "/volume2"}));
    FS_PATH_FILTER noFlags = {"/volume", 0};
    // No flags at all selects both read-write and read-only mounts.
    EXPECT_EQ(Enumerate(&noFlags), Enumerate(&any));
    std::vector<std::string> all = Enumerate(nullptr);
    EXPECT_NE(std::find(all.begin(), all.end(), "/mnt/volume3"), all.end());
    // A null filter lists every mount, including /proc.
    EXPECT_NE(std::find(all.begin(), all.end(), "/proc"), all.end());
}

TEST(FSPathEnum, AufsIsNeverListed) {
    CraftMountTable(
        "none /volume9 aufs rw 0 0\n"
        "/dev/md2 /volume1 ext4 rw,relatime 0 0\n");
    FS_PATH_FILTER rw = {"/volume", FS_PATH_FILTER_RW};
    EXPECT_EQ(Enumerate(&rw), (std::vector<std::string>{"/volume1"}));
    // Aufs is dropped even with no filter, so the crafted table gives only /volume1.
    EXPECT_EQ(Enumerate(nullptr), (std::vector<std::string>{"/volume1"}));
}

TEST(FSPathEnum, GrowsTheCallersList) {
    for (int i = 1; i <= 40; ++i) MountVolume("/volume" + std::to_string(i), kMiB);
    VLIBC_LIST *list = VLIBCListAlloc(512);
    FS_PATH_FILTER rw = {"/volume", FS_PATH_FILTER_RW};
    // The list is passed by address so the call can hand back a larger one; all 40 paths arrive in
    // mount order.
    ASSERT_EQ(ZORVFSPathEnum(&rw, &list), 0);
    ASSERT_EQ(list->nItem, 40);
    EXPECT_STREQ(VLIBCListGet(list, 39), "/volume40");
    VLIBCListFree(list);
}

TEST(FSPathEnum, BadArguments) {
    EXPECT_EQ(ZORVFSPathEnum(nullptr, nullptr), -1);
    VLIBC_LIST *none = nullptr;
    // A list pointer that is itself null is refused like a null address.
    EXPECT_EQ(ZORVFSPathEnum(nullptr, &none), -1);
}

TEST(FSAvailSize, FollowsTheVolumesFreeSpace) {
    MountVolume("/volume1", 16 * kMiB);
    uint64_t before = ZORVFSGetFSAvailSize("/volume1");
    // On a fresh 16 MiB tmpfs the whole size is free.
    EXPECT_EQ(before, 16 * kMiB);
    WriteFile("/volume1/a/b", std::string(4 * kMiB, 'x'));
    // Any existing path inside the volume measures that volume: after 4 MiB are written, 12 MiB
    // remain.
    EXPECT_EQ(ZORVFSGetFSAvailSize("/volume1/a"), 12 * kMiB);
    // A missing path gives 0, the same value as a null path.
    EXPECT_EQ(ZORVFSGetFSAvailSize("/volume1/missing"), 0u);
    EXPECT_EQ(ZORVFSGetFSAvailSize(nullptr), 0u);
    EXPECT_TRUE(SyslogContains("fs_get_fs_avail_size("));
    EXPECT_TRUE(SyslogContains(")bad parameter"));
}

// "/volume" may be followed by X, USB, SATA or Gluster and then a decimal number. The number must
// end the component and fit in an int: 2147483647 is taken, 2147483648 is refused. USB paths are
// not checked for digits, so "/volumeUSBx" gives number 0. A bare "/volume" also gives 0.
TEST(VolumePathParse, Table) {
    struct Case {
        const char *path;
        int result;
        int type;
        int number;
    } cases[] = {
        {"/volume1", 1, VOLUME_PATH_TYPE_VOLUME, 1},
        {"/volume12/homes", 1, VOLUME_PATH_TYPE_VOLUME, 12},
        {"/volume1abc", 0, 0, 0},
        {"/volumeX3", 1, VOLUME_PATH_TYPE_VOLUMEX, 3},
        {"/volumeX3a", 0, 0, 0},
        {"/volumeUSB2/usbshare", 1, VOLUME_PATH_TYPE_USB, 2},
        {"/volumeUSBx", 1, VOLUME_PATH_TYPE_USB, 0},  // no digit test
        {"/volumeSATA1/satashare", 1, VOLUME_PATH_TYPE_SATA, 1},
        {"/volumeGluster", 1, VOLUME_PATH_TYPE_GLUSTER, 0},
        {"/volumeGluster7", 1, VOLUME_PATH_TYPE_GLUSTER, 7},
        {"/volume", 1, VOLUME_PATH_TYPE_VOLUME, 0},
        {"/volume2147483647", 1, VOLUME_PATH_TYPE_VOLUME, 2147483647},
        {"/volumes", 0, 0, 0},
        {"/mnt", 0, 0, 0},
        {"", 0, 0, 0},
        // A number that does not fit is no volume number, not a wrapped one.
        {"/volume2147483648", 0, 0, 0},
        {"/volume99999999999999999999/x", 0, 0, 0},
        {"/volumeUSB4294967297", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The -7 seeds show that a result of 0 or -1 leaves the record untouched.
        VOLUME_PATH_INFO info = {-7, -7};
        EXPECT_EQ(ZORVVolumePathParse(c.path, &info), c.result);
        if (c.result == 1) {
            EXPECT_EQ(info.volType, c.type);
            EXPECT_EQ(info.iVolNum, c.number);
        } else {
            EXPECT_EQ(info.volType, -7);  // untouched
            EXPECT_EQ(info.iVolNum, -7);
        }
    }
    EXPECT_TRUE(SyslogContains("NOT supported volume path: /volume1abc"));
    VOLUME_PATH_INFO info;
    // The error is reset first, so BAD_PARAMETER must come from the call that follows.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(ZORVVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ZORVVolumePathParse("/volume1", nullptr), -1);
}

// The mount point is the first component, with a ".snap_N" suffix kept. For USB and SATA it
// reaches through the second component, which must begin with usbshare or satashare. For SATA that
// second component may be bare or carry an N-M suffix, so "satashare9" is refused. Numbers that
// overflow, or a mount point longer than its field, give -1.
TEST(VolumePathParseEx, Table) {
    struct Case {
        std::string path;
        const char *mountPoint;  // nullptr: -1
        int type;
    } cases[] = {
        {"/volume1/share/a", "/volume1", VOLUME_PATH_TYPE_VOLUME},
        {"/volume1.snap_3/x", "/volume1.snap_3", VOLUME_PATH_TYPE_VOLUME},
        {"/volume2", "/volume2", VOLUME_PATH_TYPE_VOLUME},
        {"/volume -3/x", "/volume-3", VOLUME_PATH_TYPE_VOLUME},
        {"/volumeGluster4/a", "/volumeGluster4", VOLUME_PATH_TYPE_GLUSTER},
        {"/volumeX5/a", "/volumeX5", VOLUME_PATH_TYPE_VOLUMEX},
        {"/volumeUSB1/usbshare1-2/d", "/volumeUSB1/usbshare1-2", VOLUME_PATH_TYPE_USB},
        {"/volumeUSB1/usbshare/d", "/volumeUSB1/usbshare", VOLUME_PATH_TYPE_USB},
        {"/volumeUSB1/usbshareFoo", "/volumeUSB1/usbshareFoo", VOLUME_PATH_TYPE_USB},
        {"/volumeUSB1/other/d", nullptr, 0},
        {"/volumeSATA1/satashare2-3/x", "/volumeSATA1/satashare2-3", VOLUME_PATH_TYPE_SATA},
        {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", VOLUME_PATH_TYPE_SATA},
        {"/volumeSATA1/satashare9/d", nullptr, 0},
        {"/volumeSATA/satashare1-1/x", "/volumeSATA/satashare1-1", VOLUME_PATH_TYPE_SATA},
        {"/volumeSATA/satashare", "/volumeSATA/satashare", VOLUME_PATH_TYPE_SATA},
        {"/tmp", nullptr, 0},
        {"/volume", nullptr, 0},
        // Overflowing numbers and components that do not fit are refused.
        {"/volume1.snap_99999999999/x", nullptr, 0},
        {"/volume3000000000/x", nullptr, 0},
        {"/volumeUSB1/usbshare" + std::string(5000, 'u') + "/d", nullptr, 0},
        {"/volumeUSB1/usbshare" + std::string(200, 'u') + "/d", nullptr, 0},  // mount point would be cut
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 60));
        VOLUME_MOUNT_INFO info;
        // The 0x5A fill shows that a failing call writes nothing into the record.
        memset(&info, 0x5A, sizeof(info));
        int r = ZORVVolumePathParseEx(c.path.c_str(), &info);
        if (c.mountPoint == nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(static_cast<unsigned char>(info.szMountPoint[0]), 0x5A);  // untouched
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(info.szMountPoint, c.mountPoint);
            EXPECT_EQ(info.volType, c.type);
        }
    }
    VOLUME_MOUNT_INFO info;
    EXPECT_EQ(ZORVVolumePathParseEx(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
}
