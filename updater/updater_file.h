// Files that the run reads from the patch and makes on the volume, handled
// so that a link or a special file planted at their names neither redirects
// nor blocks a run as root; and the paths that name them, never cut short
// into the name of another file.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace updt {

// Opens the regular file `szPath` (from the directory `at`) read-only
// without waiting: a FIFO, a device or a directory at the name (and, unless
// blFollowLink, a link) is refused with EINVAL instead of being opened for
// reading. -1 on failure (errno ENOENT for nothing there).
int OpenRegular(const char *szPath, bool blFollowLink, int at = AT_FDCWD);
// The same for a file of the run's own (IsOwnFile), never through a link,
// its status in `st`; one of anyone else is refused with EPERM.
int OpenOwnFile(const char *szPath, struct stat &st, int at = AT_FDCWD);
// The same as a stream; NULL on failure.
FILE *OpenRegularStream(const char *szPath, bool blFollowLink);
// What WriteOwnFile did.
enum class OwnFile { kMade, kNotMade, kNotWritten };
// A new file of the run's own, mode 0644 whatever the umask, holding
// `content`, takes the name in one rename: the name is never free in between
// for another user to make a file there (in the sticky /tmp no one else can
// then remove it), a reader finds the old file or the whole new one, and
// whatever stood there but a directory (a link, a FIFO, anyone's file) is
// replaced, never followed or opened. `pMade`, when given, gets the status
// of the file made. Not logged: kNotMade when the file could not be made or
// take the name (a directory there), kNotWritten when `content` could not be
// written; the name is then as it was.
OwnFile WriteOwnFile(const char *szPath, std::string_view content, struct stat *pMade = nullptr);
// How WriteSyncedFile puts its file at the name.
enum class Put {
    // Made at the name itself once whatever stood there is gone: for a file
    // whose reader refuses it when cut short.
    kAtTheName,
    // Made as "<name>.new", then renamed over the name: a reader, even after
    // a power cut, finds the old file or the whole new one. For a directory
    // that no one else writes into.
    kByRename,
};
// A new file `szName` in the directory `dir`, of mode `mode` whatever the
// umask, holding `parts` one after another, on disk, put at the name as
// `put` says, and then the directory synced. Whatever stood at the name but
// a directory is replaced, never followed or opened. `pMade`, when given,
// gets the status of the file made, taken through its descriptor. Not
// logged: kNotMade when the file could not be made, kNotWritten when it
// could not be written whole, synced or put at the name, or its directory
// synced; errno tells.
OwnFile WriteSyncedFile(int dir, const char *szName, std::initializer_list<std::string_view> parts, mode_t mode,
                        Put put, struct stat *pMade = nullptr);
// An empty file made as by WriteOwnFile. False, logged, on failure.
bool ReplaceWithOwnFile(const char *szPath);
// The run's own regular file of one name, that no one else may write.
bool IsOwnFile(const struct stat &st);
// A directory of the run's own that no one else may write into: nobody
// else can swap, add or remove what it holds.
bool IsOwnDirectory(const struct stat &st);
// Opens `szPath` (from the directory `at`) as a directory of the run's own,
// never following a link; -1 (errno EPERM for a directory that is not the
// run's own) otherwise. `flags` adds to O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
// O_CLOEXEC among them for a descriptor that no program run may keep.
int OpenOwnDirectory(const char *szPath, int at = AT_FDCWD, int flags = O_CLOEXEC);
// Such a file at the name is kept for a rewrite, and a directory left for
// the writer to refuse; anything else there is replaced as by
// ReplaceWithOwnFile.
bool KeepOwnFile(const char *szPath);
// 64 bits no one can foresee: the kernel's random bits, or where it has
// none yet, the time and the process mixed.
uint64_t Unforeseeable();
// The CRC (zlib's, as "cksum -o 3" gives it) and size of the regular file
// at `szPath`, read whole whatever its size, as OpenRegular opens it. false
// when it cannot be read.
bool FileFingerprint(const char *szPath, uint32_t &crc, uint64_t &size, bool blFollowLink);
// What the descriptor names on disk: a file's data, a directory's entries.
// Not logged: false with errno.
bool SyncOpen(int fd);
// Writes all `cb` bytes, going on after an interrupted write; false on an
// error or when no room is left.
bool WriteFull(int fd, const void *pData, size_t cb);

// The bytes of a path that the run builds from a directory and a name.
inline constexpr int kPathBytes = 4096;
// "%s/%s"; false when it does not fit, so that a cut path never names
// another file.
bool JoinPath(char (&out)[kPathBytes], const char *dir, const char *name);
// The directory that names `path`: "." for a bare name, "/" for a name at
// the top.
std::string DirectoryOf(std::string_view path);
// The last name of `path`, the whole of a bare name.
std::string LastName(std::string_view path);

}  // namespace updt
