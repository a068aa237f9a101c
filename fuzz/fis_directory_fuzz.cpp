// The FIS directory reader on arbitrary device contents: a file of the
// harness's own given as the device path. Both calls (the count, then the
// fill with an exact, a short, a larger and an arbitrary buffer) are checked
// against the directory as the bytes describe it: 256-byte entries up to the
// first whose first byte is 0xFF, and a failure when the bytes end first.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zorv.h"

namespace {

std::string gDevice;

constexpr int kEntry = sizeof(FIS_ENTRY);

// The entry count, or -1 when no entry ends the directory.
int ModelCount(const std::string &bytes) {
    for (size_t off = 0; off + kEntry <= bytes.size(); off += kEntry)
        if (static_cast<unsigned char>(bytes[off]) == 0xFF) return static_cast<int>(off / kEntry);
    return -1;
}

void CheckFill(const std::string &bytes, int count, int cbBuf) {
    int capacity = cbBuf > 0 ? cbBuf / kEntry + 1 : 1;
    std::vector<FIS_ENTRY> buf(capacity);
    memset(buf.data(), 0xA5, capacity * sizeof(FIS_ENTRY));
    int used = -7;
    int got = ZORVMTDGetPartitionInfo(gDevice.c_str(), cbBuf > 0 ? buf.data() : nullptr, cbBuf, &used);
    if (cbBuf <= 0) {
        // (NULL, 0) is the count call; (buffer, <= 0) and (NULL, other) are refused.
        FUZZ_CHECK(got == (cbBuf == 0 ? count : -1));
        FUZZ_CHECK(used == (cbBuf == 0 && count >= 0 ? count * kEntry : -7));
        return;
    }
    int fit = cbBuf / kEntry;
    int copied = count < 0 ? 0 : count < fit ? count : fit;
    if (count >= 0 && count <= fit) {
        FUZZ_CHECK(got == count && used == count * kEntry);
    } else {
        FUZZ_CHECK(got == -1 && used == -7);
        // The entries read before the failure stay in the buffer.
        copied = count < 0 ? std::min<int>(fit, static_cast<int>(bytes.size() / kEntry)) : fit;
    }
    FUZZ_CHECK(memcmp(buf.data(), bytes.data(), copied * kEntry) == 0);
    // Nothing written past the entries read, and never past the buffer.
    const auto *rest = reinterpret_cast<const unsigned char *>(buf.data()) + copied * kEntry;
    for (size_t i = 0; i < capacity * sizeof(FIS_ENTRY) - copied * kEntry; ++i) FUZZ_CHECK(rest[i] == 0xA5);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::RequireSandbox();
    gDevice = fuzz::WorkDir("fis_directory") + "/mtd5";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int cbAny = in.ConsumeIntegralInRange<int>(-300, 40 * kEntry);
    int shortBy = in.ConsumeIntegralInRange<int>(1, kEntry);
    std::string bytes = in.ConsumeRemainingBytesAsString();
    fuzz::WriteBytes(gDevice, bytes);

    int count = ModelCount(bytes);
    int used = -7;
    int got = ZORVMTDGetPartitionInfo(gDevice.c_str(), nullptr, 0, &used);
    FUZZ_CHECK(got == count);
    FUZZ_CHECK(used == (count >= 0 ? count * kEntry : -7));
    if (count > 0) {
        CheckFill(bytes, count, count * kEntry);
        CheckFill(bytes, count, count * kEntry - shortBy);
        CheckFill(bytes, count, count * kEntry + shortBy);
    }
    CheckFill(bytes, count, cbAny);
    return 0;
}
