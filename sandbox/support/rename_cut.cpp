#include "rename_cut.h"

namespace appliance {

std::vector<std::string> RenameCutEnv(const std::string &from, const std::string &to, int nth) {
    // A preloaded library comes before a sanitizer's runtime in the load order.
    return {"LD_PRELOAD=" + std::string(OVX_BINARY_DIR) + "/sandbox/rename_cut/librename_cut_preload.so",
            "ASAN_OPTIONS=verify_asan_link_order=0", "OVX_CUT_RENAME_FROM=" + from, "OVX_CUT_RENAME_TO=" + to,
            "OVX_CUT_RENAME_COUNT=" + std::to_string(nth)};
}

}  // namespace appliance
