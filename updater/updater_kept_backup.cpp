// The record of the backups a run made: which of them a retry after a kill
// may keep, for which box. See updater_kept_backup.h.
#include "updater_kept_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <optional>
#include <vector>

#include "updater_boot_files.h"
#include "updater_file.h"
#include "updater_mtd.h"
#include "updater_system_partition.h"
#include "vlibc_raii.h"

namespace {

using Fd = vlibc::Descriptor;

constexpr const char *kRecordName = "backup";
constexpr const char *kInstalledVersion = "/etc.defaults/VERSION";
constexpr char kMagic[8] = {'Z', 'U', 'K', 'E', 'P', 'T', '2', '\0'};
// A VERSION file is a few key=value lines.
constexpr size_t kMaxVersionBytes = 64 * 1024;
constexpr size_t kHandleBytes = 128;

// The record as it lies on disk. The box it describes is told by the
// patch directory and by the bytes of the patch's and the installed
// system's "VERSION" (a new system booted, or another patch unpacked into
// the directory, changes them).
struct UPDT_KEPT_RECORD {
    char szMagic[8];
    uint64_t ullToken;
    uint32_t ulParts;
    uint32_t ulInstalledCrc;
    uint32_t ulInstalledSize;
    uint32_t ulPatchCrc;
    uint32_t ulPatchSize;
    uint32_t ulCopyHandleBytes;  // 0 with kPreviousCopy: there was no copy
    int32_t iCopyHandleType;
    uint32_t ulReserved;
    unsigned char rgCopyHandle[kHandleBytes];
    char szPatchDir[256];
    char szBootVolume[256];
    char szStagingVolume[256];
};
static_assert(sizeof(UPDT_KEPT_RECORD) == 944, "the kept-backup record is 944 bytes");

struct State {
    bool blDecided = false;
    bool blIdentified = false;  // the run's box could be told
    uint32_t ulKept = 0;
    UPDT_KEPT_RECORD mine = {};  // what this run's record holds, parts included
    bool blEnded = false;        // this run removed the record and wrote none since
};

State &Run() {
    static State state;
    return state;
}

// CRC and size of a small regular file; false when it cannot be read whole.
bool FileFingerprint(const char *szPath, uint32_t &crc, uint32_t &size, bool blFollowLink = true) {
    Fd fd(updt::OpenRegular(szPath, blFollowLink));
    if (!fd.ok()) return false;
    std::vector<unsigned char> bytes(kMaxVersionBytes + 1);
    ssize_t n = 0, got;
    while ((got = read(fd.get(), bytes.data() + n, bytes.size() - static_cast<size_t>(n))) > 0) n += got;
    if (got < 0 || static_cast<size_t>(n) > kMaxVersionBytes) return false;
    crc = static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(n)));
    size = static_cast<uint32_t>(n);
    return true;
}

uint64_t NewToken() {
    uint64_t token = 0;
    if (getrandom(&token, sizeof(token), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(token))) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        token = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
                (static_cast<uint64_t>(getpid()) << 20);
    }
    return token != 0 ? token : 1;
}

template <size_t N>
bool CopyText(char (&dst)[N], const char *src) {
    size_t len = strlen(src);
    if (len >= N) return false;
    memset(dst, 0, N);
    memcpy(dst, src, len);
    return true;
}

// The run's volume as it resolves from the patch directory.
template <size_t N>
bool CopyVolume(char (&dst)[N]) {
    char volume[PATH_MAX];
    return CopyText(dst, realpath(gszVolume, volume) != nullptr ? volume : gszVolume);
}

bool InstalledFingerprint(uint32_t &crc, uint32_t &size);

// This run's box: its patch directory (absolute since the set-up) and the
// two VERSION files.
bool Identify(UPDT_KEPT_RECORD &rec) {
    memcpy(rec.szMagic, kMagic, sizeof(kMagic));
    std::string patchVersion = std::string(gszPatchDir) + "/VERSION";
    bool ok = CopyText(rec.szPatchDir, gszPatchDir) && InstalledFingerprint(rec.ulInstalledCrc, rec.ulInstalledSize) &&
              FileFingerprint(patchVersion.c_str(), rec.ulPatchCrc, rec.ulPatchSize);
    if (!ok)
        syslog(LOG_ERR, "%s:%d the box of this run cannot be told: its backups cannot serve a retry", __FILE_NAME__,
               __LINE__);
    return ok;
}

