// The updater program run on the sample appliance (sample_update.h) from the
// sample's patch directory, as the appliance's upgrade procedure starts it.
#pragma once

#include <string>
#include <vector>

#include "sample_update.h"
#include "vlibc.h"

namespace sample_run {

// The kernel's driver-buffer call succeeds; its release answers `release`.
// The rest of the run's options come from `opt`.
inline appliance::RunResult Run(const appliance::SampleUpdate &sample, const std::vector<std::string> &args = {},
                                appliance::Sys405Answer release = appliance::Sys405Answer::Success(),
                                appliance::RunOptions opt = {}) {
    opt.argv0 = sample.options.patchDir + "/updater";
    opt.alloc = appliance::Sys405Answer::Success();
    opt.release = release;
    return appliance::RunUpdater(args, opt);
}

// The sample appliance's platform flag for a dual-head system, where a
// failed migration copy fails the run, and no answer remembered from an
// earlier run.
inline void SetDualHead(bool yes) {
    appliance::RemoveAll(VLIBC_DUAL_HEAD_MARKER);
    appliance::RemoveAll(VLIBC_NOT_DUAL_HEAD_MARKER);
    appliance::WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"unique", "\"ovx_armada_ds214\""},
                                                              {"supportraid", "\"no\""},
                                                              {"support_dual_head", yes ? "\"yes\"" : "\"no\""},
                                                              {"support_emmc_boot", "\"no\""}});
}

}  // namespace sample_run
