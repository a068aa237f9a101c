// The list of scratch directories in the record's root-only directory: a
// line each, its device and inode (0 0 until it is made) and its absolute
// path.
#include "updater_scratch_list.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "updater_file.h"
#include "updater_kept_record.h"
#include "vlibc_raii.h"

namespace {

constexpr const char *kListName = "scratch";
// Far more than the few moves of a run ever list.
constexpr off_t kMaxListBytes = 256 * 1024;

// Returns an empty list if the file is missing, larger than kMaxListBytes, or not read whole in
// one read. Each complete line is "dev ino /path": "12 345 /v/a.x\n" gives path "/v/a.x", dev 12,
// ino 345. A line is skipped if it does not parse or if its path does not start with '/'.
std::vector<updt::Scratch> ReadList(const updt_kept::RecordDirectory &dir) {
    std::vector<updt::Scratch> list;
    struct stat st;
    vlibc::Descriptor fd(updt::OpenOwnFile(kListName, st, dir.fd()));
    if (!fd.ok() || st.st_size > kMaxListBytes) return list;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return list;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short names nothing
        const std::string line = text.substr(start, end - start);
        unsigned long long dev = 0, ino = 0;
        int at = 0;
        // %n is not counted in the sscanf result, so the result must be 2. `at` holds the offset
        // just past the blanks that follow the inode.
        if (sscanf(line.c_str(), "%llu %llu %n", &dev, &ino, &at) == 2 && at > 0 &&
            static_cast<size_t>(at) < line.size() && line[static_cast<size_t>(at)] == '/')
            list.push_back({line.substr(static_cast<size_t>(at)), dev, ino});
    }
    return list;
}

// An empty list removes the file (a file already gone counts as removed) and then syncs the
// directory. Otherwise the whole list is rewritten, mode 0600, by rename. Success requires the
// result kMade.
bool WriteList(const updt_kept::RecordDirectory &dir, const std::vector<updt::Scratch> &list) {
    if (list.empty()) return (unlinkat(dir.fd(), kListName, 0) == 0 || errno == ENOENT) && updt::SyncOpen(dir.fd());
    std::string text;
    for (const updt::Scratch &s : list)
        text += std::to_string(s.dev) + " " + std::to_string(s.ino) + " " + s.path + "\n";
    return updt::WriteSyncedFile(dir.fd(), kListName, {text}, 0600, updt::Put::kByRename) == updt::OwnFile::kMade;
}

// The path as it names the same entry from anywhere: its directory
// resolved, its own name kept (it may not be there yet, or no longer).
std::string Absolute(const std::string &path) {
    char resolved[PATH_MAX];
    // If the parent cannot be resolved, the path is kept as given, so it matches only an entry
    // listed under that same spelling.
    if (realpath(updt::DirectoryOf(path).c_str(), resolved) == nullptr) return path;
    // A root parent gets no extra slash: "/x" stays "/x", not "//x".
    return std::string(resolved) + (std::string_view(resolved) == "/" ? "" : "/") + updt::LastName(path);
}

}  // namespace

namespace updt {

// Entries are matched by absolute path, so "./a" and its absolute form update the same entry. A
// missing entry is appended as 0 0. The list is written even when nothing changed, and false is
// returned if the record directory cannot be opened.
bool NoteScratch(const std::string &path, const struct stat *made) {
    updt_kept::RecordDirectory dir(true);
    std::vector<Scratch> list = dir.ok() ? ReadList(dir) : std::vector<Scratch>{};
    const std::string absolute = Absolute(path);
    auto listed = std::find_if(list.begin(), list.end(), [&](const Scratch &s) { return s.path == absolute; });
    if (listed == list.end()) listed = list.insert(list.end(), Scratch{absolute, 0, 0});
    if (made != nullptr) {
        listed->dev = static_cast<uint64_t>(made->st_dev);
        listed->ino = static_cast<uint64_t>(made->st_ino);
    }
    if (dir.ok() && WriteList(dir, list)) return true;
    syslog(LOG_ERR, "%s:%d fail to list the scratch directory %s [%m]", __FILE_NAME__, __LINE__, path.c_str());
    return false;
}

void ForgetScratch(const std::string &path) {
    updt_kept::RecordDirectory dir(false);
    if (!dir.ok()) return;
    std::vector<Scratch> list = ReadList(dir);
    const std::string absolute = Absolute(path);
    // remove_if drops every entry with that path, duplicates included. If none matched, nothing is
    // written.
    auto kept = std::remove_if(list.begin(), list.end(), [&](const Scratch &s) { return s.path == absolute; });
    if (kept == list.end()) return;
    list.erase(kept, list.end());
    if (!WriteList(dir, list))
        syslog(LOG_ERR, "%s:%d fail to take %s off the scratch list [%m]", __FILE_NAME__, __LINE__, path.c_str());
}

std::vector<Scratch> ListedScratch() {
    updt_kept::RecordDirectory dir(false);
    return dir.ok() ? ReadList(dir) : std::vector<Scratch>{};
}

}  // namespace updt
