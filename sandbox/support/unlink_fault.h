// A disk error at one exact unlink: the environment entries that preload the
// unlink-fault library (sandbox/unlink_fault) into a program the test starts
// (append them to RunOptions.env). The program's `nth` unlink (or unlinkat
// from a directory descriptor, named by that directory's path) of `path`,
// named exactly as the program names it, fails with `error` and removes
// nothing.
#pragma once

#include <errno.h>

#include <string>
#include <vector>

namespace appliance {

std::vector<std::string> UnlinkFaultEnv(const std::string &path, int nth = 1, int error = EIO);
// The same unlink kills the program (SIGKILL) instead, before it removes
// anything.
std::vector<std::string> UnlinkKillEnv(const std::string &path, int nth = 1);
// Every unlink of `path` fails with EIO; may be added to the entries above.
std::vector<std::string> UnlinkAlwaysFailsEnv(const std::string &path);

}  // namespace appliance
