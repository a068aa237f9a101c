// The MTD write step: partition by partition, its planned place and size,
// unlock, erase, write, read back and compare (three attempts), and its new
// FIS entry; with progress weighted by the work done.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <string>

#include "updater_mtd.h"
#include "vlibc_raii.h"

using updt_mtd::Fd;

UPDT_FLASH_PROGRESS gFlashProgress;

namespace {

constexpr const char *kFn = "UPDTDoPatch";
constexpr size_t kAttempts = 3;
constexpr uint32_t kEraseStep = 0x80000;  // also the largest erase block accepted
constexpr size_t kWriteChunk = 0x4000;
constexpr size_t kVerifyChunk = 0x2000;
constexpr uint64_t kEraseWeight = 5;
constexpr double kExpectedWorkPerByte = 7.7;
// An image that became a FIFO since it was checked reads as cut short
// instead of blocking the write.
constexpr int kSourceFlags = O_RDONLY | O_NONBLOCK;

using Buffer = vlibc::HeapPtr<char>;

void ReportProgress() {
    const UPDT_FLASH_PROGRESS &p = gFlashProgress;
    int value = 60;
    if (p.ullTotalBytes != 0)
        value = p.ullDoneBytes >= p.ullTotalBytes ? 100 : 60 + static_cast<int>(40 * p.ullDoneBytes / p.ullTotalBytes);
    UPDTSetProgress('P', value);
}

void Credit(uint64_t bytes) {
    gFlashProgress.ullDoneBytes += bytes;
    ReportProgress();
}

// The image of a row in the patch directory, named from the working
// directory (the patch directory is never looked up by its path again);
// false when its name does not fit the 256 bytes the appliance gives it.
bool ImagePath(const UPDT_PART_PATCH &row, char (&szPath)[256]) {
    std::string path = row.szFile != nullptr ? row.szFile : "";
    if (path.size() >= sizeof(szPath)) return false;
    memcpy(szPath, path.c_str(), path.size() + 1);
    return true;
}

ssize_t ReadChunk(int fd, void *pBuf, size_t cb) {
    ssize_t n;
    do {
        n = read(fd, pBuf, cb);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t WriteChunk(int fd, const void *pBuf, size_t cb) {
    ssize_t n;
    do {
        n = write(fd, pBuf, cb);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool OpenLogged(const char *szFunction, const char *szPath, int flags, Fd &fd) {
    fd = Fd(open(szPath, flags | O_CLOEXEC));
    if (fd.ok()) return true;
    syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, szFunction, szPath, errno,
           strerror(errno));
    return false;
}

Buffer AllocLogged(const char *szFunction, size_t cb) {
    Buffer buf(static_cast<char *>(malloc(cb)));
    if (!buf)
        syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", __FILE_NAME__, __LINE__, szFunction, cb, errno,
               strerror(errno));
    return buf;
}

// An image of another length than planned is refused: its FIS entry would
// record the planned length, and a truncated image would be booted.
int CheckLength(const char *szFunction, const char *szSrc, int64_t llDone, int64_t llNeeded) {
    if (llDone == llNeeded) return 0;
    syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", __FILE_NAME__, __LINE__,
           szFunction, szSrc, static_cast<long long>(llDone), static_cast<long long>(llNeeded), errno,
           strerror(errno));
    return -1;
}

}  // namespace

void updt_mtd::FlashChanges::Clear() {
    ranges.clear();
    windows.reset();
    entries.reset();
}

bool updt_mtd::FlashChanges::Touches(uint64_t start, uint64_t size) const {
    return size != 0 && std::any_of(ranges.begin(), ranges.end(), [&](const std::pair<uint64_t, uint64_t> &r) {
               return r.second != 0 && start < r.first + r.second && r.first < start + size;
           });
}

updt_mtd::FlashChanges &updt_mtd::WriteChanges() {
    static FlashChanges changes;
    return changes;
}

ssize_t updt_mtd::ReadFull(int fd, void *pBuf, size_t cb) {
    size_t done = 0;
    while (done < cb) {
        ssize_t n = ReadChunk(fd, static_cast<char *>(pBuf) + done, cb - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int updt_mtd::CompareWithDevice(const char *szFunction, const char *szSrc, const char *szDev, int64_t llNeeded,
                                size_t cbBuf, const std::function<void(size_t)> &onChunk, bool blPrefix) {
    if (szSrc == nullptr || szDev == nullptr || llNeeded == 0 || cbBuf == 0) return -1;
    if (blPrefix && llNeeded < 0) return -1;
    Fd src;
    if (!OpenLogged(szFunction, szSrc, kSourceFlags, src)) return -1;
    return CompareOpenWithDevice(szFunction, src.get(), szSrc, szDev, llNeeded, cbBuf, onChunk, blPrefix);
}

int updt_mtd::CompareOpenWithDevice(const char *szFunction, int srcFd, const char *szSrc, const char *szDev,
                                    int64_t llNeeded, size_t cbBuf, const std::function<void(size_t)> &onChunk,
                                    bool blPrefix) {
    if (srcFd < 0 || szSrc == nullptr || szDev == nullptr || llNeeded == 0 || cbBuf == 0) return -1;
    if (blPrefix && llNeeded < 0) return -1;
    Fd dev;
    if (!OpenLogged(szFunction, szDev, O_RDONLY, dev)) return -1;
    Buffer expected = AllocLogged(szFunction, cbBuf);
    Buffer found = expected ? AllocLogged(szFunction, cbBuf) : Buffer();
    if (!found) return -1;
    int64_t total = 0;
    for (;;) {
        size_t want = blPrefix ? static_cast<size_t>(std::min<int64_t>(llNeeded - total, cbBuf)) : cbBuf;
        ssize_t n = want == 0 ? 0 : ReadChunk(srcFd, expected.get(), want);
        if (n == 0) break;
        if (n < 0) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, szFunction, szSrc,
                   errno, strerror(errno));
            return -1;
        }
        if (updt_mtd::ReadFull(dev.get(), found.get(), static_cast<size_t>(n)) != n) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, szFunction, szDev,
                   errno, strerror(errno));
            return -1;
        }
        if (memcmp(expected.get(), found.get(), static_cast<size_t>(n)) != 0) {
            syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld", __FILE_NAME__, __LINE__,
                   szFunction, szSrc, szDev, static_cast<long long>(total));
            return -1;
        }
        total += n;
        if (onChunk) onChunk(static_cast<size_t>(n));
    }
    return CheckLength(szFunction, szSrc, total, llNeeded);
}

