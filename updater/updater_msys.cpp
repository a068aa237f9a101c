// The fixed-table flash layout: eight partitions back to back whose sizes the
// MTD driver keeps in a table of its own. The table is read and rewritten
// through "/dev/mtd0"; the images are written with dd, and a rollback puts
// back the old table and every saved partition.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "updater_mtd.h"

using updt_mtd::Fd;

// The six partitions of the FIS layout come first, as its list has them (that
// template is constant data, in place before any initialisation runs).
const UPDT_PART_PATCH rgMSysPartPatch[UPDT_MSYS_PARTITIONS] = {
    rgMtdPartPatch[0], rgMtdPartPatch[1], rgMtdPartPatch[2], rgMtdPartPatch[3], rgMtdPartPatch[4], rgMtdPartPatch[5],
    {"mtd6", "mtd6", 0, 0, 0, 0, 0, 0, 1},
    {"mtd7", "mtd7", 0, 0, 0, 0, 0, 0, 1},
};

namespace {

constexpr int kParts = UPDT_MSYS_PARTITIONS;
constexpr uint32_t kBlock = UPDT_MSYS_ERASE_BLOCK;
constexpr int kUnits = UPDT_MSYS_FLASH_UNITS;
// Paths and command lines of the write and the rollback have 256 bytes.
constexpr size_t kMaxCommand = 255;
constexpr size_t kCompareChunk = 0x4000;
constexpr int kProgressStart = 65;
constexpr int kProgressStep = 5;

static_assert(sizeof(MSYS_PARTITION_ENTRY[kParts]) == 64, "the driver's table is 64 bytes");

uint64_t BlocksFor(uint64_t bytes, uint32_t eb) { return bytes / eb + (bytes % eb != 0 ? 1 : 0); }

int32_t Balance(uint32_t size, uint64_t blocks, uint32_t eb) {
    int64_t needed = static_cast<int64_t>(std::min<uint64_t>(blocks, INT64_MAX / 2));
    int64_t balance = static_cast<int64_t>(size / eb) - needed;
    return static_cast<int32_t>(std::max<int64_t>(balance, INT32_MIN));
}

std::string Device(int i) { return "/dev/mtd" + std::to_string(i); }

// The rows the walks cover: each has a partition and an image name, a record
// and a device of the table. Their number, or -1 after the logged reason.
int CheckedRows(const char *szFn, int count) {
    int rows = std::max(gPartPatchCount, 0);
    if (rows > kParts || rows > count) {
        syslog(LOG_ERR, "%s(%d): the patch list has %d rows for %d records of %d partitions", szFn, __LINE__, rows,
               count, kParts);
        return -1;
    }
    for (int j = 0; j < rows; ++j) {
        if (grgPartPatch[j].szPart == nullptr || grgPartPatch[j].szFile == nullptr) {
            syslog(LOG_ERR, "%s(%d): row %d of the patch list has no partition or image name", szFn, __LINE__, j);
            return -1;
        }
    }
    return rows;
}

// The saved image of a partition: the whole old partition, as the backup
// made it. False after the logged reason.
bool SavedImageReady(const char *szFn, int i, const FIS_ENTRY &record, const std::string &image) {
    struct stat st;
    if (stat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == record.size &&
        record.size != 0)
        return true;
    syslog(LOG_ERR, "%s(%d): the backup [%s] does not hold the %u bytes of partition %d", szFn, __LINE__,
           image.c_str(), record.size, i);
    return false;
}

// True when every byte of the file from `offset` on is erased flash.
bool ErasedFrom(const std::string &path, uint64_t offset) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok() || lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    char buf[kCompareChunk];
    for (;;) {
        ssize_t n = updt_mtd::ReadFull(fd.get(), buf, sizeof(buf));
        if (n < 0) return false;
        if (n == 0) return true;
        if (std::any_of(buf, buf + n, [](char c) { return static_cast<unsigned char>(c) != 0xFF; })) return false;
    }
}

// What goes onto partition i: its image in the patch, else the saved image
// of the old partition.
struct Source {
    std::string path;
    uint64_t bytes = 0;  // bytes of it that go onto the partition
    bool whole = true;   // bytes is all of it
    std::string cmd;     // the dd command line as logged
};

