// What another user may leave at a name that a run as root writes (in the
// shared /tmp, on a volume): a link that names no file, a link to a file or
// a directory elsewhere, a FIFO. A run must replace such an entry, never
// follow it, and leave what it points to as it was.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "appliance_support.h"

namespace planted {

enum class Kind { kLinkToNothing, kLinkToFile, kLinkToDirectory, kFifo };

inline constexpr Kind kAllKinds[] = {Kind::kLinkToNothing, Kind::kLinkToFile, Kind::kLinkToDirectory, Kind::kFifo};

inline std::string Name(Kind kind) {
    switch (kind) {
    case Kind::kLinkToNothing: return "LinkToNothing";
    case Kind::kLinkToFile: return "LinkToFile";
    case Kind::kLinkToDirectory: return "LinkToDirectory";
    case Kind::kFifo: return "Fifo";
    }
    return "";
}

// One planted entry: at `path`, pointing (for a link) to `elsewhere`.
struct Entry {
    Kind kind;
    std::string path, elsewhere;
};

// What the link to a file points to: a file that is not the run's.
inline std::string ElsewhereContent(const std::string &path) { return "not the run's: " + path + "\n"; }

// Plants `kind` at `path`, its target `elsewhere` (outside the run's files)
// made for the links to a file and to a directory.
inline Entry Plant(Kind kind, const std::string &path, const std::string &elsewhere) {
    appliance::RemoveAll(path);
    appliance::RemoveAll(elsewhere);
    appliance::MakeDirs(std::filesystem::path(path).parent_path());
    appliance::MakeDirs(std::filesystem::path(elsewhere).parent_path());
    if (kind == Kind::kLinkToFile) appliance::WriteFile(elsewhere, ElsewhereContent(elsewhere));
    if (kind == Kind::kLinkToDirectory) appliance::MakeDirs(elsewhere);
    int rc = kind == Kind::kFifo ? mkfifo(path.c_str(), 0666) : symlink(elsewhere.c_str(), path.c_str());
    EXPECT_EQ(rc, 0) << path;
    return {kind, path, elsewhere};
}

// Plants `kind` at every name of `paths`, each pointing into `elsewhereDir`
// under its own base name.
inline std::vector<Entry> PlantAll(Kind kind, const std::vector<std::string> &paths, const std::string &elsewhereDir) {
    std::vector<Entry> entries;
    for (const auto &p : paths)
        entries.push_back(Plant(kind, p, elsewhereDir + "/" + std::filesystem::path(p).filename().string()));
    return entries;
}

// What the entry pointed to is as it was: still no file, the same file, the
// same empty directory.
inline void ExpectElsewhereUntouched(const Entry &e) {
    SCOPED_TRACE(e.path);
    switch (e.kind) {
    case Kind::kLinkToNothing:
    case Kind::kFifo: EXPECT_FALSE(appliance::Exists(e.elsewhere)); break;
    case Kind::kLinkToFile:
        EXPECT_EQ(appliance::ReadFileIfExists(e.elsewhere).value_or("<none>"), ElsewhereContent(e.elsewhere));
        break;
    case Kind::kLinkToDirectory:
        EXPECT_TRUE(std::filesystem::is_directory(e.elsewhere));
        EXPECT_TRUE(std::filesystem::is_empty(e.elsewhere));
        break;
    }
}

// The run's own file at the name: regular, of one name, no more the entry.
inline void ExpectOwnFile(const Entry &e) {
    struct stat st;
    ASSERT_EQ(lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path;
    EXPECT_EQ(st.st_nlink, 1u) << e.path;
}

}  // namespace planted
