// Scratch directories of the run's own beside the names it takes on a
// volume: a copy is made in one until it is whole, a directory on its way
// out waits in one for its removal, a backup is built in one before it takes
// its name. Each has a fresh name no one can foresee ("<name><tag>." and
// sixteen characters), and is listed in the record's root-only directory
// before it is made: what a killed run leaves is found through that list,
// never by a name that another user could have taken, and the next run
// removes it.
#pragma once

#include <string>

#include "updater_own_dir.h"
#include "updater_scratch_list.h"

namespace updt {

class ScratchDir {
public:
    ScratchDir() = default;
    // A new scratch directory beside `szNear` (a path): in its directory,
    // named after its last name and `tag`. Not ok, logged, on failure.
    static ScratchDir Make(const char *szNear, const char *tag);
    // The listed scratch directory that a killed run left; not ok when what
    // stands there is not that directory (one listed before it was made
    // counts only while it is empty, as it was made).
    static ScratchDir Found(const Scratch &listed);

    bool ok() const { return dir_.ok(); }
    int fd() const { return dir_.fd(); }
    std::string path() const { return dir_.path(); }
    // `name` in it for a program the run starts.
    std::string ForChild(const std::string &name = "") const { return dir_.ForChild(name); }
    OwnDir &dir() { return dir_; }

    // Removes what it holds, then the directory itself where its name still
    // is it, and takes it off the list. Whatever in it is not the run's own
    // (what an exchange left there, having stood at a name the run took) is
    // set aside beside it first, never removed. False, logged, when some of
    // it stays.
    bool Remove();
    // The directory itself takes the name `szTo` beside it, as PutInPlace
    // puts it there, and is no scratch any more: off the list, held by
    // dir() under its new name. False, logged, when it could not: it stays
    // a scratch directory.
    bool PutAt(const char *szTo);

private:
    explicit ScratchDir(OwnDir dir) : dir_(std::move(dir)) {}
    bool RemoveEntries();

    OwnDir dir_;
};

}  // namespace updt
