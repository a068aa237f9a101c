// The record of the backups a run made complete, and what every later run
// does with it.
//
// A run killed while it rewrites the boot files or the flash leaves the box
// not whole: the last whole box is the one that the killed run's complete
// backups describe. Until a run completes (a complete staging counts) or the
// box has booted another system, only full update runs may change the box:
// each goes back to those backups when it fails, whatever its patch, patch
// directory or volume, and adds backups only of what they do not hold. The
// record, root-only on the system's own file system, says which backups
// (and which migration copy) stand for that box, where they lie, the
// installed system they were made on, and what a run staged. Every mark
// carries the record's token; a mark whose token the record does not hold
// is stale. Nothing in a shared place decides which backups a run keeps.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "updater.h"

namespace updt_kept {

// The parts of the backups that the record lists.
enum Part : uint32_t {
    kBootFiles = 1u,     // "zorvb@ckup" on the volume the record names, with its mark
    kFlash = 2u,         // "b@ckup" in the directory the record names, with its mark
    kPreviousCopy = 4u,  // the migration copy of before the run, identified below
    // A run is about to move its tarball onto the volume the record names,
    // as the file it identifies: a run killed before its checksum line is
    // completed by the next from that file alone.
    kStaging = 8u,
    // That run's tarball and checksum line, as the record gives them, were
    // to be on disk: when the volume holds them, its staged system is
    // complete, and the backups no longer describe what the box should go
    // back to.
    kStaged = 16u,
    // The backups were made afresh over a box that a killed run had left
    // not whole, its own backups gone: they describe that box, not a whole
    // one, and until a run completes the box is not whole, even where a
    // rollback puts them back.
    kNotWholeBefore = 32u,
};

// On the system partition: "/" on the installed system, mounted on
// "/tmpRoot" for each look in the installer environment, whose own file
// system a reboot loses.
#define UPDT_KEPT_RECORD_DIR "/var/lib/zorvupdate"
#define UPDT_KEPT_RECORD_FILE UPDT_KEPT_RECORD_DIR "/backup"

// Once, at the start of every update run, before it changes anything: the
// record of a killed run is read, and ended when the box has booted another
// system since or the staging it names was complete. While it still lists
// backups, the box is not whole, and only a full update run (`blFullRun`:
// not a group or a small update, nor one whose flash stage is skipped),
// which goes back to them when it fails, may change it. 0, or 15 (logged,
// the message file saying why) when the run must not go on: a record that
// stands and a run that is not full (the cut update must run again first);
// a record's place that is not root-only, a record this updater cannot read,
// an installed system that cannot be told (whether the box is whole cannot
// be told); a record that cannot be ended.
int Gate(bool blFullRun);
// The flash stage decides once, before it changes anything, which of the
// backups that the standing record lists this run keeps: every part whose
// mark holds the record's token. 0, or the stage's error code: 18 when the
// flash's FIS directory, which a kept flash backup must match, cannot be
// read. Nothing is changed on a failure.
int Decide();
// Whether the run keeps `part` of the earlier run's backups.
bool Keeps(Part part);
// Whether the run keeps any of them: from then on, whatever it fails in, it
// goes back to them.
bool KeepsAny();
// What a failed run admitted after a kill cannot give back as the last
// whole box, whatever its rollback does: the flash and boot files that the
// killed run's record lists and that the run does not keep (gone, or not
// yet decided when the run failed), and kNotWholeBefore where the backups
// describe a box that was not whole either. 0 for a run that found no such
// record.
uint32_t NotWholeWhenFailed();
// The token that this run's marks carry.
uint64_t Token();
// Where this run's boot-file backup lies: the volume the kept record names,
// else the run's own.
std::string BootVolume();
// The directory whose "b@ckup" holds this run's flash backup: the one the
// kept record names, else the run's own volume.
std::string FlashDir();
// `part` of this run's backups is complete and synced: the record lists it
// from now on (written anew and synced before the caller goes on). false,
// logged, when it cannot be recorded.
bool Record(Part part);
// The tarball, as the regular file `st` holding `crc` and `size`, is about
// to take the name `szName` on the run's volume by a move (kStaging), or,
// on disk there, to get its checksum line `line` (kStaged): recorded, synced,
// before the caller goes on, whether the run made backups or not. false,
// logged, on failure.
bool RecordStaging(const char *szName, const struct stat &st, uint32_t crc, uint64_t size);
bool RecordStaged(const char *szName, const struct stat &st, const std::string &line);
// Whether `szName` on `szVolume` is the very file that the record found at
// the start of the run says a killed run moved there (and whose line it may
// not have written), of root's own, holding `crc` and `size`.
bool IsKilledRunsTarball(const char *szVolume, const char *szName, uint32_t crc, uint64_t size);
// This run's `part` is about to stop holding (its mark released, its copy
// put back): the record stops listing it, and goes when it lists nothing.
// false when the record may still list it: the backup must then stay whole,
// for a later run to keep, since a listed backup found gone would have it
// take the box for one a kill left. After a run that completed, true all
// the same: a backup of before describes nothing the box may go back to.
bool Drop(Part part);
// What the backups describe is no longer what the box should go back to (a
// run completed, or staged its system whole): no run keeps any of them.
// false, logged, when the record could not be removed: it then lists them
// still, for a rollback to drop each.
bool Clear();
// Whether the run completed: Clear ended the record, or, where it could
// not, the record that this run last wrote says that the run staged its
// system whole, as the volume showed it then (the next run's gate ends such
// a record before anything else, and no run keeps the backups it lists).
bool Completed();

// The migration copy that a rollback puts back: taken before a run swaps its
// own copy in, as the copy then at `szPath` (none there is taken as none),
// by a file handle, which no later directory shares; recorded with the
// backups, for a later run to keep, where the run has any. Kept from a
// killed run, the copy of before it. false, logged, on failure.
bool RecordPreviousCopy(const char *szPath);
// Whether the run knows the copy to put back; `none` when there was none.
bool HoldsPreviousCopy(bool &none);
// Whether the directory at `szPath` (never followed) is that copy.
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
