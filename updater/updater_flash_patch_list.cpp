// The MTD patch list: which image of the patch goes to which partition of the
// FIS directory, where each partition lies and whether it is to be written;
// the balancing of erase blocks between partitions; the lookups by name.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "updater_mtd.h"
#include "updater_place.h"

using updt_mtd::Fd;

const UPDT_PART_PATCH rgMtdPartPatch[6] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const UPDT_PART_DEVICE rgMtdPartDevice[7] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

UPDT_PART_PATCH grgPartPatch[UPDT_PART_PATCH_ROWS];
int gPartPatchCount;
UPDT_PART_DEVICE grgPartDevice[UPDT_PART_DEVICE_ROWS];
uint32_t gEraseBlockSize;
const char *gszDevMtdPartition;

namespace {

constexpr const char *kBootloaderFile = "RedBoot.msys";
constexpr const char *kScratchCopy = "/tmp/imgbuff.tmp";
constexpr const char *kCksum = "/usr/bin/cksum";
constexpr unsigned char kErased = 0xFF;

bool IsBootloaderRow(const UPDT_PART_PATCH &row, bool caseless) {
    if (row.szFile == nullptr) return false;
    return caseless ? strcasecmp(row.szFile, kBootloaderFile) == 0 : strcmp(row.szFile, kBootloaderFile) == 0;
}

int64_t BlocksFor(uint64_t bytes, uint32_t eb) { return static_cast<int64_t>((bytes + eb - 1) / eb); }

int32_t Balance(uint32_t size, int64_t blocks, uint32_t eb) {
    int64_t balance = static_cast<int64_t>(size / eb) - blocks;
    return static_cast<int32_t>(std::max<int64_t>(balance, INT32_MIN));
}

// A row that keeps what the partition holds.
int64_t FillKept(UPDT_PART_PATCH &row, const FIS_ENTRY &entry, uint32_t eb) {
    row.ulStart = entry.flash_base;
    row.ulSize = entry.size;
    row.ulDataLen = entry.data_length;
    row.iBalance = Balance(entry.size, BlocksFor(entry.data_length, eb), eb);
    row.iAdjust = 0;
    row.fNeedUpdate = 0;
    return 0;
}

// A row whose image is written; the blocks it needs.
int64_t FillWritten(UPDT_PART_PATCH &row, const FIS_ENTRY &entry, uint64_t imageSize, uint32_t eb) {
    int64_t blocks = BlocksFor(imageSize, eb);
    row.ulStart = entry.flash_base;
    row.ulSize = entry.size;
    row.ulDataLen = static_cast<uint32_t>(imageSize);
    row.iBalance = Balance(entry.size, blocks, eb);
    row.iAdjust = 0;
    row.fNeedUpdate = 1;
    return blocks;
}

// The path as one word of a shell command line.
std::string ShellQuoted(const char *sz) {
    std::string out = "'";
    for (const char *p = sz; *p != '\0'; ++p) out += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return out + "'";
}

enum class Comparison { kEqual, kDiffer, kUnknown };

// The scratch copy is made in the shared /tmp under a fresh name no one can
// foresee, created exclusively, never through a link: nothing another user
// put there is removed, and nothing of theirs decides the comparison.
int CreateScratchCopy(std::string &path) {
    path = updt::FreshName(kScratchCopy, ".");
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool AppendErased(int fd, int64_t count) {
    if (lseek(fd, 0, SEEK_END) < 0) return false;
    char fill[16384];
    memset(fill, kErased, sizeof(fill));
    while (count > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(count, sizeof(fill)));
        ssize_t done = write(fd, fill, n);
        if (done <= 0) return false;
        count -= done;
    }
    return true;
}

// Does the bootloader image, padded with erased bytes to the partition's
// size, hold exactly what the bootloader partition holds?
Comparison CompareBootloader(const UPDT_PART_PATCH &row) {
    static const char *const kFn = "UPDTInitPatchInfo";
    char szDevice[32];
    snprintf(szDevice, sizeof(szDevice), "%s%d", "/dev/mtd", 0);
    char szCrc0[16] = {}, szSize0[16] = {};
    if (UPDTGetCksum(szDevice, szCrc0, szSize0) != 0 || szCrc0[0] == '\0') return Comparison::kUnknown;

    std::string copy;
    Fd scratch(CreateScratchCopy(copy));
    if (!scratch.ok()) {
        syslog(LOG_ERR, "%s:%d fail to open %s", __FILE_NAME__, __LINE__, copy.c_str());
        return Comparison::kUnknown;
    }
    // cp writes into the file just created, which nobody else can replace
    // in the sticky /tmp; the padding is appended through its descriptor.
    int status = VLIBCProcExecl("/bin/cp", VLIBC_FORK_CLOSE_LOCKS, row.szFile, copy.c_str(),
                                static_cast<const char *>(nullptr));
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", __FILE_NAME__, __LINE__,
               row.szFile, status);
        unlink(copy.c_str());
        return Comparison::kUnknown;
    }
    int64_t padding = strtoll(szSize0, nullptr, 10) - static_cast<int64_t>(row.ulDataLen);
    bool padded = AppendErased(scratch.get(), padding);
    scratch.reset();
    if (!padded) {
        syslog(LOG_ERR, "%s(%d): fail to pad %s to the size of %s", kFn, __LINE__, copy.c_str(), szDevice);
        unlink(copy.c_str());
        return Comparison::kUnknown;
    }
    char szCrc1[16] = {}, szSize1[16] = {};
    int rc = UPDTGetCksum(copy.c_str(), szCrc1, szSize1);
    unlink(copy.c_str());
    if (rc != 0 || szCrc1[0] == '\0') return Comparison::kUnknown;
    return strcmp(szCrc0, szCrc1) == 0 ? Comparison::kEqual : Comparison::kDiffer;
}

