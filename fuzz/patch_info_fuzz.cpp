// UPDTInitPatchInfo on arbitrary FIS directories: the entries come from the
// input (names of the board's partitions or others, any flash bases, sizes
// and data lengths), the patch directory of the harness's own holds any set
// of the six images at any size (sparse, so sizes past 4 GiB cost nothing),
// and the FIS directory's device is the simulated flash's "/dev/mtd5".
// Every filled row is compared with the planning rules; the balancing that
// the write stage runs next is then checked to leave no row short of blocks,
// to move no fixed partition, to keep every row inside the flash and to let
// no moved or resized row overlap another.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "updater.h"

namespace {

std::string gPatch;
constexpr uint32_t kEraseSize = 0x10000;  // what MEMGETINFO of "/dev/mtd5" reports
int gRuns = 0;

const char *const kNames[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory",
                              "REDBOOT", "fis directory", "Boot", ""};

bool SameName(const FIS_ENTRY &e, const char *name) {
    std::string n(e.name, strnlen(e.name, sizeof(e.name)));
    return strcasecmp(n.c_str(), name) == 0 && n.size() == strlen(name);
}

uint32_t Number(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return in.ConsumeIntegral<uint32_t>();
        case 1: return in.ConsumeIntegralInRange<uint32_t>(0, 64) * kEraseSize;
        case 2: return 0xF8000000u + in.ConsumeIntegralInRange<uint32_t>(0, 128) * kEraseSize;
        default: return in.ConsumeIntegralInRange<uint32_t>(0, 0x1000000);
    }
}

int64_t Blocks(uint64_t bytes) { return static_cast<int64_t>((bytes + kEraseSize - 1) / kEraseSize); }