// Plans the source of row i for a partition of `capacity` bytes; everything
// is checked here, before any partition is touched. False after the logged
// reason.
bool PlanSource(const char *szFn, int i, const UPDT_PART_PATCH &row, const FIS_ENTRY &record, uint64_t capacity,
                Source &src) {
    src = Source();
    src.path = std::string(gszPatchDir) + "/" + row.szFile;
    const char *reason = nullptr;
    struct stat st;
    if (stat(src.path.c_str(), &st) == 0) {
        src.bytes = static_cast<uint64_t>(st.st_size);
        if (!S_ISREG(st.st_mode))
            reason = "not a regular file";
        else if (src.bytes == 0)
            reason = "the image is empty";
        else if (src.bytes > capacity)
            reason = "the image is larger than its partition";
    } else {
        src.path = updt_mtd::SavedImage(record);
        if (!SavedImageReady(szFn, i, record, src.path)) return false;
        src.bytes = record.size;
        // A partition that gave blocks away keeps its old contents as far as
        // they reach; what it loses must be erased flash.
        if (src.bytes > capacity) {
            src.bytes = capacity / kBlock * kBlock;
            src.whole = false;
            if (src.bytes == 0 || !ErasedFrom(src.path, src.bytes)) reason = "its old contents do not fit its new size";
        }
    }
    if (reason == nullptr) {
        src.cmd = updt_mtd::CommandLine("/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384", src.path.c_str(), i);
        if (!src.whole) src.cmd += " count=" + std::to_string(src.bytes / kBlock);
        if (src.cmd.size() > kMaxCommand) reason = "the command line is too long";
    }
    if (reason == nullptr) return true;
    syslog(LOG_ERR, "%s(%d): partition %d [%s] cannot be written from [%s] (%llu bytes, %llu bytes of room): %s",
           szFn, __LINE__, i, row.szPart, src.path.c_str(), static_cast<unsigned long long>(src.bytes),
           static_cast<unsigned long long>(capacity), reason);
    return false;
}

// Erases partition i, writes the source onto it with dd and reads it back.
bool WritePartition(const char *szFn, int i, const Source &src) {
    std::string device = Device(i);
    if (!updt_mtd::ErasePartition(szFn, device.c_str())) return false;
    std::string count = src.whole ? "" : "count=" + std::to_string(src.bytes / kBlock);
    if (!updt_mtd::Run(src.cmd, "/bin/dd", "if=" + src.path, "of=" + device, "bs=16384", count)) return false;
    return updt_mtd::CompareWithDevice(szFn, src.path.c_str(), device.c_str(), static_cast<int64_t>(src.bytes),
                                       kCompareChunk, nullptr, !src.whole) == 0;
}

// The sizes of the 8 partitions in erase blocks of gEraseBlockSize.
std::vector<uint32_t> BlockTable(const std::function<uint32_t(int)> &sizeOf) {
    std::vector<uint32_t> table(kParts);
    for (int i = 0; i < kParts; ++i)
        table[static_cast<size_t>(i)] = static_cast<uint32_t>(BlocksFor(sizeOf(i), gEraseBlockSize));
    return table;
}

bool EraseBlockKnown(const char *szFn) {
    if (gEraseBlockSize != 0) return true;
    syslog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", szFn, __LINE__);
    return false;
}

}  // namespace

extern "C" int UPDTMSysGetPartitionInfo(FIS_ENTRY *rgOut) {
    static const char *const kFn = "UPDTMSysGetPartitionInfo";
    if (rgOut == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    for (int i = 0; i < kParts; ++i) {
        if (grgPartPatch[i].szPart == nullptr) {
            syslog(LOG_ERR, "%s(%d): row %d of the patch list has no partition name", kFn, __LINE__, i);
            return -1;
        }
    }
    MSYS_PARTITION_ENTRY table[kParts] = {};
    Fd fd(open(UPDT_MSYS_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open /dev/mtd0, errno = %d", kFn, __LINE__, errno);
        return -1;
    }
    if (ioctl(fd.get(), UPDT_MSYS_GET_TABLE, table) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get partition information, errno = %d", kFn, __LINE__, errno);
        return -1;
    }
    uint64_t base = 0;
    for (int i = 0; i < kParts; ++i) {
        if (base > UINT32_MAX) {
            syslog(LOG_ERR, "%s(%d): partition %d starts beyond 4 GiB", kFn, __LINE__, i);
            return -1;
        }
        FIS_ENTRY &out = rgOut[i];
        memset(&out, 0, sizeof(out));
        strncpy(out.name, grgPartPatch[i].szPart, sizeof(out.name) - 1);
        out.flash_base = static_cast<uint32_t>(base);
        out.size = table[i].size;
        out.data_length = table[i].data_length;
        base += table[i].size;
    }
    return kParts;
}

extern "C" int UPDTMSysInitPatchInfo(const FIS_ENTRY *rgFis, int count) {
    static const char *const kFn = "UPDTMSysInitPatchInfo";
    if (rgFis == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    gEraseBlockSize = kBlock;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", kUnits, static_cast<int>(kBlock));
    int rows = CheckedRows(kFn, count);
    if (rows < 0) return -1;

    uint64_t total = 0;
    for (int j = 0; j < rows; ++j) {
        UPDT_PART_PATCH &row = grgPartPatch[j];
        const FIS_ENTRY &record = rgFis[j];
        uint64_t blocks;
        struct stat st;
        if (stat(row.szFile, &st) == 0) {
            row.ulDataLen = static_cast<uint32_t>(st.st_size);
            blocks = BlocksFor(static_cast<uint64_t>(st.st_size), kBlock);
            row.fNeedUpdate = 1;
        } else {
            syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", kFn, __LINE__, row.szFile);
            row.ulDataLen = record.data_length;
            blocks = BlocksFor(record.data_length, kBlock);
            row.fNeedUpdate = 0;
        }
        row.ulSize = record.size;
        row.ulStart = record.flash_base;
        row.iBalance = Balance(record.size, blocks, kBlock);
        row.iAdjust = 0;
        total += blocks;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%u] datalen=[0x%08lX] nblock[%llu] "
               "balance[%d] fneedupdate[%d]",
               row.szPart, row.szFile, row.ulStart, row.ulSize, static_cast<unsigned long>(row.ulDataLen),
               static_cast<unsigned long long>(blocks), row.iBalance, row.fNeedUpdate);
    }
    if (total > static_cast<uint64_t>(kUnits)) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %llu blocks)", kFn, __LINE__,
               static_cast<unsigned long long>(total));
        return -1;
    }
    return 0;
}

