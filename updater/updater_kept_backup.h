// The record of the backups a run made, so that a retry after a kill keeps
// them only for the box they describe.
//
// A run killed while it rewrites the boot files or the flash leaves them part
// written beside its complete backups: the retry of that same update keeps
// those backups, so that its rollback puts back the box as it was before the
// killed run. They describe that box only while nothing else has changed it:
// the record, kept root-only outside the patch and the volume, says which
// backups (and which migration copy) one run left, for which patch
// directory, volume, patch and installed system. Every mark carries the
// record's token; a mark whose token the record does not hold for the run at
// hand is stale. A run that completes, or whose staged system is complete,
// removes the record; another run that makes backups of its own replaces it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "updater.h"

namespace updt_kept {

// The parts of a run's backups that the record lists.
enum Part : uint32_t {
    kBootFiles = 1u,     // "zorvb@ckup" on the volume, with its mark
    kFlash = 2u,         // "b@ckup" in the patch directory, with its mark
    kPreviousCopy = 4u,  // the migration copy of before the run, identified below
};

#define UPDT_KEPT_RECORD_DIR "/var/lib/zorvupdate"
#define UPDT_KEPT_RECORD_FILE UPDT_KEPT_RECORD_DIR "/backup"

// The flash stage decides once, before it changes anything, which backups
// an earlier, killed run of this same update left that this run keeps: the
// parts of the record whose marks all hold its token, when the record is
// this run's (the same patch directory, volume, patch and installed
// system); nothing otherwise, and then this run's backups are made afresh
// under a token of its own. false when the flash's FIS directory, which a
// kept flash backup must match, cannot be read (the stage fails as if its
// own read had failed; nothing was changed).
bool Decide();
// Whether the run keeps `part` of the earlier run's backups.
bool Keeps(Part part);
// The token that this run's marks carry.
uint64_t Token();
// `part` of this run's backups is complete and synced: the record lists it
// from now on (written anew and synced before the caller goes on). false,
// logged, when it cannot be recorded.
bool Record(Part part);
// This run's `part` no longer holds (its mark released, its copy put
// back): the record stops listing it, and goes when it lists nothing.
void Drop(Part part);
// What the backups describe is no longer what the box should go back to (a
// run completed, or staged its system whole): no run keeps any of them.
void Clear();
// This run is about to change what another run's backups (any of `parts`)
// describe without backups of its own that a retry could keep (a group
// update's flash stage, the migration copies): that run's record ends.
void EndOthers(uint32_t parts);

// The migration copy that goes with the kept backups: recorded before a run
// swaps its own copy in, as the inode of the copy then at "/.zorv/patch"
// (0: there was none). Returns false, logged, when it cannot be recorded.
bool RecordPreviousCopy(ino_t ino);
// The recorded previous copy: true with its inode (0: none) when the run
// holds one.
bool PreviousCopy(ino_t &ino);

// Checks of the marks, by their owners: the mark in "b@ckup" is the
// updater's own, beside every image it lists whole, holds `token` and lists
// the partitions of the flash's directory rgFis; the mark in "zorvb@ckup"
// of the volume is the updater's own, holds `token` and lists every
// mandatory boot file.
bool FlashMarkHolds(uint64_t token, const FIS_ENTRY *rgFis, int count);
bool BootMarkHolds(uint64_t token);

// The token as a mark writes it.
std::string TokenText(uint64_t token);

}  // namespace updt_kept
