// The steps of a rollback are tried again after a failure: an I/O error of
// the flash, the boot partition or the system partition may not come again.
// Each gets as many tries as the write of the flash gives a partition.
#pragma once

#include <syslog.h>

#include <string>

namespace updt {

inline constexpr int kRestoreAttempts = 3;

// Runs `attempt` until `succeeded` accepts its result or it has run
// kRestoreAttempts times, logging each further try as "<what> failed, trying
// again [t/n]"; its last result.
template <typename Attempt, typename Succeeded>
auto Retried(const std::string &what, Attempt attempt, Succeeded succeeded) {
    auto result = attempt();
    for (int t = 1; !succeeded(result) && t < kRestoreAttempts; ++t) {
        syslog(LOG_ERR, "%s failed, trying again [%d/%d]", what.c_str(), t, kRestoreAttempts);
        result = attempt();
    }
    return result;
}

// The same for an attempt that answers whether it succeeded.
template <typename Attempt>
bool Retried(const std::string &what, Attempt attempt) {
    return Retried(what, attempt, [](bool ok) { return ok; });
}

}  // namespace updt