extern "C" int UPDTMSysFormat(const uint32_t *rgulBlocks, int count) {
    static const char *const kFn = "UPDTMSysFormat";
    if (count != kParts || rgulBlocks == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    uint64_t total = 0;
    for (int i = 0; i < kParts; ++i) total += rgulBlocks[i];
    if (total > static_cast<uint64_t>(kUnits)) {
        syslog(LOG_ERR, "%s(%d): the partitions need %llu blocks, more than the %d of the flash", kFn, __LINE__,
               static_cast<unsigned long long>(total), kUnits);
        return -1;
    }
    Fd fd(open(UPDT_MSYS_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        syslog(LOG_ERR, "%s(%d): failed to open /dev/mtd0, errno = %d", kFn, __LINE__, errno);
        return -1;
    }
    // The unit count is the argument itself, not a pointer to it.
    if (ioctl(fd.get(), UPDT_MSYS_FORMAT, static_cast<unsigned long>(kUnits)) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to format, errno = %d", kFn, __LINE__, errno);
        return -1;
    }
    if (ioctl(fd.get(), UPDT_MSYS_SET_PARTITIONS, rgulBlocks) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to partition, errno = %d", kFn, __LINE__, errno);
        return -1;
    }
    return 0;
}

extern "C" int UPDTMSysBackupOldPartition(const FIS_ENTRY *rgFis, int count) {
    static const char *const kFn = "UPDTMSysBackupOldPartition";
    if (rgFis == nullptr || count < kParts) {
        syslog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    std::vector<std::string> devices;
    for (int i = 0; i < kParts; ++i) devices.push_back(Device(i));
    return updt_mtd::BackupPartitions(kFn, rgFis, kParts,
                                      [&devices](int i) { return devices[static_cast<size_t>(i)].c_str(); });
}

extern "C" int UPDTMSysDoPatch(const FIS_ENTRY *rgFis, int count, int *pblRepartitioned) {
    static const char *const kFn = "UPDTMSysDoPatch";
    if (rgFis == nullptr || count <= 0 || pblRepartitioned == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    if (gPartPatchCount <= 0) return 0;
    const int rows = CheckedRows(kFn, count);
    if (rows < 0) return -1;

    // The re-partition is planned on a copy of the list: a refused one
    // leaves the list as the planning made it.
    UPDT_PART_PATCH planned[kParts];
    std::copy(grgPartPatch, grgPartPatch + rows, planned);
    const bool repartition =
        std::any_of(planned, planned + rows, [](const UPDT_PART_PATCH &r) { return r.iBalance < 0; });
    if (repartition) {
        syslog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", kFn, __LINE__);
        if (gblGroupUpdate == 1) {
            for (int j = 0; j < rows; ++j) {
                struct stat st;
                if (stat(planned[j].szFile, &st) != 0) {
                    syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", kFn, __LINE__,
                           planned[j].szFile);
                    return -1;
                }
            }
        }
        // The new table replaces all eight sizes: a partition without a row
        // would be formatted away.
        if (rows != kParts) {
            syslog(LOG_ERR, "%s(%d): the re-partition needs the %d partitions in the patch list, not %d", kFn,
                   __LINE__, kParts, rows);
            return -1;
        }
        if (!EraseBlockKnown(kFn)) return -1;
        if (ErrUPDTAdjustPartitionSize(planned, rows) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to resize", kFn, __LINE__);
            return -1;
        }
    }

    // Every partition to write gets a source that is there and fits, before
    // anything is formatted or erased; after a re-partition that is every
    // partition.
    const bool writeAll = repartition || *pblRepartitioned != 0;
    std::vector<Source> sources(static_cast<size_t>(rows));
    for (int j = 0; j < rows; ++j) {
        if ((writeAll || planned[j].fNeedUpdate != 0) &&
            !PlanSource(kFn, j, planned[j], rgFis[j], planned[j].ulSize, sources[static_cast<size_t>(j)]))
            return -1;
    }

    if (repartition) {
        // The rollback after a format rewrites every partition from its
        // saved image: all of them must be whole before the flash is
        // formatted. A group update makes no backup and no rollback.
        if (gblGroupUpdate != 1) {
            for (int j = 0; j < rows; ++j)
                if (!SavedImageReady(kFn, j, rgFis[j], updt_mtd::SavedImage(rgFis[j]))) return -1;
        }
        std::copy(planned, planned + rows, grgPartPatch);
        std::vector<uint32_t> table = BlockTable([](int i) { return grgPartPatch[i].ulSize; });
        // Set first: a format that succeeds before the partition request
        // fails still leaves the old table to put back.
        *pblRepartitioned = 1;
        if (UPDTMSysFormat(table.data(), kParts) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to resize", kFn, __LINE__);
            return -1;
        }
    }

    for (int j = 0; j < rows; ++j) {
        const UPDT_PART_PATCH &row = grgPartPatch[j];
        if (*pblRepartitioned == 0 && row.fNeedUpdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", kFn, row.szPart);
            continue;
        }
        const Source &src = sources[static_cast<size_t>(j)];
        syslog(LOG_ERR, "szCmd=[%s]", src.cmd.c_str());
        if (!WritePartition(kFn, j, src)) return -1;
        UPDTSetProgress('P', kProgressStart + kProgressStep * j);
        syslog(LOG_ERR, "%s: Finish updating [%s]", kFn, row.szPart);
    }
    return 0;
}

extern "C" int UPDTMSysRollBack(const FIS_ENTRY *rgFisOld, int count, int blRepartitioned) {
    static const char *const kFn = "UPDTMSysRollBack";
    if (rgFisOld == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    const int rows = CheckedRows(kFn, count);
    if (rows < 0) return -1;

    std::vector<Source> sources(static_cast<size_t>(rows));
    std::vector<bool> ready(static_cast<size_t>(rows));
    for (int j = 0; j < rows; ++j) {
        Source &src = sources[static_cast<size_t>(j)];
        src.path = updt_mtd::SavedImage(rgFisOld[j]);
        src.bytes = rgFisOld[j].size;
        src.cmd = updt_mtd::CommandLine("/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384", src.path.c_str(), j);
        ready[static_cast<size_t>(j)] = SavedImageReady(kFn, j, rgFisOld[j], src.path);
        if (src.cmd.size() > kMaxCommand) {
            syslog(LOG_ERR, "%s(%d): the command line of partition %d is too long", kFn, __LINE__, j);
            ready[static_cast<size_t>(j)] = false;
        }
    }

    if (blRepartitioned != 0) {
        // The old table is put back only when every partition can then be
        // restored: the format erases the whole flash.
        if (rows != kParts || count < kParts) {
            syslog(LOG_ERR, "%s(%d): the old table needs the %d partitions in the patch list, not %d", kFn, __LINE__,
                   kParts, rows);
            return -1;
        }
        if (!EraseBlockKnown(kFn) || std::find(ready.begin(), ready.end(), false) != ready.end()) return -1;
        std::vector<uint32_t> table = BlockTable([rgFisOld](int i) { return rgFisOld[i].size; });
        if (UPDTMSysFormat(table.data(), kParts) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to resize", kFn, __LINE__);
            return -1;
        }
    }

    // A partition that fails does not stop the others: after a format, a
    // partition not restored is erased.
    bool all = true;
    for (int j = 0; j < rows; ++j) {
        const Source &src = sources[static_cast<size_t>(j)];
        if (!ready[static_cast<size_t>(j)]) {
            all = false;
            continue;
        }
        syslog(LOG_ERR, "%s(%d): command=[%s]", kFn, __LINE__, src.cmd.c_str());
        if (!WritePartition(kFn, j, src)) {
            all = false;
            continue;
        }
        UPDTSetProgress('P', kProgressStart + kProgressStep * j);
        syslog(LOG_ERR, "%s: Finish updating [%s]", kFn, grgPartPatch[j].szPart);
    }
    return all ? 0 : -1;
}
