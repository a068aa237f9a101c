// Root-only directories of the run's own on a volume (the backups'
// "zorvb@ckup" and "b@ckup", the scratch directories beside staged names):
// used through a descriptor from the moment they are made, or found and
// checked, until the run is done with them, so that the programs the run
// starts for them reach them by that descriptor, never by a name.
#pragma once

#include <string>
#include <utility>

#include "vlibc_raii.h"

namespace updt {

class OwnDir {
public:
    OwnDir() = default;

    // `name` in the directory `parent` as it stands: root's own, no one else
    // may write into it, never through a link. Not ok otherwise (not
    // logged); nothing is changed.
    static OwnDir Find(const std::string &parent, const std::string &name);
    // A new root-only directory at the free name `name` of `parent`, a name
    // no one else can have foreseen. Not ok, logged, when the name is taken.
    static OwnDir Make(const std::string &parent, const std::string &name);

    bool ok() const { return fd_.ok(); }
    int fd() const { return fd_.get(); }
    const std::string &name() const { return name_; }
    // Its path by the name it was found, made or put at, as logged.
    std::string path() const { return parent_ == "." ? name_ : parent_ + "/" + name_; }
    // `entry` in it for a program the run starts, which inherits the
    // descriptor: "/proc/self/fd/N/entry" ("/proc/self/fd/N" for none).
    std::string ForChild(const std::string &entry = "") const;

    // Made root-only (mode 0700), as the run takes a directory it found
    // into use. False, logged, on failure.
    bool RootOnly();
    // The directory now goes by `name` in the same parent.
    void Renamed(const std::string &name) { name_ = name; }
    // It holds nothing.
    bool HoldsNothing() const;
    // Each regular file it holds, then its own entries, on disk. False,
    // logged, on failure.
    bool Sync() const;
    // Removes what it holds, then the directory itself from its name while
    // the name still is it; closed after. False, logged, when some of it
    // stays.
    bool Remove();
    void Close() { fd_.reset(); }

private:
    OwnDir(std::string parent, std::string name) : parent_(std::move(parent)), name_(std::move(name)) {}

    std::string parent_, name_;
    // Kept across the exec of the programs the run starts: no O_CLOEXEC.
    vlibc::Descriptor fd_;
};

}  // namespace updt