bool SameBox(const UPDT_KEPT_RECORD &a, const UPDT_KEPT_RECORD &b) {
    return a.ulInstalledCrc == b.ulInstalledCrc && a.ulInstalledSize == b.ulInstalledSize &&
           a.ulPatchCrc == b.ulPatchCrc && a.ulPatchSize == b.ulPatchSize &&
           strncmp(a.szPatchDir, b.szPatchDir, sizeof(a.szPatchDir)) == 0;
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

// The installed system's "VERSION". In the installer environment that is
// the one on the system partition, which a boot into a staged system
// changes, not the installer's own, which none does; there, a partition
// with no system yet is told by a size no file has. Read without following
// a link, which would name a file of the installer's own.
bool InstalledFingerprint(uint32_t &crc, uint32_t &size) {
    if (!gblNetInstall) return FileFingerprint(kInstalledVersion, crc, size);
    RecordPlace place;
    if (!place.ok()) return false;
    const std::string path = place.Path(kInstalledVersion);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        crc = 0;
        size = UINT32_MAX;
        return true;
    }
    return FileFingerprint(path.c_str(), crc, size, false);
}

// A directory of the updater's own, made when missing with `mode` whatever
// the umask; nothing else at its name is used.
bool OwnDirectory(const std::string &path, mode_t mode, bool blMake) {
    if (blMake && mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) != 0) return false;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && updt::IsOwnDirectory(st);
}

// The record's directory, root-only and the updater's own; made when
// missing.
Fd OpenRecordDir(const RecordPlace &place, bool blMake) {
    const std::string dir = place.Path(UPDT_KEPT_RECORD_DIR);
    if (!place.ok() || !OwnDirectory(place.Path("/var"), 0755, blMake) ||
        !OwnDirectory(place.Path("/var/lib"), 0755, blMake) || !OwnDirectory(dir, 0700, blMake)) {
        if (blMake)
            syslog(LOG_ERR, "%s:%d [%s] is not a root-only directory of the updater's own", __FILE_NAME__, __LINE__,
                   dir.c_str());
        return Fd();
    }
    return Fd(updt::OpenOwnDirectory(dir.c_str()));
}

