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
// system changes it), read whole whatever its size; the tarball a run staged
// by its identity on disk, which no one else can give a file of theirs.
struct UPDT_KEPT_RECORD {
    char szMagic[8];
    uint64_t ullToken;  // carried by every mark of the backups it lists
    uint32_t ulParts;
    uint32_t ulInstalledCrc;
    uint64_t ullInstalledSize;    // UINT64_MAX: a system partition with no system yet
    uint32_t ulCopyHandleBytes;   // 0 with kPreviousCopy: there was no copy
    int32_t iCopyHandleType;
    unsigned char rgCopyHandle[kHandleBytes];
    char szFlashDir[256];         // the directory whose "b@ckup" holds the flash backup
    char szBootVolume[256];       // the volume whose "zorvb@ckup" holds the boot-file backup
    char szStagingVolume[256];    // with kStaging or kStaged: where the run stages its system
    char szStagedName[32];        // the tarball's name there,
    uint64_t ullStagedSize;       // its size,
    uint32_t ulStagedCrc;         // its CRC (as cksum -o 3 gives it),
    uint32_t ulReserved;
    uint64_t ullStagedDev;        // the device
    uint64_t ullStagedIno;        // and inode of the file that holds it,
    char szStagedLine[256];       // with kStaged: its checksum line, without its line feed
};
static_assert(sizeof(UPDT_KEPT_RECORD) == 1256, "the kept-backup record is 1256 bytes");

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
// The record on disk (one of an earlier updater's layouts read as this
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
