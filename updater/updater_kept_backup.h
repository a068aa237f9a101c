// The record of the backups a run made, so that a retry after a kill keeps
// them only for the box they describe.
//
// A run killed while it rewrites the boot files or the flash leaves them part
// written beside its complete backups: the retry of that same update keeps
// those backups, so that its rollback puts back the box as it was before the
// killed run. They describe that box only while nothing else has changed it:
// the record, kept root-only on the system's own file system, says which
// backups (and which migration copy) one run left, for which patch
// directory, patch and installed system, and where. Every mark carries the
// record's token; a mark whose token the record does not hold for the run at
// hand is stale. A run that completes, or whose staged system is complete,
// ends the record; another run that makes backups of its own replaces it,
// and one that changes what it describes without backups of its own ends it.
#pragma once

#include <stdint.h>

#include <string>

#include "updater.h"

namespace updt_kept {

// The parts of a run's backups that the record lists.
enum Part : uint32_t {
    kBootFiles = 1u,     // "zorvb@ckup" on the volume the record names, with its mark
    kFlash = 2u,         // "b@ckup" in the patch directory, with its mark
    kPreviousCopy = 4u,  // the migration copy of before the run, identified below
    // The run began to stage its system on the volume the record names:
    // once that volume's checksum line verifies, the staged system is
    // complete and the backups no longer describe what the box should go
    // back to.
    kStaging = 8u,
};

// On the system partition: "/" on the installed system, mounted on
// "/tmpRoot" for each look in the installer environment, whose own file
// system a reboot loses.
#define UPDT_KEPT_RECORD_DIR "/var/lib/zorvupdate"
#define UPDT_KEPT_RECORD_FILE UPDT_KEPT_RECORD_DIR "/backup"

// The flash stage decides once, before it changes anything, which backups
// an earlier, killed run of this same update left that this run keeps: the
// parts of the record whose marks all hold its token, when the record is
// this run's (the same patch directory, patch and installed system) and its
// staged system was not complete; nothing otherwise, and then this run's
// backups are made afresh under a token of its own. false when the flash's
// FIS directory, which a kept flash backup must match, cannot be read (the
// stage fails as if its own read had failed; nothing was changed).
bool Decide();
// Whether the run keeps `part` of the earlier run's backups; KeepsAny for
// any part.
bool Keeps(Part part);
bool KeepsAny();
// The token that this run's marks carry.
uint64_t Token();
// Where this run's boot-file backup lies: the volume the kept record names,
// else the run's own.
std::string BootVolume();
// `part` of this run's backups is complete and synced: the record lists it
// from now on (written anew and synced before the caller goes on). false,
// logged, when it cannot be recorded.
bool Record(Part part);
// The run is about to stage its system on its volume (kStaging); nothing
// to record for a run without backups. false, logged, on failure.
bool RecordStaging();
// This run's `part` no longer holds (its mark released, its copy put
// back): the record stops listing it, and goes when it lists nothing. A
// failure leaves the record listing what no longer holds, which only makes
// a later run make its backups afresh.
void Drop(Part part);
// What the backups describe is no longer what the box should go back to (a
// run completed, or staged its system whole): no run keeps any of them.
// false, logged, when the record could not be removed.
bool Clear();
// This run is about to change what another run's backups (any of `parts`)
// describe without backups of its own that a retry could keep (a group
// update's flash stage, a boot-loader script, the migration copies): that
// run's record ends. false, logged, when it could not be removed.
bool EndOthers(uint32_t parts);
// The token of the record on disk when it lists `part`.
bool RecordedToken(Part part, uint64_t &token);

// The migration copy that goes with the kept backups: recorded before a run
// swaps its own copy in, as the copy then at `szPath` (none there is
// recorded as none), by a file handle, which no later directory shares.
// Nothing is recorded for a run without backups. false, logged, on failure.
bool RecordPreviousCopy(const char *szPath);
// Whether the run holds a recorded previous copy; `none` when there was none.
bool HoldsPreviousCopy(bool &none);
// Whether the directory at `szPath` (never followed) is the recorded copy.
bool IsPreviousCopy(const char *szPath);

// The token as a mark writes it.
std::string TokenText(uint64_t token);

}  // namespace updt_kept