// The flash span of the directory: from the bootloader's first byte to the
// directory's last, or 0 when the directory does not give one.
uint64_t FlashSpan(const FIS_ENTRY *rgFis, int count) {
    static const char *const kFn = "UPDTInitPatchInfo";
    uint32_t dirStart = 0, dirSize = 0, bootStart = 0;
    for (int i = 0; i < count; ++i) {
        if (updt_mtd::FisNameEquals(rgFis[i], "FIS Directory")) {
            dirStart = rgFis[i].flash_base;
            dirSize = rgFis[i].size;
        }
        if (updt_mtd::FisNameEquals(rgFis[i], "RedBoot")) bootStart = rgFis[i].flash_base;
    }
    if (dirSize == 0 || dirStart <= bootStart) {
        syslog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", kFn, __LINE__,
               static_cast<unsigned long>(dirStart), static_cast<unsigned long>(bootStart),
               static_cast<unsigned long>(dirSize));
        syslog(LOG_ERR, "%s(%d): flashsize == 0", kFn, __LINE__);
        return 0;
    }
    return uint64_t{dirStart} + dirSize - bootStart;
}

// Fills row j; the blocks it adds to the total, or -1.
int64_t PlanRow(int j, UPDT_PART_PATCH &row, const FIS_ENTRY *rgFis, int count, uint32_t eb) {
    static const char *const kFn = "UPDTInitPatchInfo";
    int idx = GetIdxByName(row.szPart, rgFis, count);
    if (idx < 0) {
        syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kFn, __LINE__, j, row.szPart);
        return -1;
    }
    const FIS_ENTRY &entry = rgFis[idx];
    int64_t blocks = 0;
    struct stat st;
    if (row.szFile == nullptr || stat(row.szFile, &st) != 0) {
        syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", kFn, __LINE__,
               row.szFile != nullptr ? row.szFile : "");
        FillKept(row, entry, eb);
    } else if (!S_ISREG(st.st_mode)) {
        // A FIFO would block the copy and the write, a device or a
        // directory is no image: refused before anything is saved or written.
        syslog(LOG_ERR, "%s(%d): file [%s] is not a regular file", kFn, __LINE__, row.szFile);
        return -1;
    } else {
        row.ulDataLen = static_cast<uint32_t>(st.st_size);
        Comparison same = IsBootloaderRow(row, false) ? CompareBootloader(row) : Comparison::kDiffer;
        if (same == Comparison::kEqual) {
            syslog(LOG_ERR, "Skipping %s due to the checksum matches", row.szFile);
            FillKept(row, entry, eb);
        } else {
            blocks = FillWritten(row, entry, static_cast<uint64_t>(st.st_size), eb);
        }
    }
    syslog(LOG_ERR,
           "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%u] datalen=[0x%08lX] nblock[%lld] balance[%d] "
           "fneedupdate[%d]",
           row.szPart, row.szFile, row.ulStart, row.ulSize, static_cast<unsigned long>(row.ulDataLen),
           static_cast<long long>(blocks), row.iBalance, row.fNeedUpdate);
    return blocks;
}

}  // namespace

