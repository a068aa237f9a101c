// The scratch directories that runs make beside the names they stage on a
// volume or move out of a patch directory, places other users may write:
// each is listed in the record's root-only directory before it is made and
// taken off the list once it is gone, so that a later run finds what a
// killed run left through the list alone, never by a name in a shared
// place.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace updt {

// One listed scratch directory: its path and, once it was made, what it is
// (device and inode; 0 and 0 before).
struct Scratch {
    std::string path;
    uint64_t dev = 0, ino = 0;
};

// Lists `path` (made absolute from its directory) before the directory is
// made there, and again with `made`, its status, once made; false, logged,
// when it cannot be listed on disk.
bool NoteScratch(const std::string &path, const struct stat *made = nullptr);
// Takes `path` off the list; a failure only leaves it listed, and a later
// run finds nothing of the run's own there.
void ForgetScratch(const std::string &path);
// What the list holds.
std::vector<Scratch> ListedScratch();

}  // namespace updt
