/*
 * Turns a Fault description into environment entries that preload a fault library and tell it
 * which call to hit, on which occurrence, how many times, with what errno or kill action, and
 * optionally for which path, rename target and program. Each FaultEnv call draws a fresh numbered
 * prefix, so the entries of several faults can be merged into one environment. The helpers at the
 * end build common unlink and rename faults.
 */
#include "fault_env.h"

#include <atomic>

namespace appliance {

namespace {

// The enum value indexes the array directly, so the names must stay in the order of Fault::Call's
// enumerators.
const char *CallName(Fault::Call call) {
    static const char *const kNames[] = {"sync", "rename", "write", "create", "unlink", "close", "open", "stat"};
    return kNames[call];
}

// Same rule as CallName: the order must match Fault::Action.
const char *ActionName(Fault::Action action) {
    static const char *const kNames[] = {"fail", "kill-before", "kill-after"};
    return kNames[action];
}

// Each fault gets a number of its own, so that the entries of several can be
// put in one environment.
std::string Prefix() {
    // Atomic, so concurrent calls never share a number; the first call yields "OVX_FAULT_1_", the
    // next "OVX_FAULT_2_".
    static std::atomic<unsigned> next{1};
    return "OVX_FAULT_" + std::to_string(next++) + "_";
}

}  // namespace

std::vector<std::string> FaultEnv(const Fault &fault) {
    const std::string p = Prefix();
    // A preloaded library comes before a sanitizer's runtime in the load order.
    std::vector<std::string> env = {"LD_PRELOAD=" + std::string(OVX_BINARY_DIR) + "/sandbox/fault/libfault_preload.so",
                                    "ASAN_OPTIONS=verify_asan_link_order=0",
                                    p + "CALL=" + CallName(fault.call),
                                    p + "NTH=" + std::to_string(fault.nth),
                                    p + "COUNT=" + std::to_string(fault.count),
                                    p + "ERRNO=" + std::to_string(fault.error),
                                    p + "ACTION=" + ActionName(fault.action),
                                    p + "FORKS=" + (fault.forks ? "1" : "0")};
    // Empty path, target or program strings add no entry at all.
    if (!fault.path.empty()) env.push_back(p + "PATH=" + fault.path);
    if (!fault.to.empty()) env.push_back(p + "TO=" + fault.to);
    if (!fault.program.empty()) env.push_back(p + "PROGRAM=" + fault.program);
    return env;
}

std::vector<std::string> UnlinkFaultEnv(const std::string &path, int nth, int error) {
    return FaultEnv(Fault(Fault::kUnlink).Path(path).Nth(nth).Error(error));
}

std::vector<std::string> UnlinkKillEnv(const std::string &path, int nth) {
    return FaultEnv(Fault(Fault::kUnlink).Path(path).Nth(nth).Do(Fault::kKillBefore));
}

std::vector<std::string> UnlinkAlwaysFailsEnv(const std::string &path) {
    return FaultEnv(Fault(Fault::kUnlink).Path(path).Count(0));
}

std::vector<std::string> RenameCutEnv(const std::string &from, const std::string &to, int nth) {
    return FaultEnv(Fault(Fault::kRename).Path(from).To(to).Nth(nth).Do(Fault::kKillAfter));
}

}  // namespace appliance
