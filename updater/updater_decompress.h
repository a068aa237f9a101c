// The decompression of the system tarball, which the staging of the
// post-action runs when the volume has room for the decompressed tarball.
#pragma once

#include <stdint.h>

namespace updt {

// The regular file `szSource` decompressed by xz into a new file at `szTar`,
// with the progress file updated once a second from what has been written
// against `llExtractSize` (KB); true when xz ended with 0.
bool Decompress(const char *szSource, const char *szTar, int64_t llExtractSize);

}  // namespace updt