extern "C" int UPDTCopyFile(const char *szSrc, const char *szDev, int64_t llNeeded, size_t cbBuf) {
    static const char *const kCopy = "UPDTCopyFile";
    if (szSrc == nullptr || szDev == nullptr || llNeeded == 0 || cbBuf == 0) return -1;
    Fd src, dev;
    if (!OpenLogged(kCopy, szSrc, kSourceFlags, src) || !OpenLogged(kCopy, szDev, O_WRONLY, dev)) return -1;
    Buffer buf = AllocLogged(kCopy, cbBuf);
    if (!buf) return -1;
    int64_t total = 0;
    for (;;) {
        ssize_t n = ReadChunk(src.get(), buf.get(), cbBuf);
        if (n == 0) break;
        if (n < 0) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, kCopy, szSrc, errno,
                   strerror(errno));
            return -1;
        }
        if (WriteChunk(dev.get(), buf.get(), static_cast<size_t>(n)) != n) {
            syslog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", __FILE_NAME__, __LINE__, kCopy, szDev, errno,
                   strerror(errno));
            return -1;
        }
        total += n;
        Credit(static_cast<uint64_t>(n));
    }
    return CheckLength(kCopy, szSrc, total, llNeeded);
}

extern "C" int UPDTVerifyFile(const char *szSrc, const char *szDev, int64_t llNeeded, size_t cbBuf) {
    return updt_mtd::CompareWithDevice("UPDTVerifyFile", szSrc, szDev, llNeeded, cbBuf,
                                       [](size_t n) { Credit(n); });
}

namespace {

enum class Attempt { kDone, kFailed, kGiveUp };

void GiveUp(const char *szDevice, size_t attempt) {
    syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE_NAME__, __LINE__, kFn, szDevice,
           attempt);
}

