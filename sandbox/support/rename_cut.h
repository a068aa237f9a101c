// A power cut of a program at one exact rename: the environment entries that
// preload the rename-cut library (sandbox/rename_cut) into a program the test
// starts (append them to RunOptions.env). The program is killed with SIGKILL
// right after its `nth` successful rename (rename, renameat or renameat2,
// an exchange included) of `from` to `to`, both named exactly as the
// program names them.
#pragma once

#include <string>
#include <vector>

namespace appliance {

std::vector<std::string> RenameCutEnv(const std::string &from, const std::string &to, int nth = 1);

}  // namespace appliance