int updt_mtd::ReadFisDirectory(std::vector<FIS_ENTRY> &entries) {
    entries.clear();
    int size = 0;
    const int count = ZORVMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &size);
    // An erased directory lists nothing: the flash cannot be planned from it.
    if (count <= 0 || size != count * static_cast<int>(sizeof(FIS_ENTRY))) return -1;
    entries.resize(static_cast<size_t>(count));
    // A directory that changed between the two calls is not read.
    if (ZORVMTDGetPartitionInfo(gszDevMtdPartition, entries.data(), size, &size) != count) {
        entries.clear();
        return -1;
    }
    return count;
}

bool updt_mtd::FisNameEquals(const FIS_ENTRY &entry, const char *szName) {
    size_t n = strnlen(entry.name, sizeof(entry.name));
    return strlen(szName) == n && strncasecmp(entry.name, szName, n) == 0;
}

bool updt_mtd::RewriteFisEntry(const char *szFunction, const FIS_ENTRY &named, uint32_t flashBase, uint32_t size,
                               uint32_t dataLength) {
    FIS_ENTRY_MODIFY m;
    memset(&m, 0, sizeof(m));
    memcpy(m.name, named.name, strnlen(named.name, sizeof(m.name) - 1));
    m.flash_base = flashBase;
    m.size = size;
    m.data_length = dataLength;
    if (ZORVMTDModifyFISEntry(gszDevMtdPartition, &m) == 0) return true;
    syslog(LOG_ERR, "%s: ZORVMTDModifyFISEntry() fail", szFunction);
    return false;
}

extern "C" int UPDTGetCksum(const char *szPath, char *szCrc, char *szSize) {
    char szCmd[256];
    if (szCrc == nullptr || szSize == nullptr) return -1;
    szCrc[0] = '\0';
    szSize[0] = '\0';
    // The path is one quoted word: no character of it is shell syntax.
    int n = szPath == nullptr ? -1 : snprintf(szCmd, sizeof(szCmd), "%s %s", kCksum, ShellQuoted(szPath).c_str());
    FILE *fp = n < 0 || static_cast<size_t>(n) >= sizeof(szCmd) ? nullptr : popen(szCmd, "re");
    if (fp == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath != nullptr ? szPath : "");
        return -1;
    }
    if (fscanf(fp, "%15s", szCrc) != 1) {
        szCrc[0] = '\0';
        syslog(LOG_ERR, "%s:%d Fail to get checksum, err=%m", __FILE_NAME__, __LINE__);
    }
    if (fscanf(fp, "%15s", szSize) != 1) {
        szSize[0] = '\0';
        syslog(LOG_ERR, "%s:%d Fail to get file size, err=%m", __FILE_NAME__, __LINE__);
    }
    pclose(fp);
    return 0;
}

extern "C" int UPDTIsFixedPartition(const char *szPart) {
    if (szPart == nullptr) return 0;
    for (const char *fixed : {"vendor", "RedBoot Config", "FIS Directory"})
        if (strcasecmp(szPart, fixed) == 0) return 1;
    return 0;
}

