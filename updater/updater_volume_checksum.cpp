// The volume's checksum line: the one-line "checksum.zorv" that the next
// boot verifies the staged system tarball by, written beside the tarball
// and synced with its directory entry.
#include "updater.h"
#include "updater_file.h"
#include "updater_kept_backup.h"
#include "updater_move.h"
#include "updater_place.h"
#include "updater_retry.h"
#include "updater_scratch_dir.h"
#include "updater_volume_checksum.h"
#include "vlibc_raii.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr const char *kChecksumFile = "checksum.zorv";
using File = vlibc::File;
using updt::JoinPath;
using updt::kPathBytes;

// The checksum file that this run put at its name and did not take back,
// by its device and inode: the rollback removes that file and no other.
struct MadeFile {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
MadeFile gMade;

// Back to the remembered directory on every path, through its descriptor:
// the patch directory is never looked up by its path again. Only the
// success path fails on it.
class DirectoryReturn {
public:
    explicit DirectoryReturn(int dir) : dir_(dir) {}
    ~DirectoryReturn() {
        if (armed_ && fchdir(dir_) != 0)
            syslog(LOG_ERR, "%s:%d Failed to chdir back to %s [%m]", __FILE_NAME__, __LINE__, gszPatchDir);
    }
    void Arm() { armed_ = true; }
    bool Return() {
        armed_ = false;
        if (fchdir(dir_) == 0) return true;
        syslog(LOG_ERR, "%s:%d Failed to chdir back to %s [%m]", __FILE_NAME__, __LINE__, gszPatchDir);
        return false;
    }

private:
    int dir_;
    bool armed_ = false;
};

// The line written into the volume's checksum file under a fresh name, on
// disk, and put at its name, the directory synced after: a reader, even
// after a power cut, finds the old file or the whole new one, and whatever
// another user put at the name is set aside. The file of before, where it
// is the run's own, is exchanged for the new one into the scratch directory
// and waits there, whole, until the new one is on disk: a line that is not
// is undone, so that a failed line leaves the file that describes the
// staged system of before.
bool PutChecksumFile(const std::string &line) {
    updt::ScratchDir scratch = updt::ScratchDir::Make(kChecksumFile, ".zorvpart");
    const std::string made = scratch.path() + "/" + kChecksumFile, previous = scratch.path() + "/previous";
    struct stat madeSt;
    const bool written =
        scratch.ok() && updt::WriteSyncedFile(scratch.fd(), kChecksumFile, {line}, 0644, updt::Put::kAtTheName,
                                              &madeSt) == updt::OwnFile::kMade;
    struct stat st;
    const bool own = written && lstat(kChecksumFile, &st) == 0 && updt::IsOwnFile(st);
    const bool placed =
        written && updt::PutInPlace(made.c_str(), kChecksumFile, own ? previous.c_str() : nullptr);
    // Once at the name, the file stands there until it is undone: what
    // stood there before (an earlier run's, or this run's own of before)
    // is the one that goes back.
    const MadeFile before = gMade;
    if (placed) gMade = {true, madeSt.st_dev, madeSt.st_ino};
    const bool synced = placed && updt::SyncDirectory(".");
    // Tried as often as the rollback's other restores.
    const bool undone = synced || !placed || updt::Retried("undoing the volume's checksum file", [&] {
        return own ? updt::PutInPlace(previous.c_str(), kChecksumFile) : updt::ClearName(kChecksumFile);
    });
    if (placed && !synced && undone) {
        updt::SyncDirectory(".");
        gMade = own ? before : MadeFile{};
    }
    if (!undone) UPDTNoteBoxNotWhole("the volume's checksum file");
    // A file of before that could not go back stays in the listed scratch
    // directory, for whoever looks after the box, until the next run.
    if (undone || !own) scratch.Remove();
    return synced;
}

// The line's first word is a CRC as cksum prints it: a decimal number of
// 32 bits. Anything else would give a line that can never be verified.
bool StartsWithCrc(std::string_view line) {
    std::string_view crc = line.substr(0, line.find_first_of(" \t"));
    if (crc.empty() || crc.size() > 10 || crc.find_first_not_of("0123456789") != std::string_view::npos) return false;
    uint64_t value = 0;
    for (char c : crc) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value <= UINT32_MAX;
}

// The last line that cksum prints for `base`, without its line feed; false
// when cksum fails or prints nothing.
bool CksumLine(const char *base, std::string &line) {
    FILE *fp = VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", base, nullptr);
    if (fp == nullptr) {
        syslog(LOG_ERR, "%s:%d cksum popen failed!", __FILE_NAME__, __LINE__);
        return false;
    }
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool any = false;
    while ((n = getline(&buf, &cap, fp)) > 0) {
        line.assign(buf, static_cast<size_t>(n));
        if (line.back() == '\n') line.pop_back();
        any = true;
    }
    free(buf);
    int status = VLIBCProcPclose(fp);
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d cksum of %s failed, status 0x%x", __FILE_NAME__, __LINE__, base, status);
        return false;
    }
    if (!any || line.empty()) {
        syslog(LOG_ERR, "%s:%d cksum printed no line for %s", __FILE_NAME__, __LINE__, base);
        return false;
    }
    if (!StartsWithCrc(line)) {
        syslog(LOG_ERR, "%s:%d cksum printed no CRC for %s: [%s]", __FILE_NAME__, __LINE__, base, line.c_str());
        return false;
    }
    return true;
}

