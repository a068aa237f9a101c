// The record of backups on disk: its root-only place on the system
// partition, its reading, writing and removal, and the fingerprint of the
// installed system it was made on.
#include "updater_kept_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "updater.h"
#include "updater_file.h"
#include "updater_kept_backup.h"
#include "updater_mtd.h"
#include "updater_system_partition.h"
#include "vlibc_raii.h"

namespace {

using Fd = vlibc::Descriptor;
using updt_kept::UPDT_KEPT_RECORD;

constexpr const char *kRecordName = "backup";
constexpr const char *kInstalledVersion = "/etc.defaults/VERSION";
constexpr char kMagic[8] = {'Z', 'U', 'K', 'E', 'P', 'T', '4', '\0'};

// The records of earlier updaters: a patch brings its own updater, so a
// killed run's record may be of their layouts. They list the same backups;
// they did not give the staged tarball an identity, so what they say of a
// staging is not taken (a run that completes ends them all the same).
constexpr char kMagicV3[8] = {'Z', 'U', 'K', 'E', 'P', 'T', '3', '\0'};
struct UPDT_KEPT_RECORD_V3 {
    char szMagic[8];
    uint64_t ullToken;
    uint32_t ulParts;
    uint32_t ulInstalledCrc;
    uint64_t ullInstalledSize;
    uint32_t ulCopyHandleBytes;
    int32_t iCopyHandleType;
    unsigned char rgCopyHandle[updt_kept::kHandleBytes];
    char szFlashPatchDir[256];
    char szBootVolume[256];
    char szStagingVolume[256];
    char szStagedName[32];
    uint64_t ullStagedSize;
    uint32_t ulStagedCrc;
    uint32_t ulReserved;
    char szStagedLine[256];
};
static_assert(sizeof(UPDT_KEPT_RECORD_V3) == 1240, "the third kept-backup record is 1240 bytes");

constexpr char kMagicV2[8] = {'Z', 'U', 'K', 'E', 'P', 'T', '2', '\0'};
struct UPDT_KEPT_RECORD_V2 {
    char szMagic[8];
    uint64_t ullToken;
    uint32_t ulParts;
    uint32_t ulInstalledCrc;
    uint32_t ulInstalledSize;  // UINT32_MAX: a system partition with no system yet
    uint32_t ulPatchCrc;
    uint32_t ulPatchSize;
    uint32_t ulCopyHandleBytes;
    int32_t iCopyHandleType;
    uint32_t ulReserved;
    unsigned char rgCopyHandle[updt_kept::kHandleBytes];
    char szPatchDir[256];
    char szBootVolume[256];
    char szStagingVolume[256];
};
static_assert(sizeof(UPDT_KEPT_RECORD_V2) == 944, "the second kept-backup record is 944 bytes");

constexpr uint32_t kBackupParts = updt_kept::kBootFiles | updt_kept::kFlash | updt_kept::kPreviousCopy;

// The parts an earlier record shares with this one, its backups alone.
template <typename Old>
UPDT_KEPT_RECORD FromEarlier(const Old &old, uint64_t installedSize, const char (&flashDir)[256]) {
    UPDT_KEPT_RECORD rec = {};
    memcpy(rec.szMagic, kMagic, sizeof(kMagic));
    rec.ullToken = old.ullToken;
    rec.ulParts = old.ulParts & kBackupParts;
    rec.ulInstalledCrc = old.ulInstalledCrc;
    rec.ullInstalledSize = installedSize;
    rec.ulCopyHandleBytes = old.ulCopyHandleBytes;
    rec.iCopyHandleType = old.iCopyHandleType;
    memcpy(rec.rgCopyHandle, old.rgCopyHandle, sizeof(rec.rgCopyHandle));
    memcpy(rec.szFlashDir, flashDir, sizeof(rec.szFlashDir));
    memcpy(rec.szBootVolume, old.szBootVolume, sizeof(rec.szBootVolume));
    return rec;
}

// One layout read from `fd` whose file has `size` bytes: true when it is
// that layout, `rec` then holding it as this one.
template <typename Layout>
bool ReadLayout(int fd, off_t size, const char (&magic)[8], Layout &raw) {
    return size == static_cast<off_t>(sizeof(raw)) &&
           updt_mtd::ReadFull(fd, &raw, sizeof(raw)) == static_cast<ssize_t>(sizeof(raw)) &&
           memcmp(raw.szMagic, magic, sizeof(magic)) == 0;
}

bool ReadAnyLayout(int fd, off_t size, UPDT_KEPT_RECORD &rec) {
    if (ReadLayout(fd, size, kMagic, rec)) return true;
    UPDT_KEPT_RECORD_V3 v3;
    if (ReadLayout(fd, size, kMagicV3, v3)) {
        rec = FromEarlier(v3, v3.ullInstalledSize, v3.szFlashPatchDir);
        return true;
    }
    UPDT_KEPT_RECORD_V2 v2;
    if (ReadLayout(fd, size, kMagicV2, v2)) {
        rec = FromEarlier(v2, v2.ulInstalledSize == UINT32_MAX ? UINT64_MAX : v2.ulInstalledSize, v2.szPatchDir);
        return true;
    }
    return false;
}

// The system partition, where the record lies, for one look at it: "/" on
// the installed system; in the installer environment, whose own file system
// a reboot loses, the partition mounted on "/tmpRoot" (unmounted again
// unless it was mounted already).
class RecordPlace {
public:
    RecordPlace() {
        if (gblNetInstall) mount_.emplace(updt::SystemPartitionMount::Unmount::kIfMountedHere);
    }
    bool ok() const { return !mount_ || mount_->ok(); }
    std::string Path(const char *szPath) const { return (mount_ ? UPDT_ROOT_MOUNT : "") + std::string(szPath); }

private:
    std::optional<updt::SystemPartitionMount> mount_;
};

// The directory `name` in `at`, of the updater's own, made when missing
// (with blMake) with `mode` whatever the umask; nothing else at its name is
// used, nor anything through a link.
Fd OwnDirectoryIn(int at, const char *name, mode_t mode, bool blMake) {
    if (blMake && mkdirat(at, name, mode) == 0) {
        Fd made(updt::OpenOwnDirectory(name, at));
        if (!made.ok() || fchmod(made.get(), mode) != 0) return Fd();
        return made;
    }
    return Fd(updt::OpenOwnDirectory(name, at));
}

// The record's directory, root-only and the updater's own; made when
// missing with blMake. `absent` tells a directory that is not there at all.
Fd OpenRecordDir(const RecordPlace &place, bool blMake, bool &absent) {
    const std::string dir = place.Path(UPDT_KEPT_RECORD_DIR);
    struct stat st;
    absent = place.ok() && lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
    if (absent && !blMake) return Fd();
    Fd root(place.ok() ? open(place.Path("/").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    Fd var(root.ok() ? OwnDirectoryIn(root.get(), "var", 0755, blMake) : Fd());
    Fd lib(var.ok() ? OwnDirectoryIn(var.get(), "lib", 0755, blMake) : Fd());
    Fd fd(lib.ok() ? OwnDirectoryIn(lib.get(), "zorvupdate", 0700, blMake) : Fd());
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s:%d [%s] is not a root-only directory of the updater's own", __FILE_NAME__, __LINE__,
               dir.c_str());
        return Fd();
    }
    // Root-only: no other user may even look at what it holds.
    if (fstat(fd.get(), &st) != 0 || (st.st_mode & 077) != 0) {
        syslog(LOG_ERR, "%s:%d [%s] is open to other users", __FILE_NAME__, __LINE__, dir.c_str());
        return Fd();
    }
    return fd;
}

}  // namespace