int32_t Balance(uint32_t size, int64_t blocks) {
    return static_cast<int32_t>(std::max<int64_t>(int64_t{size / kEraseSize} - blocks, INT32_MIN));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::RequireSandbox();
    gPatch = fuzz::WorkDir("patch_info") + "/patch";
    appliance::MakeDirs(gPatch);
    appliance::FlashLayout layout = appliance::FlashLayout::Appliance();
    layout.Part("FIS Directory")->eraseSize = kEraseSize;
    appliance::StartFlash(layout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::RestartCallsAfterTimer();
    // The simulator's journal of every operation would grow without end.
    if (++gRuns % 5000 == 0) appliance::ClearFlashJournal();
    FuzzedDataProvider in(data, size);

    std::vector<FIS_ENTRY> fis;
    if (in.ConsumeBool()) {
        // The board's six partitions in flash order, each some blocks long.
        uint32_t at = 0xF8000000u;
        for (int j = 0; j < 6; ++j) {
            FIS_ENTRY e;
            memset(&e, 0, sizeof(e));
            memcpy(e.name, rgMtdPartPatch[j].szPart, strlen(rgMtdPartPatch[j].szPart));
            e.flash_base = at;
            e.size = in.ConsumeIntegralInRange<uint32_t>(1, 40) * kEraseSize;
            e.data_length = in.ConsumeIntegralInRange<uint32_t>(0, e.size);
            at += e.size;
            fis.push_back(e);
        }
    } else {
        fis.resize(in.ConsumeIntegralInRange<int>(1, 10));
        for (auto &e : fis) {
            memset(&e, 0, sizeof(e));
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
                std::string raw = in.ConsumeBytesAsString(16);
                memcpy(e.name, raw.data(), raw.size());
            } else {
                const char *n = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
                memcpy(e.name, n, strlen(n));
            }
            e.flash_base = Number(in);
            e.size = Number(in);
            e.data_length = Number(in);
        }
    }
    // The images: each row's file present or not, at a size of its own.
    appliance::RemoveAll(gPatch);
    appliance::MakeDirs(gPatch);
    uint64_t imageSize[6] = {};
    bool present[6] = {};
    bool bootloaderErased = false;  // what the simulated "/dev/mtd0" holds
    for (int j = 0; j < 6; ++j) {
        present[j] = in.ConsumeBool();
        if (!present[j]) continue;
        std::string path = gPatch + "/" + rgMtdPartPatch[j].szFile;
        if (j == 0) {
            // The bootloader is copied and compared: real bytes, kept small.
            std::string bytes = in.ConsumeRandomLengthString(512);
            if (in.ConsumeBool()) bytes.assign(bytes.size(), '\xff');
            fuzz::WriteBytes(path, bytes);
            imageSize[j] = bytes.size();
            bootloaderErased = bytes.find_first_not_of('\xff') == std::string::npos;
        } else {
            // Any size, or one at an erase block's edge.
            if (in.ConsumeBool()) {
                imageSize[j] = in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 33);
            } else {
                imageSize[j] = in.ConsumeIntegralInRange<uint64_t>(1, 16) * kEraseSize;
                imageSize[j] += in.ConsumeIntegralInRange<int>(-1, 1);
            }
            fuzz::WriteBytes(path, "");
            FUZZ_CHECK(truncate(path.c_str(), static_cast<off_t>(imageSize[j])) == 0);
        }
    }
    int rows = in.ConsumeIntegralInRange<int>(0, 6);

    memset(grgPartPatch, 0, sizeof(grgPartPatch));
    memcpy(grgPartPatch, rgMtdPartPatch, sizeof(rgMtdPartPatch));
    gPartPatchCount = rows;
    memcpy(grgPartDevice, rgMtdPartDevice, sizeof(rgMtdPartDevice));
    FUZZ_CHECK(chdir(gPatch.c_str()) == 0);
    int got = UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size()));
    FUZZ_CHECK(chdir("/") == 0);
    FUZZ_CHECK(!appliance::Exists("/tmp/imgbuff.tmp"));
    FUZZ_CHECK(gEraseBlockSize == kEraseSize);

    // The planning rules.
    uint32_t dirStart = 0, dirSize = 0, bootStart = 0;
    for (const auto &e : fis) {
        if (SameName(e, "FIS Directory")) dirStart = e.flash_base, dirSize = e.size;
        if (SameName(e, "RedBoot")) bootStart = e.flash_base;
    }
    if (dirSize == 0 || dirStart <= bootStart) {
        FUZZ_CHECK(got == -1);
        return 0;
    }
    uint64_t flash = uint64_t{dirStart} + dirSize - bootStart;
    int64_t total = 0;
    for (int j = 0; j < rows; ++j) {
        const UPDT_PART_PATCH &row = grgPartPatch[j];
        int idx = -1;
        for (size_t i = 0; i < fis.size() && idx < 0; ++i)
            if (SameName(fis[i], row.szPart)) idx = static_cast<int>(i);
        if (idx < 0) {
            FUZZ_CHECK(got == -1);
            return 0;
        }
        const FIS_ENTRY &e = fis[idx];
        FUZZ_CHECK(row.ulStart == e.flash_base && row.ulSize == e.size && row.iAdjust == 0);
        FUZZ_CHECK(row.fMandatory == 1 && row.szPart == rgMtdPartPatch[j].szPart);
        // The erased bootloader partition matches an image of erased bytes.
        if (present[j]) FUZZ_CHECK(row.fNeedUpdate == (j == 0 && bootloaderErased ? 0 : 1));
        if (!present[j]) FUZZ_CHECK(row.fNeedUpdate == 0);
        if (row.fNeedUpdate) {
            int64_t b = Blocks(imageSize[j]);
            FUZZ_CHECK(row.ulDataLen == static_cast<uint32_t>(imageSize[j]) && row.iBalance == Balance(e.size, b));
            total += b;
        } else {
            FUZZ_CHECK(row.ulDataLen == e.data_length &&
                       row.iBalance == Balance(e.size, Blocks(e.data_length)));
        }
    }
    FUZZ_CHECK(got == (static_cast<uint64_t>(total) > flash / kEraseSize ? -1 : 0));
    if (got != 0 || rows == 0) return 0;

    // The balancing of the write stage on the planned rows.
    UPDT_PART_PATCH before[6];
    memcpy(before, grgPartPatch, sizeof(before));
    uint64_t spanStart = UINT64_MAX, spanEnd = 0;
    for (int j = 0; j < rows; ++j) {
        spanStart = std::min<uint64_t>(spanStart, before[j].ulStart);
        spanEnd = std::max<uint64_t>(spanEnd, uint64_t{before[j].ulStart} + before[j].ulSize);
    }
    if (ErrUPDTAdjustPartitionSize(grgPartPatch, rows) != 0) return 0;
    int64_t adjust = 0;
    for (int j = 0; j < rows; ++j) {
        const UPDT_PART_PATCH &row = grgPartPatch[j];
        FUZZ_CHECK(row.iBalance >= 0);
        adjust += row.iAdjust;
        if (UPDTIsFixedPartition(row.szPart)) {
            FUZZ_CHECK(row.ulStart == before[j].ulStart && row.ulSize == before[j].ulSize);
        } else if (row.ulStart != before[j].ulStart || row.ulSize != before[j].ulSize) {
            // A row that moves stays inside the 32-bit flash addresses.
            FUZZ_CHECK(row.fNeedUpdate == 1 && uint64_t{row.ulStart} + row.ulSize <= (1ull << 32));
        }
        if (strcasecmp(row.szFile, "RedBoot.msys") == 0) FUZZ_CHECK(row.iAdjust >= 0);
        FUZZ_CHECK(row.ulStart >= spanStart && uint64_t{row.ulStart} + row.ulSize <= spanEnd);
        // A row that moved or changed size shares no byte with any other.
        if (row.ulStart == before[j].ulStart && row.ulSize == before[j].ulSize) continue;
        for (int k = 0; k < rows; ++k) {
            const UPDT_PART_PATCH &other = grgPartPatch[k];
            if (k == j || row.ulSize == 0 || other.ulSize == 0) continue;
            FUZZ_CHECK(uint64_t{row.ulStart} + row.ulSize <= other.ulStart ||
                       uint64_t{other.ulStart} + other.ulSize <= row.ulStart);
        }
    }
    FUZZ_CHECK(adjust == 0);
    return 0;
}
