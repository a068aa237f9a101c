// The updater program run on the sample appliance (sample_update.h) from the
// sample's patch directory, as the appliance's upgrade procedure starts it.
#pragma once

#include <string>
#include <vector>

#include "sample_update.h"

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

}  // namespace sample_run
