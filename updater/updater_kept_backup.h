// The record of the backups a run made complete, and what every later run
// does with it.
//
// A run killed while it rewrites the boot files or the flash leaves the box
// not whole: the last whole box is the one that the killed run's complete
// backups describe. Every later update run goes back to those backups when
// it fails, whatever its patch, patch directory or volume, and adds backups
// only of what they do not hold; until a run completes (a complete staging
// counts) or the box has booted another system, when they are made afresh
// from what the box holds. The record, root-only on the system's own file
// system, says which backups (and which migration copy) stand for that box,
// where they lie, the installed system they were made on, and what a run
// staged. Every mark carries the record's token; a mark whose token the
// record does not hold is stale. Nothing in a shared place decides which
// backups a run keeps.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "updater.h"

namespace updt_kept {

// The parts of the backups that the record lists.
enum Part : uint32_t {
    kBootFiles = 1u,     // "zorvb@ckup" on the volume the record names, with its mark
    kFlash = 2u,         // "b@ckup" in the patch directory the record names, with its mark
    kPreviousCopy = 4u,  // the migration copy of before the run, identified below
    kStaging = 8u,       // a run began to stage its system on the volume the record names
    // That run's tarball and checksum line, as the record gives them, were
    // to be on disk: when the volume holds them, its staged system is
    // complete, and the backups no longer describe what the box should go
    // back to.
    kStaged = 16u,
};

// On the system partition: "/" on the installed system, mounted on
// "/tmpRoot" for each look in the installer environment, whose own file
// system a reboot loses.
#define UPDT_KEPT_RECORD_DIR "/var/lib/zorvupdate"
#define UPDT_KEPT_RECORD_FILE UPDT_KEPT_RECORD_DIR "/backup"

// The flash stage decides once, before it changes anything, which of the
// backups that the record lists this run keeps: every part whose mark holds
// the record's token, unless the box has booted another system since, or
// the staging the record names was complete (the record then ends). 0, or
// the stage's error code: 18 when the flash's FIS directory, which a kept
// flash backup must match, cannot be read; 15 when the record's place is
// not root-only or the record cannot be ended. Nothing is changed on a
// failure.
int Decide();
// Whether the run keeps `part` of the earlier run's backups; KeepsAny for
// any part.
bool Keeps(Part part);
bool KeepsAny();
// The token that this run's marks carry.
uint64_t Token();
// Where this run's boot-file backup lies: the volume the kept record names,
// else the run's own.
std::string BootVolume();
// The patch directory whose "b@ckup" holds this run's flash backup: the one
// the kept record names, else the run's own.
std::string FlashPatchDir();
// `part` of this run's backups is complete and synced: the record lists it
// from now on (written anew and synced before the caller goes on). false,
// logged, when it cannot be recorded.
bool Record(Part part);
// The run is about to stage its system on its volume (kStaging); nothing
// to record for a run without backups. false, logged, on failure.
bool RecordStaging();
// The tarball `szName` of the staging volume, already on disk, is about to
// get its checksum line `line` (kStaged): recorded, synced, before the line
// is written. Nothing to record for a run without backups. false, logged,
// on failure.
bool RecordStaged(const char *szName, const std::string &line);
// This run's `part` no longer holds (its mark released, its copy put
// back): the record stops listing it, and goes when it lists nothing. A
// failure leaves the record listing what no longer holds, which only makes
// a later run make its backups afresh.
void Drop(Part part);
// What the backups describe is no longer what the box should go back to (a
// run completed, or staged its system whole): no run keeps any of them.
// false, logged, when the record could not be removed.
bool Clear();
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

// What an update run knows of the record, part of the run's state from its
// start to its end: the stage functions act on the run in progress's, or,
// called outside a run, on one of their own.
struct RunState;
class RunScope {
public:
    RunScope();
    ~RunScope();
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;

private:
    std::unique_ptr<RunState> state_;
    RunState *previous_;
};

}  // namespace updt_kept
