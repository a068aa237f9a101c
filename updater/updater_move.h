// Moves of what the run stages on the volume, and of what it puts back into
// the patch directory, that never leave a cut copy behind a failure, nor a
// cut source behind a kill; and the syncs that make what the run wrote on a
// shared volume durable without waiting for the data of other writers.
#pragma once

#include <functional>
#include <string>

namespace updt {

// The entries of the directory `dir` on disk: one made, renamed or removed
// there holds across a power cut. False, logged, on failure.
bool SyncDirectory(const std::string &dir);

// The whole file system mounted on `szMount` on disk: only for one that
// the run alone writes, where it waits for no one else's data. False,
// logged, on failure.
bool SyncFileSystem(const char *szMount);

// Moves `szSource` (a regular file or a directory) to `szTarget`, put in
// place there as by PutInPlace: renamed within one file system, else copied
// whole into a scratch directory beside the target, synced, put in place,
// and only then taken away from its own name as by RemoveWhole.
// `beforePlace`, when given, is told the path of what is about to take the
// name, whole, and may refuse it. A move that fails leaves nothing of it at
// `szTarget` (what a copy left is removed, never followed) and `szSource`
// whole. False, logged, on failure.
bool MoveWhole(const char *szSource, const char *szTarget,
               const std::function<bool(const char *szReady)> &beforePlace = {});

// Takes whatever stands at `szPath` (a file, a directory, a link, never
// followed) off its name in one step, then removes it: a directory is
// renamed aside and that rename synced first, so that a run killed in the
// removal leaves nothing at the name, only a remainder beside it. True when
// the name is free, even if the remainder could not be removed; false,
// logged, when the name is still taken.
bool RemoveWhole(const char *szPath);

// Removes the scratch directories that earlier runs left (killed in a move
// or a removal, or failed with an earlier staging they could not put back),
// found through their list. False, logged, when some of one stays.
bool RemoveScratchLeft();

}  // namespace updt