extern "C" const char *SzUPDTGetDeviceByName(const char *szPart) {
    static const char *const kFn = "SzUPDTGetDeviceByName";
    if (szPart == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return nullptr;
    }
    for (const UPDT_PART_DEVICE &row : grgPartDevice) {
        if (row.szPart == nullptr) break;
        if (strcasecmp(row.szPart, szPart) == 0) return row.szDevice;
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", kFn, __LINE__, szPart);
    return nullptr;
}

extern "C" int GetIdxByName(const char *szPart, const FIS_ENTRY *rgFis, int count) {
    static const char *const kFn = "GetIdxByName";
    if (szPart == nullptr || rgFis == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (updt_mtd::FisNameEquals(rgFis[i], szPart)) return i;
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", kFn, __LINE__, szPart);
    return -1;
}

extern "C" int UPDTInitPatchInfo(const FIS_ENTRY *rgFis, int count) {
    static const char *const kFn = "UPDTInitPatchInfo";
    if (rgFis == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", kFn, __LINE__);
        return -1;
    }
    const char *szDirDevice = SzUPDTGetDeviceByName("FIS Directory");
    mtd_info_user info;
    if (szDirDevice == nullptr || ZORVMTDGetDeviceInfo(szDirDevice, &info, sizeof(info)) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get device info", kFn, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        syslog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", kFn, __LINE__);
        return -1;
    }
    const uint32_t eb = gEraseBlockSize;
    uint64_t flashSize = FlashSpan(rgFis, count);
    if (flashSize == 0) return -1;
    syslog(LOG_ERR, "flashsize = 0x%08llX, eraseblock = 0x%08X", static_cast<unsigned long long>(flashSize), eb);
    if (gPartPatchCount <= 0) return 0;

    int64_t total = 0;
    for (int j = 0; j < updt_mtd::PatchRows(); ++j) {
        int64_t blocks = PlanRow(j, grgPartPatch[j], rgFis, count, eb);
        if (blocks < 0) return -1;
        total += blocks;
    }
    if (static_cast<uint64_t>(total) > flashSize / eb) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %lld)", kFn, __LINE__,
               static_cast<long long>(total));
        return -1;
    }
    return 0;
}

namespace {

// The row with the most spare blocks that may give one to `taker`: neither
// fixed nor the bootloader; the first of equals. -1 when there is none.
int ChooseDonor(const UPDT_PART_PATCH *rgPatch, int count, int taker) {
    int donor = -1;
    for (int k = 0; k < count; ++k) {
        if (k == taker || UPDTIsFixedPartition(rgPatch[k].szPart) || IsBootloaderRow(rgPatch[k], true)) continue;
        if (donor < 0 || rgPatch[k].iBalance > rgPatch[donor].iBalance) donor = k;
    }
    return donor;
}

// A partition's place in the flash as a plan leaves it, in flash_base terms.
struct Extent {
    std::string name;
    int64_t start, size;
    bool changed;  // grown, shrunk or moved by the plan
};

// False, after the logged refusal, when a partition that the plan changes
// would share a byte with any other one.
bool ExtentsApart(const char *szFn, const std::vector<Extent> &extents) {
    for (const Extent &a : extents) {
        if (!a.changed || a.size == 0) continue;
        for (const Extent &b : extents) {
            if (&a == &b || b.size == 0 || a.start >= b.start + b.size || b.start >= a.start + a.size) continue;
            syslog(LOG_ERR, "%s(%d): partition [%s] would overlap [%s]: start 0x%llX, size 0x%llX", szFn, __LINE__,
                   a.name.c_str(), b.name.c_str(), static_cast<long long>(a.start), static_cast<long long>(a.size));
            return false;
        }
    }
    return true;
}

// The rows' indices in the order of their flash addresses, rows of the same
// address in list order.
std::vector<int> FlashOrder(const UPDT_PART_PATCH *rgPatch, int count) {
    std::vector<int> order(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j) order[static_cast<size_t>(j)] = j;
    std::stable_sort(order.begin(), order.end(),
                     [rgPatch](int a, int b) { return rgPatch[a].ulStart < rgPatch[b].ulStart; });
    return order;
}

}  // namespace

