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

#include <vector>

#include "updater_file.h"
#include "vlibc_raii.h"

namespace {

using Fd = vlibc::Descriptor;

constexpr const char *kRecordName = "backup";
constexpr const char *kRecordTemp = "backup.new";
constexpr const char *kInstalledVersion = "/etc.defaults/VERSION";
constexpr char kMagic[8] = {'Z', 'U', 'K', 'E', 'P', 'T', '1', '\0'};
// A VERSION file is a few key=value lines.
constexpr size_t kMaxVersionBytes = 64 * 1024;

// The record as it lies on disk. The box it describes is told by the
// patch directory and the volume the run used, and by the bytes of the
// patch's and the installed system's "VERSION" (a new system booted, or
// another patch unpacked into the directory, changes them).
struct UPDT_KEPT_RECORD {
    char szMagic[8];
    uint64_t ullToken;
    uint32_t ulParts;
    uint32_t ulInstalledCrc;
    uint32_t ulInstalledSize;
    uint32_t ulPatchCrc;
    uint32_t ulPatchSize;
    uint32_t ulReserved;
    uint64_t ullPreviousCopyIno;
    char szPatchDir[256];
    char szVolume[256];
};
static_assert(sizeof(UPDT_KEPT_RECORD) == 560, "the kept-backup record is 560 bytes");

struct State {
    bool blDecided = false;
    bool blIdentified = false;  // the run's box could be told
    uint32_t ulKept = 0;
    UPDT_KEPT_RECORD mine = {};  // what this run's record holds, parts included
};

State &Run() {
    static State state;
    return state;
}

// CRC and size of a small regular file; false when it cannot be read whole.
bool FileFingerprint(const char *szPath, uint32_t &crc, uint32_t &size) {
    Fd fd(updt::OpenRegular(szPath, true));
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

// This run's box: its patch directory (absolute since the set-up), its
// volume as it resolves from there, and the two VERSION files.
bool Identify(UPDT_KEPT_RECORD &rec) {
    memcpy(rec.szMagic, kMagic, sizeof(kMagic));
    char volume[PATH_MAX];
    const char *szVolume = realpath(gszVolume, volume) != nullptr ? volume : gszVolume;
    std::string patchVersion = std::string(gszPatchDir) + "/VERSION";
    bool ok = CopyText(rec.szPatchDir, gszPatchDir) && CopyText(rec.szVolume, szVolume) &&
              FileFingerprint(kInstalledVersion, rec.ulInstalledCrc, rec.ulInstalledSize) &&
              FileFingerprint(patchVersion.c_str(), rec.ulPatchCrc, rec.ulPatchSize);
    if (!ok)
        syslog(LOG_ERR, "%s:%d the box of this run cannot be told: its backups cannot serve a retry", __FILE_NAME__,
               __LINE__);
    return ok;
}

bool SameBox(const UPDT_KEPT_RECORD &a, const UPDT_KEPT_RECORD &b) {
    return a.ulInstalledCrc == b.ulInstalledCrc && a.ulInstalledSize == b.ulInstalledSize &&
           a.ulPatchCrc == b.ulPatchCrc && a.ulPatchSize == b.ulPatchSize &&
           strncmp(a.szPatchDir, b.szPatchDir, sizeof(a.szPatchDir)) == 0 &&
           strncmp(a.szVolume, b.szVolume, sizeof(a.szVolume)) == 0;
}

// The record's directory, root-only and the updater's own; made when
// missing. Nothing else at its name is used.
Fd OpenRecordDir(bool blMake) {
    if (blMake) {
        if (mkdir("/var/lib", 0755) != 0 && errno != EEXIST) return Fd();
        if (mkdir(UPDT_KEPT_RECORD_DIR, 0700) != 0 && errno != EEXIST) return Fd();
    }
    Fd dir(open(UPDT_KEPT_RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir.ok()) return Fd();
    if (fstat(dir.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        syslog(LOG_ERR, "%s:%d [%s] is not a root-only directory of the updater's own", __FILE_NAME__, __LINE__,
               UPDT_KEPT_RECORD_DIR);
        return Fd();
    }
    return dir;
}

// The record on disk; false when there is none of the updater's own.
bool ReadRecord(UPDT_KEPT_RECORD &rec) {
    Fd dir(OpenRecordDir(false));
    if (!dir.ok()) return false;
    Fd fd(openat(dir.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        st.st_size != static_cast<off_t>(sizeof(rec))) {
        syslog(LOG_ERR, "%s:%d [%s] is no record of the updater's own", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
        return false;
    }
    return read(fd.get(), &rec, sizeof(rec)) == static_cast<ssize_t>(sizeof(rec)) &&
           memcmp(rec.szMagic, kMagic, sizeof(kMagic)) == 0;
}

// The record replaced whole, on disk before this returns true.
bool WriteRecord(const UPDT_KEPT_RECORD &rec) {
    Fd dir(OpenRecordDir(true));
    bool ok = dir.ok() && (unlinkat(dir.get(), kRecordTemp, 0) == 0 || errno == ENOENT);
    Fd fd(ok ? openat(dir.get(), kRecordTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1);
    ok = fd.ok() && updt::WriteFull(fd.get(), &rec, sizeof(rec)) && fsync(fd.get()) == 0;
    fd.reset();
    ok = ok && renameat(dir.get(), kRecordTemp, dir.get(), kRecordName) == 0 && fsync(dir.get()) == 0;
    if (!ok) {
        syslog(LOG_ERR, "%s:%d fail to write [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
        if (dir.ok()) unlinkat(dir.get(), kRecordTemp, 0);
    }
    return ok;
}

void RemoveRecord() {
    Fd dir(OpenRecordDir(false));
    if (!dir.ok()) return;
    if (unlinkat(dir.get(), kRecordName, 0) != 0) {
        if (errno != ENOENT) syslog(LOG_ERR, "%s:%d fail to remove [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_FILE);
        return;
    }
    if (fsync(dir.get()) != 0) syslog(LOG_ERR, "%s:%d fail to sync [%s]: %m", __FILE_NAME__, __LINE__, UPDT_KEPT_RECORD_DIR);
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

std::vector<FIS_ENTRY> FlashDirectory(bool &readable) {
    int size = 0;
    int count = ZORVMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &size);
    std::vector<FIS_ENTRY> fis(count > 0 ? static_cast<size_t>(count) : 0);
    readable = count > 0 && ZORVMTDGetPartitionInfo(gszDevMtdPartition, fis.data(), size, &size) == count;
    return fis;
}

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
    bool holds = true;
    if ((rec.ulParts & kFlash) != 0) {
        bool readable = false;
        std::vector<FIS_ENTRY> fis = FlashDirectory(readable);
        if (!readable) {
            syslog(LOG_ERR, "%s:%d fail to get partition info", __FILE_NAME__, __LINE__);
            return false;
        }
        holds = FlashMarkHolds(rec.ullToken, fis.data(), static_cast<int>(fis.size()));
    }
    if (holds && (rec.ulParts & kBootFiles) != 0) holds = BootMarkHolds(rec.ullToken);
    if (!holds) {
        syslog(LOG_ERR, "%s:%d the backups that an earlier run left are not whole: they are made afresh", __FILE_NAME__,
               __LINE__);
        return true;
    }
    s.mine = rec;
    s.ulKept = rec.ulParts;
    std::string parts;
    for (auto [part, name] : {std::pair{kBootFiles, "boot files"}, {kFlash, "flash"}, {kPreviousCopy, "migration copy"}})
        if ((rec.ulParts & part) != 0) parts += (parts.empty() ? "" : ", ") + std::string(name);
    syslog(LOG_ERR, "%s:%d the backups that a killed run of this update left are kept: %s", __FILE_NAME__, __LINE__,
           parts.c_str());
    return true;
}

bool Keeps(Part part) { return (Run().ulKept & part) != 0; }

uint64_t Token() { return Identified().mine.ullToken; }

bool Record(Part part) {
    State &s = Identified();
    if (!s.blIdentified) return false;
    UPDT_KEPT_RECORD rec = s.mine;
    rec.ulParts |= part;
    if (!WriteRecord(rec)) return false;
    s.mine = rec;
    return true;
}

void Drop(Part part) {
    State &s = Run();
    s.ulKept &= ~part;
    if ((s.mine.ulParts & part) == 0) return;
    s.mine.ulParts &= ~part;
    UPDT_KEPT_RECORD rec;
    if (!ReadRecord(rec) || rec.ullToken != s.mine.ullToken) return;
    if (s.mine.ulParts == 0)
        RemoveRecord();
    else
        WriteRecord(s.mine);
}

void Clear() {
    State &s = Run();
    s.ulKept = 0;
    s.mine.ulParts = 0;
    RemoveRecord();
}

void EndOthers(uint32_t parts) {
    const State &s = Identified();
    UPDT_KEPT_RECORD rec;
    if (!ReadRecord(rec) || rec.ullToken == s.mine.ullToken || (rec.ulParts & parts) == 0) return;
    syslog(LOG_ERR, "%s:%d this run changes what the backups of an earlier run describe: they are no longer kept",
           __FILE_NAME__, __LINE__);
    RemoveRecord();
}

bool RecordPreviousCopy(ino_t ino) {
    State &s = Run();
    // Kept, the copy of before the killed run is the one the run put back.
    if ((s.mine.ulParts & kPreviousCopy) != 0) return true;
    // Without backups for a retry to keep, nothing could put it back.
    if ((s.mine.ulParts & (kBootFiles | kFlash)) == 0) return true;
    uint64_t before = s.mine.ullPreviousCopyIno;
    s.mine.ullPreviousCopyIno = static_cast<uint64_t>(ino);
    if (Record(kPreviousCopy)) return true;
    s.mine.ullPreviousCopyIno = before;
    return false;
}

bool PreviousCopy(ino_t &ino) {
    const State &s = Run();
    if ((s.mine.ulParts & kPreviousCopy) == 0) return false;
    ino = static_cast<ino_t>(s.mine.ullPreviousCopyIno);
    return true;
}

}  // namespace updt_kept
