// An earlier run's staged tarball, kept whole while this run stages its
// own. See updater_earlier_staging.h.
#include "updater_earlier_staging.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>

#include "updater_file.h"
#include "updater_move.h"
#include "updater_place.h"
#include "updater_retry.h"

namespace updt {
namespace {

// The tag of the scratch directory that holds the kept tarballs.
constexpr const char *kKeepTag = ".zorvkeep";

}  // namespace

// Each name is checked with lstat, so a link standing at a name is moved or set aside itself and
// never followed; a name with nothing at it is already free.
bool EarlierStaging::FreeNames() {
    // A second call does nothing, so names freed once are not walked again.
    if (freed_) return true;
    for (const Name &name : names_) {
        const char *path = name.path.c_str();
        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT) continue;
            syslog(LOG_ERR, "%s:%d fail to stat %s [%m]", __FILE_NAME__, __LINE__, path);
            return false;
        }
        if (!IsOwnFile(st)) {
            if (!SetAside(path)) return false;
            continue;
        }
        // The scratch directory is made only when the first own file is met, beside the first
        // name, and reused for every later one.
        if (!scratch_.ok()) scratch_ = ScratchDir::Make(names_.front().path.c_str(), kKeepTag);
        if (!scratch_.ok()) return false;
        // Within the volume: no room is needed, and it is whole at every
        // instant, at its name or in the scratch directory.
        if (renameat(AT_FDCWD, path, scratch_.fd(), LastName(name.path).c_str()) != 0) {
            syslog(LOG_ERR, "%s:%d fail to keep %s aside in %s [%m]", __FILE_NAME__, __LINE__, path,
                   scratch_.path().c_str());
            return false;
        }
        // Recorded so that PutBack and KeptAny know which names have a tarball waiting in the
        // scratch directory.
        kept_.push_back(name);
        syslog(LOG_ERR, "%s:%d the earlier staging %s is kept in %s until this run's is complete", __FILE_NAME__,
               __LINE__, path, scratch_.path().c_str());
    }
    // Set only after every name passed; after a failure a retry walks all names again, and those
    // already moved now give ENOENT.
    freed_ = true;
    return true;
}

bool EarlierStaging::PutBack(unsigned staged) {
    bool all = true;
    for (const Name &name : kept_) {
        const char *path = name.path.c_str();
        // E.g. kept at the name of bit 2 with `staged` 3: this run's tarball stands there, so the
        // kept one is not moved.
        if ((staged & name.bit) != 0) {
            syslog(LOG_ERR, "%s:%d this run's tarball still stands at %s: the earlier one cannot go back",
                   __FILE_NAME__, __LINE__, path);
            all = false;
            continue;
        }
        // The same name that FreeNames gave it in the scratch directory.
        const std::string kept = scratch_.path() + "/" + LastName(name.path);
        const bool back = Retried(std::string("putting the earlier staging back at ") + path,
                                  [&] { return PutInPlace(kept.c_str(), path); });
        if (back)
            syslog(LOG_ERR, "%s:%d the earlier staging %s is back", __FILE_NAME__, __LINE__, path);
        else
            syslog(LOG_ERR, "%s:%d fail to put the earlier staging %s back: it stays in %s", __FILE_NAME__,
                   __LINE__, path, scratch_.path().c_str());
        all = back && all;
    }
    if (!kept_.empty()) SyncDirectory(dir_);
    // With any one left behind, the directory stays, holding it.
    if (all && scratch_.ok()) scratch_.Remove();
    // Cleared even after a failure: what could not go back is no longer counted as kept.
    kept_.clear();
    return all;
}

void EarlierStaging::Drop() {
    if (!scratch_.ok()) return;
    if (!scratch_.Remove())
        syslog(LOG_ERR, "%s:%d the earlier staging kept in %s is left for the next run", __FILE_NAME__, __LINE__,
               scratch_.path().c_str());
    // Cleared whether or not the removal worked, so KeptAny turns false either way.
    kept_.clear();
}

}  // namespace updt