extern "C" int ErrUPDTAdjustPartitionSize(UPDT_PART_PATCH *rgPatch, int count) {
    static const char *const kFn = "ErrUPDTAdjustPartitionSize";
    if (rgPatch == nullptr || count < 0) {
        syslog(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return -1;
    }
    const int64_t eb = gEraseBlockSize;
    // The span the rows cover now: moving blocks between them must not
    // take any partition out of it. Flash addresses are 32 bits: a damaged
    // directory whose entries reach past them must not let a partition's new
    // start wrap around to the bottom of the flash.
    uint64_t spanStart = UINT64_MAX, spanEnd = 0;
    for (int j = 0; j < count; ++j) {
        spanStart = std::min<uint64_t>(spanStart, rgPatch[j].ulStart);
        spanEnd = std::max<uint64_t>(spanEnd, uint64_t{rgPatch[j].ulStart} + rgPatch[j].ulSize);
    }
    spanEnd = std::min<uint64_t>(spanEnd, uint64_t{UINT32_MAX} + 1);

    for (int taker = 0; taker < count; ++taker) {
        UPDT_PART_PATCH &t = rgPatch[taker];
        // A fixed partition never moves or grows: blocks given to it would
        // be lost while its donor shrinks.
        if (t.iBalance < 0 && UPDTIsFixedPartition(t.szPart)) {
            syslog(LOG_ERR, "%s(%d): negative balance", kFn, __LINE__);
            return -1;
        }
        while (t.iBalance < 0) {
            int donor = ChooseDonor(rgPatch, count, taker);
            if (donor < 0 || rgPatch[donor].iBalance < 1) {
                syslog(LOG_ERR, "%s(%d): negative balance", kFn, __LINE__);
                return -1;
            }
            --rgPatch[donor].iBalance;
            --rgPatch[donor].iAdjust;
            ++t.iBalance;
            ++t.iAdjust;
        }
    }

    // The new places, all checked before any row changes. The blocks a
    // partition gains or gives shift the partitions above it in the flash,
    // whatever the order of the list.
    std::vector<Extent> places(static_cast<size_t>(count));
    int64_t shift = 0;
    for (int j : FlashOrder(rgPatch, count)) {
        const UPDT_PART_PATCH &r = rgPatch[j];
        Extent &p = places[static_cast<size_t>(j)];
        p = {r.szPart != nullptr ? r.szPart : "", r.ulStart, r.ulSize, false};
        if (UPDTIsFixedPartition(r.szPart) || (shift == 0 && r.iAdjust == 0)) continue;
        p.changed = true;
        p.start += shift * eb;
        p.size += int64_t{r.iAdjust} * eb;
        shift += r.iAdjust;
        if (p.start < static_cast<int64_t>(spanStart) || p.size < 0 ||
            p.start + p.size > static_cast<int64_t>(spanEnd)) {
            syslog(LOG_ERR, "%s(%d): partition [%s] would leave the flash: start 0x%llX, size 0x%llX", kFn,
                   __LINE__, r.szPart, static_cast<long long>(p.start), static_cast<long long>(p.size));
            return -1;
        }
    }
    if (!ExtentsApart(kFn, places)) return -1;
    for (int j = 0; j < count; ++j) {
        const Extent &p = places[static_cast<size_t>(j)];
        if (!p.changed) continue;
        rgPatch[j].fNeedUpdate = 1;
        rgPatch[j].ulStart = static_cast<uint32_t>(p.start);
        rgPatch[j].ulSize = static_cast<uint32_t>(p.size);
    }
    return 0;
}

bool updt_mtd::PartitionsApart(const char *szFn, const FIS_ENTRY *rgFis, int count) {
    std::vector<Extent> extents;
    for (int i = 0; i < count; ++i) extents.push_back({FisName(rgFis[i]), rgFis[i].flash_base, rgFis[i].size, false});
    for (int j = 0; j < PatchRows(); ++j) {
        const UPDT_PART_PATCH &row = grgPartPatch[j];
        int idx = row.szPart != nullptr ? GetIdxByName(row.szPart, rgFis, count) : -1;
        if (idx < 0) continue;
        Extent &e = extents[static_cast<size_t>(idx)];
        e.changed = e.start != row.ulStart || e.size != row.ulSize;
        e.start = row.ulStart;
        e.size = row.ulSize;
    }
    return ExtentsApart(szFn, extents);
}
