// Shared by the MTD flash stage's units and the fixed-table layout:
// descriptors closed on every path, FIS names as the flash holds them (16
// bytes that need not end in NUL), the chunked comparison of a file with the
// start of a device, and the backup directory with the programs run on it;
// and the check of the backup's mark, for the record of kept backups.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "updater.h"
#include "updater_own_dir.h"
#include "vlibc_raii.h"

namespace updt_mtd {

// A device or file descriptor, closed on every path.
using Fd = vlibc::Descriptor;

// The name of an FIS entry as a string, never reading past its 16 bytes.
inline std::string FisName(const FIS_ENTRY &entry) {
    return std::string(entry.name, strnlen(entry.name, sizeof(entry.name)));
}

// The FIS directory of the flash as it is now, read in two calls (the size,
// then the entries); its count, or -1 when it cannot be read or lists
// nothing.
int ReadFisDirectory(std::vector<FIS_ENTRY> &entries);

// The entry's name equals szName, letter case ignored.
bool FisNameEquals(const FIS_ENTRY &entry, const char *szName);

// Rewrites the FIS entry named like `named` (at most 15 characters of its
// name, the rest NUL) with the three values; false after the logged failure.
bool RewriteFisEntry(const char *szFunction, const FIS_ENTRY &named, uint32_t flashBase, uint32_t size,
                     uint32_t dataLength);

// The rows of the working patch list in use.
inline int PatchRows() { return gPartPatchCount < UPDT_PART_PATCH_ROWS ? gPartPatchCount : UPDT_PART_PATCH_ROWS; }

// False, after the logged refusal, when a partition whose place or size the
// working list changes would overlap any other partition of the FIS
// directory rgFis[0 .. count - 1], as the list leaves them.
bool PartitionsApart(const char *szFunction, const FIS_ENTRY *rgFis, int count);

// What the write step has begun to change, so that the rollback puts back
// that and nothing else: the flash it erased or wrote (byte ranges in
// flash_base terms), the rows whose window it asked to move or resize, and
// the rows whose FIS entry it asked to rewrite. A change is noted before it
// is asked for, since a failed request may have done part of it. Emptied
// when the write step starts.
struct FlashChanges {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, size
    std::bitset<UPDT_PART_PATCH_ROWS> windows, entries;

    void Clear();
    // Does any erased or written range share a byte with start .. start + size?
    bool Touches(uint64_t start, uint64_t size) const;
};
FlashChanges &WriteChanges();

// read(2) until `cb` bytes, the end of the file or an error; interrupted
// calls are retried. The bytes read, or -1 with errno.
ssize_t ReadFull(int fd, void *pBuf, size_t cb);

// Compares szSrc with the first bytes of szDev in chunks of cbBuf, calling
// onChunk with each equal chunk's size. Messages name szFunction. 0 when the
// two agree over exactly llNeeded bytes of szSrc (blPrefix: over the first
// llNeeded bytes of a source that may be longer), else -1.
int CompareWithDevice(const char *szFunction, const char *szSrc, const char *szDev, int64_t llNeeded, size_t cbBuf,
                      const std::function<void(size_t)> &onChunk, bool blPrefix = false);
// The same with the source already open as srcFd, read from where it
// stands; szSrc names it in the messages.
int CompareOpenWithDevice(const char *szFunction, int srcFd, const char *szSrc, const char *szDev, int64_t llNeeded,
                          size_t cbBuf, const std::function<void(size_t)> &onChunk, bool blPrefix = false);

// A command line as it is logged (at most 511 characters).
__attribute__((format(printf, 1, 2))) std::string CommandLine(const char *szFormat, ...);

// "b@ckup" on the run's volume (or where the kept backup lies), and the
// saved image of the partition named like `entry` in it ("mtd_" and the
// name): the paths as logged.
std::string BackupDir();
std::string SavedImage(const FIS_ENTRY &entry);

// The backup in use: the directory this run is building, or made or keeps,
// held open since, so that what is written into it and read back from it
// goes through that directory alone; until then "b@ckup" as it stands,
// root's own, no one else may write into it, never through a link, and held
// from then on. Not ok when there is none.
updt::OwnDir &Backup();
// The backup in use removed: what it holds, then its name while the name
// still is it (anything else there stays). False, logged, on failure.
bool RemoveBackup();

// Runs a program from an exact argument vector (empty arguments end it), so
// that no character of a path reaches a shell; cmd is the command as logged.
// False after the logged failure.
bool Run(const std::string &cmd, const char *szPath, const std::string &a1, const std::string &a2,
         const std::string &a3 = "", const std::string &a4 = "");

// Unlocks and erases the whole partition of szDevice before it is written;
// false after the logged failure.
bool ErasePartition(const char *szFunction, const char *szDevice);

// Makes the backup afresh, under a fresh name beside "b@ckup", and saves the
// partitions of rgFis[0 .. count - 1] into it whole, each read from
// deviceOf(i) (NULL: no device, a failure), compared with its device and
// synced to disk; progress 'P' 30 + 5 x i. Once whole it takes the name (an
// earlier backup there removed, anything else set aside); cut short, it
// goes. 0 or -1.
int BackupPartitions(const char *szFunction, const FIS_ENTRY *rgFis, int count,
                     const std::function<const char *(int)> &deviceOf);

// The complete backup in "b@ckup": every image that its mark lists there
// whole, each the updater's own regular file, the FIS directory the mark
// holds, as read before the run that made the backup, and the token of that
// run's record. False, with `entries` empty, when there is none.
bool ReadCompleteBackup(std::vector<FIS_ENTRY> &entries, uint64_t &token);
// Marks the synced backup complete with this run's token and the directory
// rgFis[0 .. count - 1], the mark and "b@ckup" synced; false after the
// logged failure.
bool WriteCompleteMark(const char *szFunction, const FIS_ENTRY *rgFis, int count);
// This run serves from a complete backup that an earlier run left
// (UPDTKeepCompleteBackup), until it is released.
bool KeptBackup();
// The mark in "b@ckup" is the updater's own, beside every image it lists
// whole, holds `token` and lists the partitions of the flash's directory
// rgFis; the record of kept backups checks it too.
bool FlashMarkHolds(uint64_t token, const FIS_ENTRY *rgFis, int count);

// From the complete backup that this run keeps (KeptBackup), before the
// write step: every partition of the working list that the run will not
// write (no image of the patch for it) is put back where it differs from
// the backup, its contents and FIS entry, as the rollback puts it back;
// rgFisOld[0 .. count - 1] is the backup's directory. A partition that
// cannot be compared with its saved image (a read error, after the tries)
// is left as it is, and fails. True when there was nothing to put back or
// all of it was; false after a logged failure.
bool PutBackUnwritten(const FIS_ENTRY *rgFisOld, int count);

}  // namespace updt_mtd
