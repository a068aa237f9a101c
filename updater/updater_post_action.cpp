// Post-action of an update run: its sequence, the new system tarball staged
// on the data volume (completed there after a run killed in its move), and
// the moves of the packages and data files. The migration copy, the
// tarball's decompression, its checksum line and the earlier run's tarball
// kept while the run stages its own have files of their own
// (updater_migration_copy.cpp, updater_decompress.cpp,
// updater_volume_checksum.cpp, updater_earlier_staging.cpp).
#include "updater.h"
#include "updater_checksum_lines.h"
#include "updater_decompress.h"
#include "updater_earlier_staging.h"
#include "updater_file.h"
#include "updater_kept_backup.h"
#include "updater_move.h"
#include "updater_place.h"
#include "updater_retry.h"
#include "vlibc_raii.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kChecksumFile = "checksum.zorv";
constexpr const char *kTarball = "hda1.tgz";
constexpr const char *kDecompressed = "ZorvUpgrade.tar";
constexpr const char *kMoved = "ZorvUpgrade.tar.gz";
constexpr int64_t kDecompressReserveKB = 10240;
using updt::JoinPath;
using updt::kPathBytes;
using updt::PathField;
using updt::ReadChecksumLines;

// ---- Tarball staging ---------------------------------------------------

// Decompressed only when the volume keeps 10 MiB beyond everything the
// patch unpacks to.
bool RoomToDecompress(const UPDT_PATCH_INFO *pPatch) {
    int64_t total = 0;
    bool overflow = __builtin_add_overflow(pPatch->llExtractSize, pPatch->llPackageExtractSize, &total) ||
                    __builtin_add_overflow(total, pPatch->llIndexdbExtractSize, &total) ||
                    __builtin_add_overflow(total, pPatch->llZorvhdpackImgExtractSize, &total);
    if (overflow || total < 1) {
        syslog(LOG_ERR, "%s:%d Bad parameters %lld", __FILE_NAME__, __LINE__, static_cast<long long>(total));
        return false;
    }
    struct statfs sf;
    if (statfs(gszVolume, &sf) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to statfs %s [%m]", __FILE_NAME__, __LINE__, gszVolume);
        return false;
    }
    uint64_t freeKB = (static_cast<uint64_t>(sf.f_bsize) * static_cast<uint64_t>(sf.f_bavail)) >> 10;
    if (total > INT64_MAX - kDecompressReserveKB || total + kDecompressReserveKB > static_cast<int64_t>(freeKB)) {
        syslog(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", __FILE_NAME__, __LINE__,
               static_cast<unsigned long long>(total) + kDecompressReserveKB,
               static_cast<unsigned long long>(freeKB));
        return false;
    }
    return true;
}

// The staging takes the tarball only as a regular file: a link would be
// staged as the link, whose checksum line could never be verified.
bool IsRegularEntry(const char *szPath) {
    struct stat st;
    if (lstat(szPath, &st) == 0 && S_ISREG(st.st_mode)) return true;
    syslog(LOG_ERR, "%s:%d %s/%s is not a regular file", __FILE_NAME__, __LINE__, gszPatchDir, szPath);
    return false;
}

// What the post-action moves off the patch directory onto the volume.
constexpr struct {
    const char *source;
    const char *target;
    bool directory;
    unsigned bit;
} kMoves[] = {
    {"packages", "ZorvUpgradePackages", true, UPDT_STAGED_PACKAGES},
    {"indexdb.txz", "ZorvUpgradeIndexdb.txz", false, UPDT_STAGED_INDEXDB},
    {"zorvhdpack_img.txz", "ZorvUpgradeZorvhdpackImg.txz", false, UPDT_STAGED_ZORVHDPACK_IMG},
};

// The staged tarball's bytes on disk.
bool StagedTarballSynced(unsigned staged) {
    char path[kPathBytes];
    if (!JoinPath(path, gszVolume, (staged & UPDT_STAGED_TAR) != 0 ? kDecompressed : kMoved)) return false;
    vlibc::Descriptor fd(updt::OpenRegular(path, false));
    if (fd.ok() && updt::SyncOpen(fd.get())) return true;
    syslog(LOG_ERR, "%s:%d Failed to sync %s [%m]", __FILE_NAME__, __LINE__, path);
    return false;
}

