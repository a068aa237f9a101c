// The system partition mounted on "/tmpRoot" for one step of the run, and
// unmounted again on every path.
#pragma once

namespace updt {

// Whether `szDevice` is mounted on "/tmpRoot".
bool RootMountedFrom(const char *szDevice);

class SystemPartitionMount {
public:
    // kAlways: unmounted at the end whoever mounted it. kIfMountedHere: a
    // mount that was there before is left as it was found.
    enum class Unmount { kAlways, kIfMountedHere };

    // Mounts the system device on "/tmpRoot", or takes it mounted there;
    // ok() tells, logged, when it cannot be had.
    explicit SystemPartitionMount(Unmount when);
    ~SystemPartitionMount();
    SystemPartitionMount(const SystemPartitionMount &) = delete;
    SystemPartitionMount &operator=(const SystemPartitionMount &) = delete;

    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool unmount_ = false;
};

}  // namespace updt
