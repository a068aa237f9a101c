// The scratch directories that runs make beside the names they stage on a
// volume or move out of a patch directory, places other users may write:
// each is listed in the record's root-only directory before it is made and
// taken off the list once it is gone, so that a later run finds what a
// killed run left through the list alone, never by a name in a shared
// place.
#pragma once

#include <string>
#include <vector>

namespace updt {

// Lists `szPath` (made absolute from its directory) before the directory is
// made there; false, logged, when it cannot be listed on disk.
bool NoteScratch(const std::string &path);
// Takes `path` off the list; a failure only leaves it listed, and a later
// run finds nothing of the run's own there.
void ForgetScratch(const std::string &path);
// What the list holds.
std::vector<std::string> ListedScratch();

}  // namespace updt
