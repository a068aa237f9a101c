// The kernel's mount table, read afresh by each caller of this unit.
#pragma once

#include <mntent.h>
#include <stdio.h>
#include <string.h>

namespace zorv_fs {

constexpr const char *kMountTable = "/proc/mounts";
constexpr int kMountLineBytes = 4096;

// Calls visit(const mntent &) for every entry in table order, "aufs" entries
// excepted (their branches are reached through their own mounts), until it
// returns false. Returns false when the table cannot be opened (errno tells
// why).
template <typename Visit>
bool ForEachMount(Visit visit) {
    FILE *table = setmntent(kMountTable, "r");
    if (table == nullptr) return false;
    char line[kMountLineBytes];
    struct mntent entry;
    while (getmntent_r(table, &entry, line, sizeof(line)) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0) continue;
        if (!visit(static_cast<const struct mntent &>(entry))) break;
    }
    endmntent(table);
    return true;
}

inline bool StartsWith(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace zorv_fs