// The CRC and size that the patch's checksum file lists for `name`.
bool ListedCrcAndSize(const char *name, uint32_t &crc, uint64_t &size) {
    std::vector<std::string> lines;
    if (!ReadChecksumLines(lines)) return false;
    for (const std::string &line : lines) {
        unsigned long long c = 0, n = 0;
        if (PathField(line) == name && sscanf(line.c_str(), "%llu %llu", &c, &n) == 2 && c <= UINT32_MAX) {
            crc = static_cast<uint32_t>(c);
            size = n;
            return true;
        }
    }
    return false;
}

// The tarball moves to the volume as the file the record identifies: its
// CRC and size as the patch lists them (or as read, where it lists none).
// A run killed after the move and before its line is completed from that
// record alone. `freeNames` frees the staged names just before it takes one.
bool MoveTarball(const char *szSource, const char *szMoved, const std::function<bool()> &freeNames) {
    uint32_t crc = 0;
    uint64_t size = 0;
    if (!ListedCrcAndSize(kTarball, crc, size) && !updt::FileFingerprint(szSource, crc, size, false)) {
        syslog(LOG_ERR, "%s:%d fail to read %s/%s [%m]", __FILE_NAME__, __LINE__, gszPatchDir, szSource);
        return false;
    }
    const auto identify = [&](const char *szReady) {
        struct stat st;
        return freeNames() && lstat(szReady, &st) == 0 && updt_kept::RecordStaging(kMoved, st, crc, size);
    };
    syslog(LOG_ERR, "%s:%d Move hda1.tgz to %s", __FILE_NAME__, __LINE__, kMoved);
    if (updt::MoveWhole(szSource, szMoved, identify)) return true;
    syslog(LOG_ERR, "%s:%d fail to move %s/%s to %s", __FILE_NAME__, __LINE__, gszPatchDir, szSource, szMoved);
    return false;
}

