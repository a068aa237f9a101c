// The files of a patch directory that belong to the system-migration copy.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include "zorv.h"

namespace {

constexpr const char *kUnit = "lib/system/system_patch_file_get";
constexpr int kSlotBytes = 64;

const char rgszPatchFileExclude[5][kSlotBytes] = {"hda1.tgz", "indexdb.txz", "zorvhdpack_img.txz", "checksum.zorv",
                                                  "RedBoot.msys"};

bool Excluded(const char *name) {
    for (const auto &ex : rgszPatchFileExclude)
        if (strcmp(name, ex) == 0) return true;
    return false;
}

// A regular file (not a link to one); a file system that does not report the
// entry's type is asked with lstat.
bool IsRegular(const char *dir, const struct dirent *entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_REG;
    char path[4096];
    int len = snprintf(path, sizeof(path), "%s/%s", dir, entry->d_name);
    struct stat st;
    return len >= 0 && static_cast<size_t>(len) < sizeof(path) && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int ZORVSystemPatchFileGet(const char *szDir, char rgszPathInfo[][64], int cbPathInfo, int *pCount) {
    if (szDir == nullptr || rgszPathInfo == nullptr || pCount == nullptr || cbPathInfo <= 0) {
        syslog(LOG_ERR, "%s:%d parameter cannot be NULL", kUnit, __LINE__);
        return -1;
    }
    DIR *dir = opendir(szDir);
    if (dir == nullptr) {
        syslog(LOG_ERR, "%s:%d failed to open %s directory", kUnit, __LINE__, szDir);
        return -5;
    }
    *pCount = 0;
    const int slots = cbPathInfo / kSlotBytes;
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (!IsRegular(szDir, entry) || Excluded(entry->d_name)) continue;
        if (strlen(entry->d_name) >= kSlotBytes) {
            // Skipped, the file would silently be missing from the copy.
            syslog(LOG_ERR, "%s:%d name %s does not fit rgszPathInfo[][]", kUnit, __LINE__, entry->d_name);
            result = -7;
            break;
        }
        if (*pCount >= slots) {
            syslog(LOG_ERR, "%s:%d not enough space for rgszPathInfo[][]", kUnit, __LINE__);
            result = -7;
            break;
        }
        snprintf(rgszPathInfo[*pCount], kSlotBytes, "%s", entry->d_name);
        ++*pCount;
    }
    closedir(dir);
    return result;
}