// Erases the whole device in 512 KiB steps, then erase-block steps for the
// rest. A failed step is logged and the erase goes on: the read-back finds
// what it left.
void EraseDevice(const char *szDevice, uint32_t size, uint32_t eraseSize) {
    auto step = [&](uint32_t start, uint32_t length) {
        if (ZORVMTDErasePartitionRange(szDevice, start, length) != 0)
            syslog(LOG_ERR, "%s: ZORVMTDErasePartitionRange() %u - %u fail", kFn, start, start + length);
        Credit(kEraseWeight * length);
    };
    uint32_t whole = size / kEraseStep, rest = size % kEraseStep;
    for (uint32_t i = 0; i < whole; ++i) step(i * kEraseStep, kEraseStep);
    for (uint32_t i = 0; i < rest / eraseSize; ++i) step(whole * kEraseStep + i * eraseSize, eraseSize);
}

// One row on its way to the flash: the row as planned, its entry in the
// directory as read before the update, its device and its image.
struct RowWrite {
    const UPDT_PART_PATCH &row;
    const FIS_ENTRY &old;
    const char *szDevice;
    char szImage[256];
    uint64_t creditBefore;  // written and read back in the rows before
};

// The erase reaches whatever lies under the device's window: its planned
// place, and, should the kernel not have moved it, its old one.
void NoteErased(const RowWrite &w, uint32_t deviceSize) {
    auto &ranges = updt_mtd::WriteChanges().ranges;
    ranges.emplace_back(w.row.ulStart, std::max(w.row.ulSize, deviceSize));
    ranges.emplace_back(w.old.flash_base, w.old.size);
}

Attempt TryWrite(const RowWrite &w, size_t t) {
    const UPDT_PART_PATCH &row = w.row;
    const char *szDevice = w.szDevice, *szImage = w.szImage;
    gFlashProgress.ullDoneBytes = gFlashProgress.ullBaseBytes + w.creditBefore;
    ReportProgress();
    if (ZORVMTDUnlock(szDevice) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", kFn, szDevice);
        return Attempt::kFailed;
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", __FILE_NAME__, __LINE__, kFn, szDevice,
           t, static_cast<int>(kAttempts));
    mtd_info_user info;
    if (ZORVMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
        return Attempt::kGiveUp;
    }
    if (info.erasesize > kEraseStep) {
        syslog(LOG_ERR, "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
               __FILE_NAME__, __LINE__, kFn);
        return Attempt::kGiveUp;
    }
    // A device without an erase block cannot be erased in steps.
    if (info.erasesize == 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
        return Attempt::kGiveUp;
    }
    if (info.size % kEraseStep % info.erasesize != 0) {
        syslog(LOG_ERR, "%s: ZORVMTDErasePartition() fail, Erase MTD rest of size fail !!", kFn);
        return Attempt::kFailed;
    }
    NoteErased(w, info.size);
    EraseDevice(szDevice, info.size, info.erasesize);
    gFlashProgress.ullBaseBytes += kEraseWeight * info.size;

    syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", __FILE_NAME__, __LINE__, kFn, szDevice,
           t, static_cast<int>(kAttempts));
    if (UPDTCopyFile(szImage, szDevice, row.ulDataLen, kWriteChunk) != 0) return Attempt::kFailed;
    syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", __FILE_NAME__, __LINE__, kFn, szDevice,
           t, static_cast<int>(kAttempts));
    if (UPDTVerifyFile(szImage, szDevice, row.ulDataLen, kVerifyChunk) != 0) return Attempt::kFailed;
    return Attempt::kDone;
}

