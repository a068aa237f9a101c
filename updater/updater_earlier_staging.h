// The system tarball that an earlier run staged on the volume, in either of
// its forms, kept whole while this run stages its own: it leaves its name
// only as this run's tarball is about to take one, into a scratch
// directory of the run's own beside it (one rename, which needs no room),
// and goes back at its name when this run's staging fails, so that a
// failed run leaves the staged system that the volume's "checksum.zorv"
// still describes. Once this run's line is written it goes for good. A
// run killed while it lies in the scratch directory loses it: the next run
// removes what a killed run left there.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "updater_scratch_dir.h"

namespace updt {

class EarlierStaging {
public:
    // A name that a staging of the tarball holds on the volume, with its
    // bit of the run's staged names (UPDT_STAGED_*).
    struct Name {
        std::string path;
        unsigned bit;
    };

    // `names`: every name a staged tarball may hold, in the directory
    // `dir`; the scratch directory is made beside the first.
    EarlierStaging(std::string dir, std::vector<Name> names) : dir_(std::move(dir)), names_(std::move(names)) {}

    // Frees every name for this run's tarball: the run's own file there
    // (root's, one name, that no one else may write: an earlier run's
    // staging) is kept in the scratch directory; anything else is set aside
    // beside its name, as ClearName sets it aside. False, logged, when a
    // name could not be freed; what was kept by then stays kept.
    bool FreeNames();
    // Every name was freed: whatever of the run's own stands at one since
    // is this run's.
    bool Freed() const { return freed_; }
    // Some earlier tarball is kept, not yet back.
    bool KeptAny() const { return !kept_.empty(); }
    // Each kept tarball back at its name, as PutInPlace puts it, tried three
    // times, the directory synced after; only at a name whose bit `staged`
    // does not hold, so that the removal of what the run staged can never
    // take it. A name whose bit it holds is still this run's tarball's (the
    // moved one may be the only copy of the new system): the earlier one
    // stays kept. The scratch directory goes once all are back. False,
    // logged, when one could not go back: it stays in the scratch
    // directory, which the next run removes.
    bool PutBack(unsigned staged);
    // This run's staging is complete: the kept tarballs go with their
    // scratch directory (one that cannot be removed is left to the next
    // run, logged).
    void Drop();

private:
    std::string dir_;
    std::vector<Name> names_;
    std::vector<Name> kept_;
    ScratchDir scratch_;
    bool freed_ = false;
};

}  // namespace updt
