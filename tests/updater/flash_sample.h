// The sample appliance and patch of the MTD flash stage: the boards' six
// partitions holding an old system, and a patch with a new bootloader,
// kernel and ramdisk. Shared by the tests and the benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "appliance_support.h"

namespace flash_test {

constexpr const char *kPatchDir = "/volume1/upd@te";

// Deterministic bytes that differ from seed to seed.
inline std::string Bytes(uint32_t seed, size_t n) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// What the old system holds in the six partitions.
inline appliance::FlashLayout OldAppliance() {
    appliance::FlashLayout l = appliance::FlashLayout::Appliance();
    l.Part("RedBoot")->image = Bytes(1, 150 * 1024);
    l.Part("zImage")->image = Bytes(2, 2 * 1024 * 1024);
    l.Part("rd.gz")->image = Bytes(3, 3 * 1024 * 1024);
    l.Part("vendor")->image = Bytes(4, 4096);
    l.Part("RedBoot Config")->image = Bytes(5, 4096);
    return l;
}

// The sample patch, its images `divisor` times smaller: a new bootloader,
// kernel and ramdisk that fit their partitions.
inline std::map<std::string, std::string> SamplePatch(size_t divisor = 1) {
    return {{"RedBoot.msys", Bytes(11, 160 * 1024 / divisor)},
            {"zImage", Bytes(12, 2560 * 1024 / divisor)},
            {"rd.bin", Bytes(13, 4 * 1024 * 1024 / divisor)}};
}

// Erase blocks (of 64 KiB) by which the resize patch's kernel outgrows its
// partition of the old appliance; the ramdisk gives them and moves up.
constexpr uint32_t kResizeBlocks = 4;

// A patch that needs a resize: a new bootloader, a kernel 1000 bytes short
// of kResizeBlocks more than its partition, and a smaller ramdisk.
inline std::map<std::string, std::string> ResizePatch() {
    return {{"RedBoot.msys", Bytes(11, 160 * 1024)},
            {"zImage", Bytes(12, 0x300000 + kResizeBlocks * 0x10000 - 1000)},
            {"rd.bin", Bytes(13, 3 * 1024 * 1024)}};
}

}  // namespace flash_test
