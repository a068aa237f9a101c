// FS_INFO records of mounted filesystems: device, capacity, state and type.
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <syslog.h>

#include "fs_mount_table.h"
#include "zorv.h"

namespace {

struct MagicType {
    unsigned long magic;
    int type;
};

// Filesystems known by the magic number statfs reports; ext4 and GlusterFS
// are told by their type name instead (ext4 shares ext2/ext3's magic, and
// every FUSE filesystem shares one magic).
constexpr MagicType kMagicTypes[] = {
    {0x4D44, FS_TYPE_VFAT},       {0xEF53, FS_TYPE_EXT3},       {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS},  {0x2FC12FC1, FS_TYPE_ZFS},    {0x5346544E, FS_TYPE_NTFS},
    {0x65735546, FS_TYPE_NTFS},   {0xFF534D42, FS_TYPE_CIFS},   {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},    {0x15013346, FS_TYPE_UDF},    {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},   {0x6969, FS_TYPE_NFS},        {0x2011BAB0, FS_TYPE_EXFAT},
};

// The FS_TYPE of an entry, or -1 when it is none of the known ones.
int ClassifyType(const char *typeName, unsigned long magic) {
    if (strcmp(typeName, "ext4") == 0) return FS_TYPE_EXT4;
    if (strcmp(typeName, "fuse.glusterfs") == 0) return FS_TYPE_GLUSTERFS;
    for (const auto &row : kMagicTypes)
        if (row.magic == magic) return row.type;
    return -1;
}

int StatusOf(const char *options) {
    if (strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") != nullptr) return 2;
    return 1;
}

void CopyCut(char *dst, size_t cb, const char *src) { snprintf(dst, cb, "%s", src); }

// Fills the sizes and type from statfs of the mount point; false when the
// record must go. The mount point is taken whole: the record's copy may be
// cut, and a cut path could lie on another filesystem.
bool FillFromStatfs(FS_INFO *info, const char *mountPoint, const char *typeName) {
    struct statfs64 st;
    if (statfs64(mountPoint, &st) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to statfs %s", __FILE_NAME__, __LINE__, mountPoint);
        return false;
    }
    uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
    info->ullAvailSize = blockSize * static_cast<uint64_t>(st.f_bavail);
    info->ullTotalSize = blockSize * static_cast<uint64_t>(st.f_blocks);
    info->ullFreeInodes = static_cast<uint64_t>(st.f_ffree);
    info->ullTotalInodes = static_cast<uint64_t>(st.f_files);
    int type = ClassifyType(typeName, static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul);
    if (type < 0) return false;
    info->fsType = type;
    return true;
}

// The item equal to `dir`, searched cyclically from the last match, each
// item at most once; -1 when none.
int FindItem(const VLIBC_LIST *list, int count, int from, const char *dir) {
    for (int step = 0; step < count; ++step) {
        int i = (from + step) % count;
        const char *item = VLIBCListGet(list, i);
        if (item != nullptr && strcmp(item, dir) == 0) return i;
    }
    return -1;
}

void FreeAll(FS_INFO **array, int count) {
    for (int i = 0; i < count; ++i) free(array[i]);
    free(array);
}

}  // namespace

extern "C" int FSInfoGetAll(const VLIBC_LIST *pList, FS_INFO ***prgpFSInfo) {
    if (prgpFSInfo != nullptr) *prgpFSInfo = nullptr;
    if (pList == nullptr || prgpFSInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d null input found in FSInfoGetAll()", __FILE_NAME__, __LINE__);
        return -1;
    }
    int count = pList->nItem;
    // One slot even for an empty list, so that the array is a real block.
    auto **array = static_cast<FS_INFO **>(calloc(count > 0 ? count : 1, sizeof(FS_INFO *)));
    if (array == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array", __FILE_NAME__, __LINE__);
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int searchFrom = 0;
    bool outOfMemory = false;
    bool opened = zorv_fs::ForEachMount([&](const struct mntent &entry) {
        int slot = FindItem(pList, count, searchFrom, entry.mnt_dir);
        if (slot < 0) return true;
        searchFrom = slot;
        auto *info = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            syslog(LOG_ERR, "%s:%d Failed to calloc for %s", __FILE_NAME__, __LINE__, VLIBCListGet(pList, slot));
            VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
            outOfMemory = true;
            return false;
        }
        // A later entry for the same mount point covers the earlier one.
        free(array[slot]);
        array[slot] = info;
        const char *item = VLIBCListGet(pList, slot);
        CopyCut(info->szMountPath, sizeof(info->szMountPath), item);
        CopyCut(info->szDevice, sizeof(info->szDevice), entry.mnt_fsname);
        info->iStatus = StatusOf(entry.mnt_opts);
        if (!FillFromStatfs(info, item, entry.mnt_type)) {
            free(info);
            array[slot] = nullptr;
        }
        return true;
    });
    if (!opened) syslog(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m", __FILE_NAME__, __LINE__);
    if (!opened || outOfMemory) {
        FreeAll(array, count);
        return -1;
    }
    int filled = 0;
    for (int i = 0; i < count; ++i) filled += array[i] != nullptr;
    *prgpFSInfo = array;
    return filled;
}

extern "C" int FSInfoGet(const char *szMountPoint, FS_INFO **ppInfo) {
    if (szMountPoint == nullptr || ppInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameter", __FILE_NAME__, __LINE__);
        return -1;
    }
    VLIBC_LIST *list = VLIBCListAlloc(1024);
    if (list == nullptr) return -1;
    if (VLIBCListAppend(&list, szMountPoint) < 0) {
        VLIBCListFree(list);
        return -1;
    }
    FS_INFO **array = nullptr;
    int result = FSInfoGetAll(list, &array);
    if (array == nullptr) {
        syslog(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL", __FILE_NAME__, __LINE__);
    } else {
        *ppInfo = array[0];
    }
    free(array);
    VLIBCListFree(list);
    return result;
}

extern "C" void FSInfoFree(FS_INFO *pInfo) { free(pInfo); }