// The tarball at `szStaged`, on disk, and its checksum line written; `staged`
// gets the bit of the name once it is there. The earlier run's tarballs
// leave their names only as this run's is about to take one: a
// decompression or a copy that fails or is killed leaves them as they were.
bool PutAndDescribe(const UPDT_PATCH_INFO *pPatch, bool decompress, const char *szStaged,
                    updt::EarlierStaging &earlier, unsigned &staged) {
    const auto freeNames = [&] { return earlier.FreeNames(); };
    if (decompress ? !updt::Decompress(kTarball, szStaged, pPatch->llExtractSize,
                                       [&](const char *) { return freeNames(); })
                   : !MoveTarball(kTarball, szStaged, freeNames))
        return false;
    staged |= decompress ? UPDT_STAGED_TAR : UPDT_STAGED_TAR_GZ;
    // On disk before the line that vouches for it.
    if (!StagedTarballSynced(staged)) return false;
    if (UPDTWriteVolumeChecksum(szStaged) == 0) return true;
    syslog(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", __FILE_NAME__, __LINE__, szStaged, gszVolume);
    return false;
}

// Whether nothing of this run's stands at `szStaged` any more, taken away
// after a failed staging: the decompressed tarball removed, the moved one,
// the only copy of the new system, back into the patch directory so that a
// new run finds it. Tried as often as an earlier tarball's return.
bool TakenOff(bool decompress, const char *szStaged) {
    if (updt::Retried(std::string("taking ") + szStaged + " off the volume", [&] {
            struct stat st;
            if (lstat(szStaged, &st) != 0) return errno == ENOENT;
            // Another user's entry, since the name was freed, is not the
            // run's to take: the earlier tarball's return sets it aside.
            if (!updt::IsOwnFile(st)) return true;
            return decompress ? updt::RemoveWhole(szStaged) : updt::MoveWhole(szStaged, kTarball);
        }))
        return true;
    syslog(LOG_ERR, "%s:%d fail to take %s off the volume", __FILE_NAME__, __LINE__, szStaged);
    return false;
}

// The staging of "hda1.tgz"; `staged` gets the bit of the name it writes.
// A staging that fails leaves the volume as it was: this run's tarball
// leaves the name it took and the earlier run's go back at theirs, which
// the volume's "checksum.zorv", replaced only by a line that was written
// whole, still describes. Where one cannot go back the box is not whole.
bool StageTarball(const UPDT_PATCH_INFO *pPatch, int blDecompress, unsigned &staged) {
    char tar[kPathBytes], moved[kPathBytes];
    if (pPatch == nullptr || !JoinPath(tar, gszVolume, kDecompressed) || !JoinPath(moved, gszVolume, kMoved))
        return false;
    if (!IsRegularEntry(kTarball)) return false;
    const bool decompress = blDecompress || RoomToDecompress(pPatch);
    const char *stagedPath = decompress ? tar : moved;
    const unsigned bit = decompress ? UPDT_STAGED_TAR : UPDT_STAGED_TAR_GZ;
    // Both forms: the next boot must find only the one that the checksum
    // line describes.
    updt::EarlierStaging earlier(gszVolume, {{tar, UPDT_STAGED_TAR}, {moved, UPDT_STAGED_TAR_GZ}});
    if (PutAndDescribe(pPatch, decompress, stagedPath, earlier, staged)) {
        earlier.Drop();
        return true;
    }
    // Once the names were freed, whatever of the run's own stands at the
    // name is this run's, even where the failure came after it took the
    // name and before its bit was set. One that stays keeps its bit, for
    // the removal of the staged files to try again.
    const bool off = !earlier.Freed() || TakenOff(decompress, stagedPath);
    staged = off ? staged & ~bit : staged | bit;
    // A tarball of this run's beside the earlier staging is not the volume
    // of before either.
    const bool kept = earlier.KeptAny();
    if (!earlier.PutBack(staged) || (!off && kept)) UPDTNoteBoxNotWhole("the staged system");
    return false;
}

// The moves of the packages and the two data files; `staged` gets the bit
// of each name a move writes. A move that fails leaves nothing at the
// staged name and the source whole in the patch directory, for the next run.
void MovePackages(unsigned &staged) {
    for (const auto &move : kMoves) {
        char target[kPathBytes];
        struct stat st;
        if (lstat(move.source, &st) != 0) continue;
        // Only what the patch brings is staged: a real directory and
        // regular files, never a link (which would stage the link) nor a
        // FIFO or a device.
        bool ok = move.directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
        if (!ok)
            syslog(LOG_ERR, "%s:%d %s/%s is not a %s", __FILE_NAME__, __LINE__, gszPatchDir, move.source,
                   move.directory ? "directory" : "regular file");
        // What an earlier run staged at the target goes, whole, as this
        // run's takes the name.
        ok = ok && JoinPath(target, gszVolume, move.target) && updt::MoveWhole(move.source, target);
        if (ok) staged |= move.bit;
        if (!ok)
            syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", __FILE_NAME__, __LINE__, move.source, gszVolume,
                   move.target);
    }
}

// The first two words (CRC and size) of a checksum or cksum line.
std::string CrcAndSize(std::string_view line) {
    size_t first = line.find_first_not_of(" \t");
    size_t second = first == std::string_view::npos ? first : line.find_first_of(" \t", first);
    second = second == std::string_view::npos ? second : line.find_first_not_of(" \t", second);
    size_t end = second == std::string_view::npos ? second : line.find_first_of(" \t\n", second);
    if (end == std::string_view::npos) return "";
    return std::string(line.substr(first, end - first));
}

// Whether the volume's "checksum.zorv" is the run's own (root's, one name,
// no one else may write it) and holds one line alone, for `name`, whose CRC
// and size are `crcAndSize`.
bool OwnLineFor(const char *name, const std::string &crcAndSize) {
    char path[kPathBytes];
    if (!JoinPath(path, gszVolume, kChecksumFile)) return false;
    struct stat st;
    vlibc::Descriptor fd(updt::OpenOwnFile(path, st));
    if (!fd.ok() || st.st_size > 4096) return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    const size_t eol = text.find('\n');
    return eol + 1 == text.size() && PathField(text) == name && CrcAndSize(text) == crcAndSize;
}

enum class KilledMove { kNone, kCompleted, kFailed };

