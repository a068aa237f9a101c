// What the flash stage does before it calls the MTD operations, for the
// tests and the programs that drive those operations as functions: the
// working list and table copied from their templates, the FIS directory's
// device, the patch directory entered, and the FIS directory read.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "updater.h"

namespace flash_stage {

inline void SetUpLists() {
    gszDevMtdPartition = "/dev/mtd5";
    memset(grgPartPatch, 0, sizeof(grgPartPatch));
    memcpy(grgPartPatch, rgMtdPartPatch, sizeof(rgMtdPartPatch));
    gPartPatchCount = 6;
    memset(grgPartDevice, 0, sizeof(grgPartDevice));
    memcpy(grgPartDevice, rgMtdPartDevice, sizeof(rgMtdPartDevice));
}

// Enters `dir` and makes gszPatchDir its absolute path.
inline bool EnterPatchDir(const std::string &dir) {
    return chdir(dir.c_str()) == 0 && getcwd(gszPatchDir, sizeof(gszPatchDir)) != nullptr;
}

// The FIS directory of `device` in its two calls; empty on failure.
inline std::vector<FIS_ENTRY> ReadFis(const char *device = "/dev/mtd5") {
    int used = 0;
    int n = ZORVMTDGetPartitionInfo(device, nullptr, 0, &used);
    if (n <= 0) return {};
    std::vector<FIS_ENTRY> fis(static_cast<size_t>(n));
    if (ZORVMTDGetPartitionInfo(device, fis.data(), used, &used) != n) return {};
    return fis;
}

}  // namespace flash_stage
