// What every update run does with the record of backups: which of a killed
// run's backups it keeps, and how its own join them. See
// updater_kept_backup.h.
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

#include <string>
#include <vector>

#include "updater_boot_files.h"
#include "updater_file.h"
#include "updater_kept_record.h"
#include "updater_mtd.h"
#include "vlibc_raii.h"

namespace updt_kept {

struct RunState {
    bool blDecided = false;
    bool blIdentified = false;     // the installed system could be told
    uint32_t ulKept = 0;           // the parts of the record on disk that the run keeps
    UPDT_KEPT_RECORD mine = NewRecord();  // what the record holds for this run, parts included
    bool blFound = false;          // a record stood at the start of the run:
    UPDT_KEPT_RECORD found = {};   // this one (or the one whose staging was complete)
    bool blAfterAKill = false;     // a full run admitted while it lists backups
    bool blKeepDecided = false;    // Decide has run:
    uint32_t ulGone = 0;           // the listed parts whose backups no longer held
    bool blStagingKnown = false;   // what `found` says of a staging holds for this box
    bool blPreviousKnown = false;  // mine's copy handle names the migration copy to put back
    std::string keptFlashDir;      // the directory of the kept flash backup
    bool blEnded = false;          // this run removed the record and wrote none since
    // The run completed: it ended the record, or the record says that it
    // staged its system whole.
    bool blCompleted = false;
    // The record as this run last wrote it, while it has not removed it since.
    bool blWritten = false;
    UPDT_KEPT_RECORD written = {};
};

}  // namespace updt_kept

namespace {

using Fd = vlibc::Descriptor;
using updt_kept::RunState;
using updt_kept::UPDT_KEPT_RECORD;
using updt_kept::kHandleBytes;
using updt_kept::Read;
using updt_kept::ReadRecord;
using updt_kept::WriteRecord;
using updt_kept::RemoveRecord;

RunState *gpRun = nullptr;

RunState &Run() {
    if (gpRun != nullptr) return *gpRun;
    static RunState outsideARun;
    return outsideARun;
}

uint64_t NewToken() {
    const uint64_t token = updt::Unforeseeable();
    return token != 0 ? token : 1;
}

template <size_t N>
bool CopyText(char (&dst)[N], std::string_view src) {
    if (src.size() >= N) return false;
    memset(dst, 0, N);
    memcpy(dst, src.data(), src.size());
    return true;
}

// The run's volume as it resolves from the patch directory.
template <size_t N>
bool CopyVolume(char (&dst)[N]) {
    char volume[PATH_MAX];
    return CopyText(dst, realpath(gszVolume, volume) != nullptr ? volume : gszVolume);
}

// The run's own record, made on first need when the stage never decided
// (no backup was ever to be kept).
RunState &Identified() {
    RunState &s = Run();
    if (!s.blDecided) {
        s.blDecided = true;
        s.mine.ullToken = NewToken();
        s.blIdentified = updt_kept::InstalledFingerprint(s.mine.ulInstalledCrc, s.mine.ullInstalledSize);
    }
    return s;
}

constexpr uint32_t kBackupParts = updt_kept::kBootFiles | updt_kept::kFlash | updt_kept::kPreviousCopy;
constexpr uint32_t kStagingParts = updt_kept::kStaging | updt_kept::kStaged;

// What the record found says of a staging stays with the record this run
// writes, until this run stages its own: a run killed in its move is
// completed by a later one, whatever runs fail in between.
void CarryStaging(UPDT_KEPT_RECORD &mine, const UPDT_KEPT_RECORD &found) {
    mine.ulParts = (mine.ulParts & ~kStagingParts) | (found.ulParts & kStagingParts);
    memcpy(mine.szStagingVolume, found.szStagingVolume, sizeof(mine.szStagingVolume));
    memcpy(mine.szStagedName, found.szStagedName, sizeof(mine.szStagedName));
    mine.ullStagedSize = found.ullStagedSize;
    mine.ulStagedCrc = found.ulStagedCrc;
    mine.ullStagedDev = found.ullStagedDev;
    mine.ullStagedIno = found.ullStagedIno;
    memcpy(mine.szStagedLine, found.szStagedLine, sizeof(mine.szStagedLine));
}

bool SameFile(const struct stat &st, uint64_t dev, uint64_t ino) {
    return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

// The volume of the run and `szRecorded` are one directory.
bool SameVolume(const char *szVolume, const char *szRecorded) {
    struct stat a, b;
    return stat(szVolume, &a) == 0 && stat(szRecorded, &b) == 0 && SameFile(a, b.st_dev, b.st_ino);
}

// The file at `path` is the run's own (root's, one name, no one else may
// write it), the one the record identifies, of its size and CRC. The size
// first: a file of another size, however large, is not read.
bool IsRecordedFile(const std::string &path, uint64_t dev, uint64_t ino, uint64_t size, uint32_t crc) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !updt::IsOwnFile(st) || !SameFile(st, dev, ino) ||
        static_cast<uint64_t>(st.st_size) != size)
        return false;
    uint32_t found = 0;
    uint64_t bytes = 0;
    return updt::FileFingerprint(path.c_str(), found, bytes, false) && bytes == size && found == crc;
}

