// The file lines of the patch's checksum file ("checksum.zorv" in the patch
// directory), read by the migration copy, whose file holds them, and by the
// staging, which checks a tarball that a killed run moved against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace updt {

// Field 3 of a checksum file line: the path relative to its directory.
std::string_view PathField(std::string_view line);
// The file lines of the checksum file in the working directory (the patch
// directory), each with its line feed; the trailer is left out. Only a
// regular file is read. False when it cannot be read.
bool ReadChecksumLines(std::vector<std::string> &lines);

}  // namespace updt
