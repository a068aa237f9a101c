// The volume's checksum file that this run made (UPDTWriteVolumeChecksum),
// told by the file itself, its device and inode, never by what it holds:
// an earlier run that staged the same patch wrote the very same line.
#pragma once

#include <sys/stat.h>

namespace updt {

// This run put a checksum file of its own at the volume's name and has not
// taken it back: it may still stand there.
bool MadeChecksumFile();
// Whether `st` (as lstat gives it, never through a link) is that file:
// still the run's own (IsOwnFile: root's regular file of one name that no
// one else may write) and the very file the run made.
bool IsRunsOwnChecksumFile(const struct stat &st);

}  // namespace updt