// The record on disk; false when there is none of the updater's own.
bool ReadRecord(UPDT_KEPT_RECORD &rec) {
    RecordPlace place;
    Fd dir(OpenRecordDir(place, false));
    if (!dir.ok()) return false;
    Fd fd(openat(dir.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return false;
    if (!updt::IsOwnFile(st) || st.st_size != static_cast<off_t>(sizeof(rec))) {
        syslog(LOG_ERR, "%s:%d [%s] is no record of the updater's own", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
        return false;
    }
    return read(fd.get(), &rec, sizeof(rec)) == static_cast<ssize_t>(sizeof(rec)) &&
           memcmp(rec.szMagic, kMagic, sizeof(kMagic)) == 0;
}

// The record replaced whole, on disk before this returns true.
bool WriteRecord(const UPDT_KEPT_RECORD &rec) {
    RecordPlace place;
    Fd dir(OpenRecordDir(place, true));
    const std::string_view bytes(reinterpret_cast<const char *>(&rec), sizeof(rec));
    if (dir.ok() && updt::WriteSyncedFile(dir.get(), kRecordName, {bytes}, 0600, updt::Put::kByRename) == updt::OwnFile::kMade)
        return true;
    syslog(LOG_ERR, "%s:%d fail to write [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
    return false;
}

// The record gone, on disk; true when there was none.
bool RemoveRecord() {
    RecordPlace place;
    Fd dir(OpenRecordDir(place, false));
    if (!dir.ok()) {
        struct stat st;
        if (place.ok() && lstat(place.Path(UPDT_KEPT_RECORD_DIR).c_str(), &st) != 0 && errno == ENOENT) return true;
        syslog(LOG_ERR, "%s:%d fail to reach [%s]", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_DIR);
        return false;
    }
    if (unlinkat(dir.get(), kRecordName, 0) != 0 && errno != ENOENT) {
        syslog(LOG_ERR, "%s:%d fail to remove [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
        return false;
    }
    if (updt::SyncOpen(dir.get())) return true;
    syslog(LOG_ERR, "%s:%d fail to sync [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_DIR);
    return false;
}

// The run's own record, made on first need when the stage never decided
// (no backup was ever to be kept).
State &Identified() {
    State &s = Run();
    if (!s.blDecided) {
        s.blDecided = true;
        s.blIdentified = Identify(s.mine);
        s.mine.ullToken = NewToken();
    }
    return s;
}

// A file handle names a directory for as long as it exists, and none after
// it: unlike an inode number, it is never given to another.
class CopyHandle {
public:
    // The handle of the directory at szPath (never followed); false when
    // there is none.
    bool Of(const char *szPath) {
        struct stat st;
        if (lstat(szPath, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        int mount = 0;
        Head().handle_bytes = kHandleBytes;
        return name_to_handle_at(AT_FDCWD, szPath, &Head(), &mount, 0) == 0 && Head().handle_bytes <= kHandleBytes;
    }
    uint32_t Bytes() { return Head().handle_bytes; }
    int Type() { return Head().handle_type; }
    const unsigned char *Data() { return Head().f_handle; }

private:
    struct file_handle &Head() { return *reinterpret_cast<struct file_handle *>(buf_); }
    alignas(struct file_handle) unsigned char buf_[sizeof(struct file_handle) + kHandleBytes] = {};
};

}  // namespace

namespace updt_kept {

std::string TokenText(uint64_t token) {
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, token);
    return text;
}

bool Decide() {
    State &s = Run();
    s = State();
    s.blDecided = true;
    s.blIdentified = Identify(s.mine);
    s.mine.ullToken = NewToken();
    UPDT_KEPT_RECORD rec;
    if (!s.blIdentified || !ReadRecord(rec)) return true;
    if (!SameBox(rec, s.mine)) {
        syslog(LOG_ERR, "%s:%d the backups that an earlier run left are of another update or box: they are made afresh",
               __FILE_NAME__, __LINE__);
        return true;
    }
    if ((rec.ulParts & kStaging) != 0 && ChecksumDirVerify(rec.szStagingVolume) == 0) {
        syslog(LOG_ERR, "%s:%d the earlier run staged its system whole on %s: its backups are made afresh",
               __FILE_NAME__, __LINE__, rec.szStagingVolume);
        return true;
    }
    bool holds = true;
    if ((rec.ulParts & kFlash) != 0) {
        std::vector<FIS_ENTRY> fis;
        if (updt_mtd::ReadFisDirectory(fis) < 0) {
            syslog(LOG_ERR, "%s:%d fail to get partition info", __FILE_NAME__, __LINE__);
            return false;
        }
        holds = updt_mtd::FlashMarkHolds(rec.ullToken, fis.data(), static_cast<int>(fis.size()));
    }
    if (holds && (rec.ulParts & kBootFiles) != 0) holds = updt_boot::BootMarkHolds(rec.ullToken, rec.szBootVolume);
    if (!holds) {
        syslog(LOG_ERR, "%s:%d the backups that an earlier run left are not whole: they are made afresh", __FILE_NAME__,
               __LINE__);
        return true;
    }
    s.mine = rec;
    s.ulKept = rec.ulParts & ~kStaging;
    std::string parts;
    for (auto [part, name] : {std::pair{kBootFiles, "boot files"}, {kFlash, "flash"}, {kPreviousCopy, "migration copy"}})
        if ((rec.ulParts & part) != 0) parts += (parts.empty() ? "" : ", ") + std::string(name);
    syslog(LOG_ERR, "%s:%d the backups that a killed run of this update left are kept: %s", __FILE_NAME__, __LINE__,
           parts.c_str());
    return true;
}

bool Keeps(Part part) { return (Run().ulKept & part) != 0; }

bool KeepsAny() { return Run().ulKept != 0; }

uint64_t Token() { return Identified().mine.ullToken; }

std::string BootVolume() { return Keeps(kBootFiles) ? Run().mine.szBootVolume : gszVolume; }

bool Record(Part part) {
    State &s = Identified();
    UPDT_KEPT_RECORD rec = s.mine;
    // A fresh boot-file backup lies on the run's own volume.
    if (part == kBootFiles && !Keeps(kBootFiles) && !CopyVolume(rec.szBootVolume)) return false;
    rec.ulParts |= part;
    if (!s.blIdentified || !WriteRecord(rec)) return false;
    s.mine = rec;
    s.blEnded = false;
    return true;
}

bool RecordStaging() {
    State &s = Run();
    if ((s.mine.ulParts & (kBootFiles | kFlash)) == 0) return true;
    char before[sizeof(s.mine.szStagingVolume)];
    memcpy(before, s.mine.szStagingVolume, sizeof(before));
    if (CopyVolume(s.mine.szStagingVolume) && Record(kStaging)) return true;
    memcpy(s.mine.szStagingVolume, before, sizeof(before));
    return false;
}

void Drop(Part part) {
    State &s = Run();
    s.ulKept &= ~part;
    if ((s.mine.ulParts & part) == 0) return;
    s.mine.ulParts &= ~part;
    UPDT_KEPT_RECORD rec;
    if (!ReadRecord(rec) || rec.ullToken != s.mine.ullToken) return;
    if ((s.mine.ulParts & (kBootFiles | kFlash | kPreviousCopy)) == 0)
        RemoveRecord();
    else
        WriteRecord(s.mine);
}

bool Clear() {
    State &s = Run();
    s.ulKept = 0;
    s.mine.ulParts = 0;
    // Once ended, it stays ended: nothing to remove or sync again.
    if (s.blEnded) return true;
    s.blEnded = RemoveRecord();
    return s.blEnded;
}

bool EndOthers(uint32_t parts) {
    const State &s = Identified();
    UPDT_KEPT_RECORD rec;
    if (!ReadRecord(rec) || rec.ullToken == s.mine.ullToken || (rec.ulParts & parts) == 0) return true;
    syslog(LOG_ERR, "%s:%d this run changes what the backups of an earlier run describe: they are no longer kept",
           __FILE_NAME__, __LINE__);
    return RemoveRecord();
}

bool RecordedToken(Part part, uint64_t &token) {
    UPDT_KEPT_RECORD rec;
    if (!ReadRecord(rec) || (rec.ulParts & part) == 0) return false;
    token = rec.ullToken;
    return true;
}

bool RecordPreviousCopy(const char *szPath) {
    State &s = Run();
    // Kept, the copy of before the killed run is the one the run put back.
    if ((s.mine.ulParts & kPreviousCopy) != 0) return true;
    // Without backups for a retry to keep, nothing could put it back.
    if ((s.mine.ulParts & (kBootFiles | kFlash)) == 0) return true;
    CopyHandle h;
    struct stat st;
    const bool none = lstat(szPath, &st) != 0 && errno == ENOENT;
    if (!none && !h.Of(szPath)) {
        syslog(LOG_ERR, "%s:%d fail to tell the migration copy at %s: %m", __FILE_NAME__, __LINE__, szPath);
        return false;
    }
    const UPDT_KEPT_RECORD before = s.mine;
    s.mine.ulCopyHandleBytes = none ? 0 : h.Bytes();
    s.mine.iCopyHandleType = none ? 0 : h.Type();
    memset(s.mine.rgCopyHandle, 0, sizeof(s.mine.rgCopyHandle));
    if (!none) memcpy(s.mine.rgCopyHandle, h.Data(), h.Bytes());
    if (Record(kPreviousCopy)) return true;
    s.mine = before;
    return false;
}

bool HoldsPreviousCopy(bool &none) {
    const State &s = Run();
    if ((s.mine.ulParts & kPreviousCopy) == 0) return false;
    none = s.mine.ulCopyHandleBytes == 0;
    return true;
}

bool IsPreviousCopy(const char *szPath) {
    const UPDT_KEPT_RECORD &rec = Run().mine;
    CopyHandle h;
    return (rec.ulParts & kPreviousCopy) != 0 && rec.ulCopyHandleBytes != 0 && h.Of(szPath) &&
           h.Bytes() == rec.ulCopyHandleBytes && h.Type() == rec.iCopyHandleType &&
           memcmp(h.Data(), rec.rgCopyHandle, rec.ulCopyHandleBytes) == 0;
}

}  // namespace updt_kept
