// Files that the run reads from the patch and makes on the volume, handled
// so that a link or a special file planted at their names neither redirects
// nor blocks a run as root.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace updt {

// Opens the regular file `szPath` read-only without waiting: a FIFO, a
// device or a directory at the name (and, unless blFollowLink, a link) is
// refused with EINVAL instead of being opened for reading. -1 on failure.
int OpenRegular(const char *szPath, bool blFollowLink);
// The same as a stream; NULL on failure.
FILE *OpenRegularStream(const char *szPath, bool blFollowLink);
// Frees the name for a file the run makes there: whatever stands at it but
// a directory (an earlier run's file, a link, a FIFO) is removed, never
// followed. False, logged, when the name cannot be freed.
bool ClearName(const char *szPath);
// A new file at the name, once it is freed, made without following a link
// there (mode 0666 less the umask), open for writing; -1, logged, on failure.
int CreateFresh(const char *szPath);
// A new empty file of the run's own, mode 0644 whatever the umask, takes the
// name in one rename: the name is never free in between for another user to
// make a file there (in the sticky /tmp no one else can then remove it), and
// whatever stood there but a directory (a link, a FIFO, anyone's file) is
// replaced, never followed or opened. False, logged, on failure.
bool ReplaceWithOwnFile(const char *szPath);
// A regular file of one name and of the run's own at the name is kept for a
// rewrite, and a directory left for the writer to refuse; anything else
// there is replaced as by ReplaceWithOwnFile.
bool KeepOwnFile(const char *szPath);
// Writes all `cb` bytes, going on after an interrupted write; false on an
// error or when no room is left.
bool WriteFull(int fd, const void *pData, size_t cb);

}  // namespace updt
