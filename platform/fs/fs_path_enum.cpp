// Mount points selected by prefix and read-write / read-only state.
#include <syslog.h>

#include "fs_mount_table.h"
#include "zorv.h"

namespace {

// A NULL filter selects every entry; otherwise the prefix must match first, and a flags value of 0
// then accepts any options.
bool Selected(const FS_PATH_FILTER *filter, const struct mntent &entry) {
    if (filter == nullptr) return true;
    if (filter->szPrefix != nullptr && !zorv_fs::StartsWith(entry.mnt_dir, filter->szPrefix)) return false;
    if (filter->flags == 0) return true;
    // The flags are alternatives: with both bits set, options starting with either "ro" or "rw"
    // pass. Only the first two characters are compared, so "rw,relatime" counts as RW.
    if ((filter->flags & FS_PATH_FILTER_RO) && strncmp(entry.mnt_opts, "ro", 2) == 0) return true;
    if ((filter->flags & FS_PATH_FILTER_RW) && strncmp(entry.mnt_opts, "rw", 2) == 0) return true;
    return false;
}

}  // namespace

extern "C" int ZORVFSPathEnum(const FS_PATH_FILTER *pFilter, VLIBC_LIST **ppList) {
    // The caller must pass an already allocated list, because entries are only appended to it.
    if (ppList == nullptr || *ppList == nullptr) {
        syslog(LOG_DEBUG, "%s:%d bad parameter", __FILE_NAME__, __LINE__);
        return -1;
    }
    bool opened = zorv_fs::ForEachMount([&](const struct mntent &entry) {
        if (Selected(pFilter, entry)) VLIBCListAppend(ppList, entry.mnt_dir);
        return true;
    });
    if (!opened) {
        syslog(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m", __FILE_NAME__, __LINE__);
        return -1;
    }
    return 0;
}