// Everything a row to write needs, checked for every such row before any
// device is touched: its device, its FIS entry, and an image that opens and
// holds exactly the planned number of bytes.
bool RowReady(int j, const UPDT_PART_PATCH &row, const FIS_ENTRY *rgFis, int count) {
    if (SzUPDTGetDeviceByName(row.szPart) == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", kFn, __LINE__);
        return false;
    }
    if (GetIdxByName(row.szPart, rgFis, count) < 0) {
        syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kFn, __LINE__, j, row.szPart);
        return false;
    }
    char szImage[256];
    const char *reason = nullptr;
    struct stat st;
    Fd image;
    if (!ImagePath(row, szImage)) {
        reason = "its path is too long";
    } else if (image = Fd(open(szImage, kSourceFlags | O_CLOEXEC)), !image.ok() || fstat(image.get(), &st) != 0) {
        reason = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else if (st.st_size == 0) {
        reason = "the image is empty";
    } else if (static_cast<uint64_t>(st.st_size) != row.ulDataLen) {
        reason = "its size is not the planned length";
    }
    if (reason == nullptr) return true;
    syslog(LOG_ERR, "%s(%d): image [%s] of partition [%s] (%u bytes planned) cannot be written: %s", kFn, __LINE__,
           row.szFile, row.szPart, row.ulDataLen, reason);
    return false;
}

// Writes row j; false after its failure is logged.
bool WriteRow(int j, const UPDT_PART_PATCH &row, uint64_t creditBefore, const FIS_ENTRY &entry) {
    RowWrite w{row, entry, SzUPDTGetDeviceByName(row.szPart), {}, creditBefore};
    if (w.szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", kFn, __LINE__);
        return false;
    }
    updt_mtd::FlashChanges &changes = updt_mtd::WriteChanges();
    if (row.ulStart != entry.flash_base || row.ulSize != entry.size) changes.windows.set(static_cast<size_t>(j));
    if (ZORVMTDModifyPartitionSize(w.szDevice, row.ulStart, row.ulSize) != 0) {
        syslog(LOG_ERR, "%s: ZORVMTDModifyPartitionSize() fail", kFn);
        return false;
    }
    ImagePath(row, w.szImage);
    for (size_t t = 0;; ++t) {
        Attempt a = t < kAttempts ? TryWrite(w, t) : Attempt::kGiveUp;
        if (a == Attempt::kDone) break;
        if (a == Attempt::kGiveUp) {
            GiveUp(w.szDevice, t);
            return false;
        }
    }
    // The entry is rewritten under the name the directory holds for it.
    changes.entries.set(static_cast<size_t>(j));
    if (!updt_mtd::RewriteFisEntry(kFn, entry, row.ulStart, row.ulSize, row.ulDataLen)) return false;
    syslog(LOG_ERR, "%s: Finish updating [%s]", kFn, row.szPart);
    return true;
}

}  // namespace

extern "C" int UPDTDoPatch(const FIS_ENTRY *rgFis, int count) {
    updt_mtd::WriteChanges().Clear();
    if (rgFis == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    if (gPartPatchCount <= 0) return 0;
    const int rows = updt_mtd::PatchRows();
    if (std::any_of(grgPartPatch, grgPartPatch + rows, [](const UPDT_PART_PATCH &r) { return r.iBalance < 0; })) {
        syslog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", kFn, __LINE__);
        // The list does not hold every partition of the directory: the new
        // places are checked against all of them.
        if (ErrUPDTAdjustPartitionSize(grgPartPatch, rows) != 0 || !updt_mtd::PartitionsApart(kFn, rgFis, count)) {
            syslog(LOG_ERR, "%s(%d): fail to resize", kFn, __LINE__);
            return -1;
        }
    }
    uint64_t planned = 0;
    for (int j = 0; j < rows; ++j) {
        const UPDT_PART_PATCH &row = grgPartPatch[j];
        if (row.fNeedUpdate == 0) continue;
        if (!RowReady(j, row, rgFis, count)) return -1;
        planned += row.ulDataLen;
    }
    gFlashProgress.ullTotalBytes = static_cast<uint64_t>(kExpectedWorkPerByte * static_cast<double>(planned));

    uint64_t creditBefore = 0;  // written and read back in the rows before
    for (int j = 0; j < rows; ++j) {
        const UPDT_PART_PATCH &row = grgPartPatch[j];
        if (row.fNeedUpdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", kFn, row.szPart);
            continue;
        }
        if (!WriteRow(j, row, creditBefore, rgFis[GetIdxByName(row.szPart, rgFis, count)])) return -1;
        creditBefore += 2 * uint64_t{row.ulDataLen};
    }
    return 0;
}
