// The record of backups as it lies on disk, root-only on the system
// partition, and the installed system it was made on. Only the kept-backup
// module reads and writes it; see updater_kept_backup.h for what it means.
#pragma once

#include <stdint.h>

#include <memory>

namespace updt_kept {

constexpr uint32_t kHandleBytes = 128;

// Whether a part of the record holds is told by the parts' own marks; the
// box they describe by the installed system's "VERSION" (a boot into another
// system changes it), read whole whatever its size.
struct UPDT_KEPT_RECORD {
    char szMagic[8];
    uint64_t ullToken;  // carried by every mark of the backups it lists
    uint32_t ulParts;
    uint32_t ulInstalledCrc;
    uint64_t ullInstalledSize;    // UINT64_MAX: a system partition with no system yet
    uint32_t ulCopyHandleBytes;   // 0 with kPreviousCopy: there was no copy
    int32_t iCopyHandleType;
    unsigned char rgCopyHandle[kHandleBytes];
    char szFlashPatchDir[256];    // the patch directory whose "b@ckup" holds the flash backup
    char szBootVolume[256];       // the volume whose "zorvb@ckup" holds the boot-file backup
    char szStagingVolume[256];    // with kStaging: where the run stages its system
    char szStagedName[32];        // with kStaged: the tarball's name there,
    uint64_t ullStagedSize;       // its size,
    uint32_t ulStagedCrc;         // its CRC as its checksum line gives it,
    uint32_t ulReserved;
    char szStagedLine[256];       // and that line, without its line feed
};
static_assert(sizeof(UPDT_KEPT_RECORD) == 1240, "the kept-backup record is 1240 bytes");

// The record's directory for one look at it, root-only and the updater's
// own: on the system partition, mounted where it must be for as long as
// this lives. Made when missing with blMake; absent() tells one that is
// not there at all; not ok() (logged) when it is not what it must be.
class RecordDirectory {
public:
    explicit RecordDirectory(bool blMake);
    ~RecordDirectory();
    RecordDirectory(const RecordDirectory &) = delete;
    RecordDirectory &operator=(const RecordDirectory &) = delete;

    bool ok() const;
    bool absent() const { return absent_; }
    int fd() const;

private:
    struct Place;
    std::unique_ptr<Place> place_;
    bool absent_ = false;
};

// A new record of this version, empty.
UPDT_KEPT_RECORD NewRecord();
// The record on disk (one of the earlier updater's layout read as this
// one); kNone when there is none, kRefused (logged) when its directory or
// file is not root-only and the updater's own, or of a layout this updater
// cannot read.
enum class Read { kFound, kNone, kRefused };
Read ReadRecord(UPDT_KEPT_RECORD &rec);
// The record replaced whole, on disk before this returns true; logged.
bool WriteRecord(const UPDT_KEPT_RECORD &rec);
// The record gone, on disk; true when there was none; logged.
bool RemoveRecord();
// The installed system's "VERSION": its CRC and size; false, logged, when it
// cannot be read.
bool InstalledFingerprint(uint32_t &crc, uint64_t &size);

}  // namespace updt_kept
