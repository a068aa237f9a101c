// Bytes available to unprivileged users on the filesystem of a path.
#include <sys/statfs.h>
#include <syslog.h>

#include "zorv.h"

extern "C" uint64_t ZORVFSGetFSAvailSize(const char *szPath) {
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", "fs_get_fs_avail_size", __LINE__);
        return 0;
    }
    struct statfs64 st;
    if (statfs64(szPath, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