namespace updt_kept {

struct RecordDirectory::Place {
    RecordPlace where;
    Fd dir;
};

RecordDirectory::RecordDirectory(bool blMake) : place_(std::make_unique<Place>()) {
    place_->dir = OpenRecordDir(place_->where, blMake, absent_);
}

RecordDirectory::~RecordDirectory() = default;

bool RecordDirectory::ok() const { return place_->dir.ok(); }

int RecordDirectory::fd() const { return place_->dir.get(); }

UPDT_KEPT_RECORD NewRecord() {
    UPDT_KEPT_RECORD rec = {};
    memcpy(rec.szMagic, kMagic, sizeof(kMagic));
    return rec;
}

Read ReadRecord(UPDT_KEPT_RECORD &rec) {
    RecordDirectory dir(false);
    if (!dir.ok()) return dir.absent() ? Read::kNone : Read::kRefused;
    struct stat st;
    Fd fd(updt::OpenOwnFile(kRecordName, st, dir.fd()));
    if (!fd.ok() && errno == ENOENT) return Read::kNone;
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s:%d [%s] is no record of the updater's own", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
        return Read::kRefused;
    }
    const bool read = ReadAnyLayout(fd.get(), st.st_size, rec);
    // Backups listed in a layout this updater cannot read may be all that
    // is left of the last whole box: none is made over them.
    if (!read) {
        syslog(LOG_ERR, "%s:%d [%s] is of a layout this updater cannot read", __FILE_NAME__, __LINE__,
               UPDT_KEPT_RECORD_FILE);
        return Read::kRefused;
    }
    rec.szFlashDir[sizeof(rec.szFlashDir) - 1] = '\0';
    rec.szBootVolume[sizeof(rec.szBootVolume) - 1] = '\0';
    rec.szStagingVolume[sizeof(rec.szStagingVolume) - 1] = '\0';
    rec.szStagedName[sizeof(rec.szStagedName) - 1] = '\0';
    rec.szStagedLine[sizeof(rec.szStagedLine) - 1] = '\0';
    return Read::kFound;
}

