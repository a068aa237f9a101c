// The places an update run works in, accepted only where no other user can
// change what the run relies on; checked once the run has entered the patch
// directory, before anything is changed.
#pragma once

#include <stddef.h>

#include <string>

namespace updt_places {

// The error code of a refused place: the run's set-up fails.
inline constexpr int kRefused = 3;

// The patch directory, entered as the working directory: it and everything
// in it (directories whole, what a link leads to) must be root's and
// writable by root alone, and every directory on a link's way root's and
// writable by root alone or sticky. Whoever else could write there could change what
// the run writes into the flash after it checked it, or the updater that the
// patch brings. 0, or kRefused after the logged refusal, the message file
// saying which entry is wrong and why.
int CheckPatchDirectory();

// The volume where the run keeps its backups and stages the new system:
// it and each directory above it must be root's and either writable by root
// alone or sticky, and so must every directory and link on the way the path
// takes (from the working directory where it is relative). Where others may
// rename entries of its top directory, no run can stop them from swapping
// the staged system after it ends. 0 with its real path in `real`, or
// kRefused after the logged refusal, the message file saying why.
int CheckVolume(const char *szVolume, std::string &real);

// CheckVolume, then the run's volume is its real path, in `szUsed`: the way
// the path took and the working directory no longer matter. kRefused also
// for a real path longer than `szUsed` holds.
int UseVolume(const char *szVolume, char *szUsed, size_t cbUsed);

}  // namespace updt_places
