// Moves of what the run stages on the volume, and of what it puts back into
// the patch directory, that never leave a cut copy behind a failure.
#pragma once

namespace updt {

// Moves `szSource` (a regular file or a directory) to the free name
// `szTarget`: renamed within one file system, else copied whole under a name
// beside the target, synced, renamed into place, and only then removed. A
// move that fails leaves nothing at `szTarget` (what a copy left is removed,
// never followed) and `szSource` whole. A name that is not free is refused.
// False, logged, on failure.
bool MoveWhole(const char *szSource, const char *szTarget);

}  // namespace updt
