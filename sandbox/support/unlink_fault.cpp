/*
 * Builds environment entries that preload the unlink fault library and set its variables: an Nth
 * unlink of a path failing with an errno, every unlink of a path failing, or a kill at the Nth
 * unlink.
 */
#include "unlink_fault.h"

namespace appliance {

namespace {

// A preloaded library comes before a sanitizer's runtime in the load order.
std::vector<std::string> Preload() {
    return {"LD_PRELOAD=" + std::string(OVX_BINARY_DIR) + "/sandbox/unlink_fault/libunlink_fault_preload.so",
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

}  // namespace

std::vector<std::string> UnlinkFaultEnv(const std::string &path, int nth, int error) {
    std::vector<std::string> env = Preload();
    env.insert(env.end(), {"OVX_FAIL_UNLINK=" + path, "OVX_FAIL_UNLINK_COUNT=" + std::to_string(nth),
                           "OVX_FAIL_UNLINK_ERRNO=" + std::to_string(error)});
    return env;
}

std::vector<std::string> UnlinkAlwaysFailsEnv(const std::string &path) {
    std::vector<std::string> env = Preload();
    env.push_back("OVX_FAIL_UNLINK_ALWAYS=" + path);
    return env;
}

std::vector<std::string> UnlinkKillEnv(const std::string &path, int nth) {
    // With the kill flag set to "1", the preload raises SIGKILL at the Nth match instead of
    // setting errno and failing the call.
    std::vector<std::string> env = UnlinkFaultEnv(path, nth);
    env.push_back("OVX_FAIL_UNLINK_KILL=1");
    return env;
}

}  // namespace appliance
