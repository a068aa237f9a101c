// Scratch directories of the run's own, listed before they are made. See
// updater_scratch_dir.h.
#include "updater_scratch_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "updater_file.h"
#include "updater_place.h"
#include "vlibc.h"
#include "vlibc_raii.h"

namespace updt {
namespace {

// rm runs where the run works: nothing of it is named from "/".
constexpr int kHere = 0xBB & ~VLIBC_FORK_CHDIR_ROOT;

}  // namespace

// Lists the path first (device and inode 0 0), then makes the directory, then lists it again with
// the device and inode that fstat reports. If listing fails, nothing is made. If a later step
// fails, whatever was made is removed and the name is taken off the list. Only EEXIST leads to
// another try with a new name, for at most 8 tries.
ScratchDir ScratchDir::Make(const char *szNear, const char *tag) {
    const std::string parent = DirectoryOf(szNear), base = LastName(szNear) + tag;
    for (int tries = 0; tries < 8; ++tries) {
        const std::string name = FreshName(base, ".");
        // Because the entry is written before the directory exists, a run killed in between leaves
        // an entry listed 0 0, which Found accepts only while what stands there is empty.
        if (!NoteScratch(parent + "/" + name)) break;
        ScratchDir scratch(OwnDir::Make(parent, name));
        struct stat st;
        if (scratch.ok() && fstat(scratch.fd(), &st) == 0 && NoteScratch(scratch.path(), &st)) return scratch;
        // errno is saved here because the cleanup calls below can change it.
        const int e = errno;
        if (scratch.ok()) scratch.Remove();
        ForgetScratch(parent + "/" + name);
        if (e != EEXIST) break;
    }
    syslog(LOG_ERR, "%s:%d fail to make a scratch directory beside %s [%m]", __FILE_NAME__, __LINE__, szNear);
    return ScratchDir();
}

// A failed match closes dir_, so the caller always gets an object back but ok() is false on it.
ScratchDir ScratchDir::Found(const Scratch &listed) {
    ScratchDir scratch(OwnDir::Find(DirectoryOf(listed.path), LastName(listed.path)));
    struct stat st;
    // If either number is nonzero, the directory was listed after it was made, so the inode must
    // match exactly.
    const bool known = listed.dev != 0 || listed.ino != 0;
    const bool same = scratch.ok() && fstat(scratch.fd(), &st) == 0 &&
                      (known ? static_cast<uint64_t>(st.st_dev) == listed.dev &&
                                   static_cast<uint64_t>(st.st_ino) == listed.ino
                             : scratch.dir_.HoldsNothing());
    if (!same) scratch.dir_.Close();
    return scratch;
}

bool ScratchDir::RemoveEntries() {
    // fdopendir takes over the descriptor it is given and closedir closes it. Reading through a
    // duplicate leaves fd() open for the fstatat calls and for dir_.
    vlibc::Descriptor listed(fcntl(fd(), F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR *)> dir(listed.ok() ? fdopendir(listed.get()) : nullptr, closedir);
    if (!dir) return false;
    // Ownership passes to closedir only once fdopendir has succeeded, so the descriptor is closed
    // exactly once.
    listed.release();
    // The copy of the descriptor shares its place in the directory, which an
    // earlier read may have left at the end.
    rewinddir(dir.get());
    bool ok = true;
    const std::string beside = DirectoryOf(path());
    while (struct dirent *entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // An entry that is not the run's own is moved beside the directory instead of being
        // removed. Own entries, and any entry fstatat cannot read, are handed to rm. Writing `x &&
        // ok` calls x before checking ok, so every entry is still tried after an earlier failure.
        if (fstatat(fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !IsOwnFile(st) && !IsOwnDirectory(st)) {
            const std::string from = path() + "/" + entry->d_name, near = beside + "/" + entry->d_name;
            ok = SetAside(from.c_str(), near.c_str()) && ok;
            continue;
        }
        ok = VLIBCProcExecl("/bin/rm", kHere, "-rf", "--", ForChild(entry->d_name).c_str(), nullptr) == 0 && ok;
    }
    return ok;
}

// The path is taken before removal. The entry comes off the list only when both emptying and
// removal succeeded, so a directory that stays partly there stays listed.
bool ScratchDir::Remove() {
    if (!ok()) return false;
    const std::string where = path();
    const bool emptied = RemoveEntries();
    const bool removed = dir_.Remove() && emptied;
    if (removed) ForgetScratch(where);
    return removed;
}

// The old path is kept because Renamed changes path(). The entry is taken off the list only after
// PutInPlace succeeds.
bool ScratchDir::PutAt(const char *szTo) {
    const std::string where = path();
    if (!ok() || DirectoryOf(szTo) != DirectoryOf(where) || !PutInPlace(where.c_str(), szTo)) return false;
    dir_.Renamed(LastName(szTo));
    ForgetScratch(where);
    return true;
}

}  // namespace updt
