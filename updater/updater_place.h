// Names that the run takes in places where other users may still add names
// (a sticky volume, /tmp): what the run makes there is made under a fresh
// name no one can foresee and then put at its name in one rename. Whatever
// another user put at the name, once or again and again, is set aside
// under a fresh name beside it and never used, followed, emptied or
// removed; it never stops the run. What the run itself (or an earlier run)
// left there, root's own and no one else's to write, is replaced.
#pragma once

#include <sys/types.h>

#include <string>

namespace updt {

// `name`, `tag` and sixteen characters no one can foresee: a name no one
// else can have taken first.
std::string FreshName(const std::string &name, const char *tag);

// Whatever stands at `szPath` (never followed or opened) goes under a fresh
// name beside `szNear` (by default beside itself: "<name>.aside-" and
// sixteen characters) and stays there. True when the name is free; logged.
bool SetAside(const char *szPath, const char *szNear = nullptr);

// Frees the name for an entry of the run, a directory or a regular file as
// `blDirectory` says: an entry of the run's own of that kind there (root's,
// that no one else may write: a regular file of one name, or a directory,
// removed in one step as by RemoveWhole) is removed, as an earlier run's
// staging that this one replaces; anything else is set aside. True when the
// name is free; logged.
bool ClearName(const char *szPath, bool blDirectory = false);

// The entry at `szFrom` (the run's own, on the same file system) takes the
// name `szTo`, in one rename: what stood there is cleared as by ClearName
// first, and whatever another user puts there in between is exchanged for
// the entry in one step and then set aside. Where the kernel or the file
// system cannot rename without replacing, a file is linked at the name and
// a directory renamed there. With `szKeepAs` (a free name beside, in a
// place no one else writes), what stood at `szTo` is kept under that name
// instead: in one exchange where the file system can, so that the name
// holds one or the other at every instant; else by two renames, the first
// undone should the second fail. False, logged, when it could not be put
// there; `szFrom` is then as it was.
bool PutInPlace(const char *szFrom, const char *szTo, const char *szKeepAs = nullptr);

// A new regular file of the run's own (mode `mode` whatever the umask) at
// `szPath`, made under a fresh name beside it and put in place empty, open
// for writing; -1, logged, on failure.
int CreateFresh(const char *szPath, mode_t mode = 0644);

}  // namespace updt
