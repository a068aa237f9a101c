// The list of scratch directories, one absolute path a line, in the
// record's root-only directory.
#include "updater_scratch_list.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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

std::vector<std::string> ReadList(const updt_kept::RecordDirectory &dir) {
    std::vector<std::string> paths;
    vlibc::Descriptor fd(openat(dir.fd(), kListName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !updt::IsOwnFile(st) || st.st_size > kMaxListBytes) return paths;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return paths;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short names nothing
        if (end > start && text[start] == '/') paths.push_back(text.substr(start, end - start));
    }
    return paths;
}

bool WriteList(const updt_kept::RecordDirectory &dir, const std::vector<std::string> &paths) {
    if (paths.empty()) return (unlinkat(dir.fd(), kListName, 0) == 0 || errno == ENOENT) && updt::SyncOpen(dir.fd());
    std::string text;
    for (const std::string &path : paths) text += path + "\n";
    return updt::WriteSyncedFile(dir.fd(), kListName, {text}, 0600, updt::Put::kByRename) == updt::OwnFile::kMade;
}

// The path as it names the same entry from anywhere: its directory
// resolved, its own name kept (it may not be there yet, or no longer).
std::string Absolute(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) return path;
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::string(resolved) + (std::string_view(resolved) == "/" ? "" : "/") + base;
}

}  // namespace

namespace updt {

bool NoteScratch(const std::string &path) {
    updt_kept::RecordDirectory dir(true);
    std::vector<std::string> paths = dir.ok() ? ReadList(dir) : std::vector<std::string>{};
    paths.push_back(Absolute(path));
    if (dir.ok() && WriteList(dir, paths)) return true;
    syslog(LOG_ERR, "%s:%d fail to list the scratch directory %s [%m]", __FILE_NAME__, __LINE__, path.c_str());
    return false;
}

void ForgetScratch(const std::string &path) {
    updt_kept::RecordDirectory dir(false);
    if (!dir.ok()) return;
    std::vector<std::string> paths = ReadList(dir);
    const std::string absolute = Absolute(path);
    auto kept = std::remove(paths.begin(), paths.end(), absolute);
    if (kept == paths.end()) return;
    paths.erase(kept, paths.end());
    if (!WriteList(dir, paths))
        syslog(LOG_ERR, "%s:%d fail to take %s off the scratch list [%m]", __FILE_NAME__, __LINE__, path.c_str());
}

std::vector<std::string> ListedScratch() {
    updt_kept::RecordDirectory dir(false);
    return dir.ok() ? ReadList(dir) : std::vector<std::string>{};
}

}  // namespace updt