// The sample of the staged file. Its position (size + offset) is a signed
// 32-bit field: an offset that would carry it past 2^31 - 1 is taken again
// inside the range, so that the line can be verified.
bool Sample(const char *szFile, int &position, int &sum) {
    int offset = -1, size = 0;
    if (ChecksumSampleGet(szFile, &offset, &sum, &size) != 0) return false;
    if (static_cast<int64_t>(size) + offset <= INT_MAX) {
        position = size + offset;
        return true;
    }
    int64_t room = static_cast<int64_t>(INT_MAX) - size + 1;
    int again = static_cast<int>(size + offset % room);
    if (ChecksumSampleGet(szFile, &again, &sum, &size) != 0) return false;
    position = size + again;
    return true;
}

// Runs in the tarball's directory `dir`: the tarball and the checksum file
// are named from there, since a relative `szFile` (a relative volume) names
// them from the directory the run came from.
bool WriteChecksumLine(const char *szFile, const char *dir, const char *base) {
    if (VLIBCFileExist(base) == 0) {
        syslog(LOG_ERR, "%s:%d %s not exists!", __FILE_NAME__, __LINE__, szFile);
        return false;
    }
    std::string line;
    if (!CksumLine(base, line)) return false;
    int position = 0, sum = 0;
    if (!Sample(base, position, sum)) {
        syslog(LOG_ERR, "%s:%d Failed to calculate checksum of %s", __FILE_NAME__, __LINE__, szFile);
        return false;
    }
    char path[kPathBytes];
    if (!JoinPath(path, dir, kChecksumFile)) {
        syslog(LOG_ERR, "%s:%d Failed to open file %s/%s", __FILE_NAME__, __LINE__, dir, kChecksumFile);
        return false;
    }
    line += " " + std::to_string(position) + " " + std::to_string(sum);
    // Once the line is on the volume the staging is complete: the record
    // says so first, with what the line describes and the file it
    // describes, so that a run killed before the record ends is told by
    // it, never by the volume alone.
    struct stat st;
    if (lstat(base, &st) != 0 || !updt_kept::RecordStaged(base, st, line)) return false;
    if (PutChecksumFile(line + "\n")) return true;
    syslog(LOG_ERR, "%s:%d Failed to write file %s [%m]", __FILE_NAME__, __LINE__, path);
    return false;
}

}  // namespace

namespace updt {

bool MadeChecksumFile() { return gMade.known; }

bool IsRunsOwnChecksumFile(const struct stat &st) {
    return gMade.known && IsOwnFile(st) && st.st_dev == gMade.dev && st.st_ino == gMade.ino;
}

}  // namespace updt

extern "C" int UPDTWriteVolumeChecksum(const char *szFile) {
    if (szFile == nullptr) return -1;
    vlibc::Descriptor cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cwd.ok()) {
        syslog(LOG_ERR, "%s:%d Failed to getcwd [%m]", __FILE_NAME__, __LINE__);
        return -1;
    }
    vlibc::HeapPtr<char> dirCopy(strdup(szFile)), baseCopy(strdup(szFile));
    if (!dirCopy || !baseCopy) {
        syslog(LOG_ERR, "%s:%d Failed to strdup [%m]", __FILE_NAME__, __LINE__);
        return -1;
    }
    char dir[256], base[256];
    if (snprintf(dir, sizeof(dir), "%s", dirname(dirCopy.get())) >= static_cast<int>(sizeof(dir)) ||
        snprintf(base, sizeof(base), "%s", basename(baseCopy.get())) >= static_cast<int>(sizeof(base))) {
        syslog(LOG_ERR, "%s:%d the path %s is too long", __FILE_NAME__, __LINE__, szFile);
        return -1;
    }
    DirectoryReturn back(cwd.get());
    if (chdir(dir) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to chdir [%m]", __FILE_NAME__, __LINE__);
        return -1;
    }
    back.Arm();
    if (!WriteChecksumLine(szFile, dir, base)) return -1;
    if (!back.Return()) return -1;
    syslog(LOG_ERR, "%s:%d checksum of %s is written", __FILE_NAME__, __LINE__, szFile);
    return 0;
}