// Whether the staging that the record names was complete: the volume holds
// the recorded checksum line, in a file of root's own that holds nothing
// else, and the tarball it describes, the very file the record identifies.
// Read without following a link or waiting on a FIFO; another user's file
// decides nothing.
bool StagingDone(const UPDT_KEPT_RECORD &rec) {
    if ((rec.ulParts & updt_kept::kStaged) == 0) return false;
    const std::string dir = rec.szStagingVolume;
    struct stat st;
    Fd line(updt::OpenOwnFile((dir + "/checksum.zorv").c_str(), st));
    const std::string expected = std::string(rec.szStagedLine) + "\n";
    if (!line.ok() || st.st_size != static_cast<off_t>(expected.size())) return false;
    std::string text(expected.size(), '\0');
    if (read(line.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || text != expected)
        return false;
    return IsRecordedFile(dir + "/" + rec.szStagedName, rec.ullStagedDev, rec.ullStagedIno, rec.ullStagedSize,
                          rec.ulStagedCrc);
}

// The record as this run writes or removes it, remembered as on disk.
bool Written(RunState &s, const UPDT_KEPT_RECORD &rec) {
    if (!WriteRecord(rec)) return false;
    s.blWritten = true;
    s.written = rec;
    return true;
}

bool Removed(RunState &s) {
    if (!RemoveRecord()) return false;
    s.blWritten = false;
    return true;
}

// Whether a killed run left the box not whole cannot be told: nothing is
// changed, and the record stays for a run that can.
int Unknowable() {
    UPDTSetExtraMessage("The updater cannot tell whether an earlier update was cut short: the update cannot run.");
    return 15;
}

// Ends the record on disk: what it lists no longer stands for the box.
int EndRecord(const char *szWhy) {
    syslog(LOG_ERR, "%s:%d %s: the backups a killed run left are made afresh", __FILE_NAME__, __LINE__, szWhy);
    return updt_kept::RemoveRecord() ? 0 : 15;
}

std::string PartNames(uint32_t parts) {
    std::string names;
    for (auto [part, name] : {std::pair{updt_kept::kBootFiles, "boot files"}, {updt_kept::kFlash, "flash"},
                              {updt_kept::kPreviousCopy, "migration copy"}})
        if ((parts & part) != 0) names += (names.empty() ? "" : ", ") + std::string(name);
    return names.empty() ? "none" : names;
}

// The first two words of a checksum line: its CRC and size.
bool CrcAndSizeOf(const std::string &line, uint32_t &crc, uint64_t &size) {
    unsigned long long c = 0, n = 0;
    char tail = 0;
    if (sscanf(line.c_str(), "%llu %llu%c", &c, &n, &tail) < 3 || c > UINT32_MAX) return false;
    crc = static_cast<uint32_t>(c);
    size = n;
    return true;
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

RunScope::RunScope() : state_(std::make_unique<RunState>()), previous_(gpRun) { gpRun = state_.get(); }

RunScope::~RunScope() { gpRun = previous_; }

int Gate(bool blFullRun) {
    RunState &s = Run();
    s = RunState();
    s.blDecided = true;
    s.mine.ullToken = NewToken();
    s.blIdentified = InstalledFingerprint(s.mine.ulInstalledCrc, s.mine.ullInstalledSize);
    UPDT_KEPT_RECORD rec;
    const Read read = ReadRecord(rec);
    if (read == Read::kRefused) return Unknowable();
    if (read == Read::kNone) return 0;
    // Without the installed system the box cannot be told: nothing of it is
    // changed, and the backups stay for a run that can.
    if (!s.blIdentified) return Unknowable();
    if (rec.ulInstalledCrc != s.mine.ulInstalledCrc || rec.ullInstalledSize != s.mine.ullInstalledSize)
        return EndRecord("the box has booted another system since");
    s.found = rec;
    s.blStagingKnown = true;
    if (StagingDone(rec)) return EndRecord("the run that left them staged its system whole");
    s.blFound = true;
    CarryStaging(s.mine, rec);
    s.mine.ulParts |= rec.ulParts & kNotWholeBefore;
    if ((rec.ulParts & (kBackupParts | kNotWholeBefore)) == 0) return 0;
    if (blFullRun) {
        s.blAfterAKill = true;
        return 0;
    }
    syslog(LOG_ERR, "%s:%d the box is not whole since a run was killed (%s kept%s): only a full update may change it",
           __FILE_NAME__, __LINE__, PartNames(rec.ulParts).c_str(),
           (rec.ulParts & kNotWholeBefore) != 0 ? ", describing no whole box" : "");
    UPDTSetExtraMessage("An update was cut short: that update must be run again first, as a full update.");
    return 15;
}

int Decide() {
    RunState &s = Run();
    if (!s.blFound || (s.found.ulParts & kBackupParts) == 0) return 0;
    const UPDT_KEPT_RECORD &rec = s.found;
    uint32_t held = 0;
    s.keptFlashDir = rec.szFlashDir;
    if ((rec.ulParts & kFlash) != 0) {
        std::vector<FIS_ENTRY> fis;
        if (updt_mtd::ReadFisDirectory(fis) < 0) {
            syslog(LOG_ERR, "%s:%d fail to get partition info", __FILE_NAME__, __LINE__);
            return 18;
        }
        if (updt_mtd::FlashMarkHolds(rec.ullToken, fis.data(), static_cast<int>(fis.size()))) held |= kFlash;
    }
    s.blKeepDecided = true;
    if ((held & kFlash) == 0) s.keptFlashDir.clear();
    if ((rec.ulParts & kBootFiles) != 0 && updt_boot::BootMarkHolds(rec.ullToken, rec.szBootVolume)) held |= kBootFiles;
    // The migration copy of before goes with the flash and boot files of
    // before: put back beside backups that no longer hold, it would not
    // match what the box then holds.
    if ((rec.ulParts & kPreviousCopy) != 0 && (held & (kBootFiles | kFlash)) == (rec.ulParts & (kBootFiles | kFlash)))
        held |= kPreviousCopy;
    s.ulGone = rec.ulParts & (kBootFiles | kFlash) & ~held;
    if (s.ulGone != 0)
        syslog(LOG_ERR, "%s:%d the backups of the %s that a killed run left are gone or not whole: made afresh",
               __FILE_NAME__, __LINE__, PartNames(s.ulGone).c_str());
    // This run's backups join the kept ones under the record's token; made
    // afresh over what the killed run left, they describe no whole box.
    s.mine = rec;
    s.mine.ulParts = held | (rec.ulParts & (kStagingParts | kNotWholeBefore)) |
                     (s.ulGone != 0 ? uint32_t{kNotWholeBefore} : 0u);
    s.ulKept = held;
    s.blPreviousKnown = (held & kPreviousCopy) != 0;
    if (held != 0)
        syslog(LOG_ERR, "%s:%d the backups that a killed run left are kept: %s", __FILE_NAME__, __LINE__,
               PartNames(held).c_str());
    return 0;
}

bool Keeps(Part part) { return (Run().ulKept & part) != 0; }

bool KeepsAny() { return Run().ulKept != 0; }

uint32_t NotWholeWhenFailed() {
    const RunState &s = Run();
    // A run that completed leaves the box whole, whatever fails at its
    // very end.
    if (!s.blAfterAKill || s.blCompleted) return 0;
    uint32_t parts = s.blKeepDecided ? s.ulGone : s.found.ulParts & (kBootFiles | kFlash);
    if (((s.found.ulParts | s.mine.ulParts) & kNotWholeBefore) != 0) parts |= kNotWholeBefore;
    return parts;
}

uint64_t Token() { return Identified().mine.ullToken; }

std::string BootVolume() { return Keeps(kBootFiles) ? Run().mine.szBootVolume : gszVolume; }

std::string FlashDir() {
    const RunState &s = Run();
    if (!s.keptFlashDir.empty()) return s.keptFlashDir;
    char volume[PATH_MAX];
    return realpath(gszVolume, volume) != nullptr ? volume : gszVolume;
}

bool Record(Part part) {
    RunState &s = Identified();
    UPDT_KEPT_RECORD rec = s.mine;
    // A fresh backup lies where this run works.
    if (part == kBootFiles && !Keeps(kBootFiles) && !CopyVolume(rec.szBootVolume)) return false;
    if (part == kFlash && !Keeps(kFlash) && !CopyText(rec.szFlashDir, FlashDir())) return false;
    rec.ulParts |= part;
    if (!s.blIdentified || !Written(s, rec)) return false;
    s.mine = rec;
    s.blEnded = false;
    return true;
}

bool RecordStaging(const char *szName, const struct stat &st, uint32_t crc, uint64_t size) {
    RunState &s = Identified();
    const UPDT_KEPT_RECORD before = s.mine;
    s.mine.ulParts &= ~kStaged;
    s.mine.ullStagedDev = static_cast<uint64_t>(st.st_dev);
    s.mine.ullStagedIno = static_cast<uint64_t>(st.st_ino);
    s.mine.ulStagedCrc = crc;
    s.mine.ullStagedSize = size;
    if (CopyVolume(s.mine.szStagingVolume) && CopyText(s.mine.szStagedName, szName) &&
        CopyText(s.mine.szStagedLine, "") && Record(kStaging))
        return true;
    syslog(LOG_ERR, "%s:%d fail to record the staging of %s", __FILE_NAME__, __LINE__, szName);
    s.mine = before;
    return false;
}

bool RecordStaged(const char *szName, const struct stat &st, const std::string &line) {
    RunState &s = Identified();
    const UPDT_KEPT_RECORD before = s.mine;
    s.mine.ulParts &= ~kStaging;
    s.mine.ullStagedDev = static_cast<uint64_t>(st.st_dev);
    s.mine.ullStagedIno = static_cast<uint64_t>(st.st_ino);
    if (CrcAndSizeOf(line, s.mine.ulStagedCrc, s.mine.ullStagedSize) && CopyVolume(s.mine.szStagingVolume) &&
        CopyText(s.mine.szStagedName, szName) && CopyText(s.mine.szStagedLine, line) && Record(kStaged))
        return true;
    syslog(LOG_ERR, "%s:%d fail to record the staging of %s", __FILE_NAME__, __LINE__, szName);
    s.mine = before;
    return false;
}

bool IsKilledRunsTarball(const char *szVolume, const char *szName, uint32_t crc, uint64_t size) {
    const RunState &s = Run();
    const UPDT_KEPT_RECORD &rec = s.found;
    return s.blStagingKnown && (rec.ulParts & kStagingParts) != 0 && strcmp(rec.szStagedName, szName) == 0 &&
           SameVolume(szVolume, rec.szStagingVolume) && rec.ullStagedSize == size && rec.ulStagedCrc == crc &&
           IsRecordedFile(std::string(szVolume) + "/" + szName, rec.ullStagedDev, rec.ullStagedIno, size, crc);
}

// Whether the record on disk no longer lists what the run's own says.
bool Rewritten(RunState &s) {
    UPDT_KEPT_RECORD rec;
    switch (ReadRecord(rec)) {
    case Read::kNone:
        return true;
    case Read::kFound:
        if (rec.ullToken != s.mine.ullToken) return true;
        break;
    default:
        return false;
    }
    if ((s.mine.ulParts & (kBackupParts | kStagingParts | kNotWholeBefore)) == 0) return Removed(s);
    return Written(s, s.mine);
}

bool Drop(Part part) {
    RunState &s = Run();
    s.ulKept &= ~part;
    if (part == kPreviousCopy) s.blPreviousKnown = false;
    if ((s.mine.ulParts & part) == 0) return true;
    s.mine.ulParts &= ~part;
    if (Rewritten(s)) return true;
    // After a run that completed, a backup of before describes nothing the
    // box may go back to: it goes, listed or not.
    if (s.blCompleted) return true;
    // Still listed: a later call finds it listed too.
    s.mine.ulParts |= part;
    return false;
}

bool Clear() {
    RunState &s = Run();
    // Once ended, it stays ended: nothing to remove or sync again.
    if (!s.blEnded && !Removed(s)) {
        // The run completes all the same when the record says that it
        // staged its system whole, which the next run's gate ends.
        s.blCompleted = s.blWritten && StagingDone(s.written);
        return false;
    }
    s.blEnded = s.blCompleted = true;
    s.ulKept = 0;
    s.mine.ulParts = 0;
    return true;
}

bool Completed() { return Run().blCompleted; }

bool RecordPreviousCopy(const char *szPath) {
    RunState &s = Run();
    // Kept, the copy of before the killed run is the one the run put back.
    if (s.blPreviousKnown) return true;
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
    // Recorded only with backups that a later run could keep with it; this
    // run puts it back by the handle all the same.
    if ((s.mine.ulParts & (kBootFiles | kFlash)) != 0 && !Record(kPreviousCopy)) {
        s.mine = before;
        return false;
    }
    s.blPreviousKnown = true;
    return true;
}

bool HoldsPreviousCopy(bool &none) {
    const RunState &s = Run();
    if (!s.blPreviousKnown) return false;
    none = s.mine.ulCopyHandleBytes == 0;
    return true;
}

bool IsPreviousCopy(const char *szPath) {
    const RunState &s = Run();
    const UPDT_KEPT_RECORD &rec = s.mine;
    CopyHandle h;
    return s.blPreviousKnown && rec.ulCopyHandleBytes != 0 && h.Of(szPath) && h.Bytes() == rec.ulCopyHandleBytes &&
           h.Type() == rec.iCopyHandleType && memcmp(h.Data(), rec.rgCopyHandle, rec.ulCopyHandleBytes) == 0;
}

}  // namespace updt_kept
