// The decompression of the system tarball, which the staging of the
// post-action runs when the volume has room for the decompressed tarball.
#pragma once

#include <stdint.h>

#include <functional>

namespace updt {

// The regular file `szSource` decompressed by xz into a new file, with the
// progress file updated once a second from what has been written against
// `llExtractSize` (KB). The new file is made in a scratch directory beside
// `szTar` and put at that name only once xz has ended with 0 and it is on
// disk, so a decompression cut short never has the name. True then.
// `beforePlace`, when given, is told the path of the whole new file just
// before it takes the name, and may refuse it.
bool Decompress(const char *szSource, const char *szTar, int64_t llExtractSize,
                const std::function<bool(const char *szReady)> &beforePlace = {});

}  // namespace updt