// A run killed after it moved the tarball onto the volume, before its
// checksum line was written (or while it moved it back after a failed line),
// leaves the patch without "hda1.tgz" and the tarball staged with no line
// that describes it: staged, but not complete. The file that the record of
// that run identifies, holding what the patch's checksum file lists for
// "hda1.tgz", is this patch's own, and its line is written now. Where the
// run's own line for the run's own tarball of that size is there already,
// the staging is complete: nothing is written. A patch that lists a tarball
// it no longer holds, with no such file staged (another run's in its place,
// another user's file, whatever its bytes), fails the staging, so that no
// run reports success with a system that is not its own or can never
// verify.
KilledMove CompleteAKilledMove(unsigned &staged) {
    char moved[kPathBytes];
    uint32_t crc = 0;
    uint64_t size = 0;
    // A patch that brings no tarball: what is staged is an earlier run's.
    if (!JoinPath(moved, gszVolume, kMoved) || !ListedCrcAndSize(kTarball, crc, size)) return KilledMove::kNone;
    struct stat st;
    const bool own = lstat(moved, &st) == 0 && updt::IsOwnFile(st) && static_cast<uint64_t>(st.st_size) == size;
    if (own && OwnLineFor(kMoved, std::to_string(crc) + " " + std::to_string(size))) return KilledMove::kNone;
    if (!own || !updt_kept::IsKilledRunsTarball(gszVolume, kMoved, crc, size)) {
        syslog(LOG_ERR, "%s:%d the patch's %s is neither in %s nor staged as %s", __FILE_NAME__, __LINE__, kTarball,
               gszPatchDir, moved);
        return KilledMove::kFailed;
    }
    syslog(LOG_ERR, "%s:%d %s has no checksum line: a run was killed in its staging", __FILE_NAME__, __LINE__, moved);
    staged |= UPDT_STAGED_TAR_GZ;
    if (!StagedTarballSynced(staged) || UPDTWriteVolumeChecksum(moved) != 0) return KilledMove::kFailed;
    return KilledMove::kCompleted;
}

}  // namespace

extern "C" int UPDTStageHda1(const UPDT_PATCH_INFO *pPatch, int blDecompress) {
    unsigned staged = 0;
    return StageTarball(pPatch, blDecompress, staged) ? 0 : -1;
}

extern "C" void UPDTMoveUpgradePackages(void) {
    unsigned staged = 0;
    MovePackages(staged);
}

extern "C" int UPDTPostAction(UPDT_RUN_STATE *pRun, const UPDT_OPTIONS *pOpt) {
    UPDTSetProgress('C', 0);
    if (!pOpt->blSmallUpdate && !gblGroupUpdate) {
        if (VLIBCConfIsQuillet() != 1) {
            if (UPDTSystemMigrationBackup() == 0) {
                pRun->blMigrationCopied = 1;
            } else if (VLIBCConfSupportDualHead() == 1) {
                syslog(LOG_ERR, "%s:%d Failed to backup image", __FILE_NAME__, __LINE__);
                pRun->iError = 61;
                pRun->chStage = 'C';
                return 61;
            }
        }
        struct stat st;
        const bool staging = lstat(kTarball, &st) == 0;
        const KilledMove killed = staging ? KilledMove::kNone : CompleteAKilledMove(pRun->uStaged);
        if (killed == KilledMove::kFailed ||
            (staging && !StageTarball(&pRun->patchInfo, pOpt->blDecompress, pRun->uStaged))) {
            // Only what this run staged: an earlier run's tarball that the
            // failed staging put back holds no bit of this run's.
            UPDTRemoveStagedFiles(pRun->uStaged);
            pRun->uStaged = 0;
            syslog(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!", __FILE_NAME__, __LINE__);
            pRun->iError = 26;
            pRun->chStage = 'C';
            return 26;
        }
        // The new system is staged whole: the backups no longer describe
        // what the box should go back to. (A kill before the record is gone
        // leaves a staging that verifies, which ends it all the same.)
        if ((staging || killed == KilledMove::kCompleted) && StagedTarballSynced(pRun->uStaged)) updt_kept::Clear();
        UPDTSetProgress('C', 70);
        MovePackages(pRun->uStaged);
    }
    UPDTSetProgress('C', 100);
    syslog(LOG_ERR, "%s:%d ==== Finish updater post-action ====", __FILE_NAME__, __LINE__);
    return 0;
}
