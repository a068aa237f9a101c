// What the staging of an update run leaves on a volume, to compare what a
// later run left there with it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "appliance_support.h"

namespace staged_files {

// A file's size and a hash of its bytes.
inline std::string Digest(const std::string &path) {
    std::string bytes = appliance::ReadFile(path);
    return std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
}

// Every file under `dir` by its path there, with its digest.
inline std::map<std::string, std::string> Digests(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().lexically_relative(dir)] = Digest(e.path());
    return files;
}

// Each staged file and the volume's checksum file by its name there, the
// files of "ZorvUpgradePackages" under it; each with its digest.
inline std::map<std::string, std::string> StagedFiles(const std::string &volume) {
    std::map<std::string, std::string> files;
    for (const char *name : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "checksum.zorv", "ZorvUpgradeIndexdb.txz",
                             "ZorvUpgradeZorvhdpackImg.txz"})
        if (appliance::Exists(volume + "/" + name)) files[name] = Digest(volume + "/" + name);
    if (appliance::Exists(volume + "/ZorvUpgradePackages"))
        for (const auto &[path, digest] : Digests(volume + "/ZorvUpgradePackages"))
            files["ZorvUpgradePackages/" + path] = digest;
    return files;
}

}  // namespace staged_files
