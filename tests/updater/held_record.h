// A record of a run's backups that the run cannot end: the way the tests
// reach the failure of a run at its very end, after everything was staged.
#pragma once

#include <string>
#include <vector>

#include "unlink_fault.h"
#include "updater_kept_backup.h"

// The entries to add to a run's environment: every removal of the record
// fails with EIO, so that neither the end of the record once the staging is
// whole nor the one at the run's end can take place.
inline std::vector<std::string> RecordThatCannotBeEndedEnv() {
    return appliance::UnlinkAlwaysFailsEnv(UPDT_KEPT_RECORD_FILE);
}