bool WriteRecord(const UPDT_KEPT_RECORD &rec) {
    RecordDirectory dir(true);
    const std::string_view bytes(reinterpret_cast<const char *>(&rec), sizeof(rec));
    if (dir.ok() &&
        updt::WriteSyncedFile(dir.fd(), kRecordName, {bytes}, 0600, updt::Put::kByRename) == updt::OwnFile::kMade)
        return true;
    syslog(LOG_ERR, "%s:%d fail to write [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
    return false;
}

bool RemoveRecord() {
    RecordDirectory dir(false);
    if (dir.absent()) return true;
    if (!dir.ok()) {
        syslog(LOG_ERR, "%s:%d fail to reach [%s]", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_DIR);
        return false;
    }
    if (unlinkat(dir.fd(), kRecordName, 0) != 0 && errno != ENOENT) {
        syslog(LOG_ERR, "%s:%d fail to remove [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
        return false;
    }
    if (updt::SyncOpen(dir.fd())) return true;
    syslog(LOG_ERR, "%s:%d fail to sync [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_DIR);
    return false;
}

// In the installer environment the installed system is the one on the
// system partition, which a boot into a staged system changes, not the
// installer's own, which none does; there, a partition with no system yet
// is told by a size no file has. Read without following a link, which
// would name a file of the installer's own.
bool InstalledFingerprint(uint32_t &crc, uint64_t &size) {
    bool ok;
    if (!gblNetInstall) {
        ok = updt::FileFingerprint(kInstalledVersion, crc, size, true);
    } else {
        RecordPlace place;
        const std::string path = place.Path(kInstalledVersion);
        struct stat st;
        if (place.ok() && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            crc = 0;
            size = UINT64_MAX;
            return true;
        }
        ok = place.ok() && updt::FileFingerprint(path.c_str(), crc, size, false);
    }
    if (!ok) syslog(LOG_ERR, "%s:%d fail to read the installed system's VERSION: %m", __FILE_NAME__, __LINE__);
    return ok;
}

}  // namespace updt_kept
