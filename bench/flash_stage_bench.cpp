// Helper of bench/flash_stage.sh: one MTD flash stage of the sample patch
// (plan, backup, write) on the simulated flash, with its images DIVISOR
// times smaller, and what the flash journal shows of it: per partition the
// bytes read before the write (the bootloader comparison, the backup and its
// read-back) and the bytes the write step wrote, read back and erased; and
// the peak resident memory of the stage during the write.
//
//   flash_stage_bench DIVISOR     (inside the appliance sandbox)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "flash_sample.h"

using namespace appliance;
using namespace flash_test;

int main(int argc, char **argv) {
    size_t divisor = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1;
    if (divisor == 0) return 2;
    MountVolume("/volume1", 256ull << 20);
    auto patch = SamplePatch(divisor);
    for (const auto &[name, content] : patch) WriteFile(std::string(kPatchDir) + "/" + name, content);
    FlashLayout layout = OldAppliance();
    StartFlash(layout);
    ClearFlashJournal();
    RunResult r = RunProgram({std::string(OVX_BINARY_DIR) + "/tests/updater/flash_stage_probe", kPatchDir});
    if (r.status != 0) {
        fprintf(stderr, "the flash stage failed: %s%s\n", r.out.c_str(), r.err.c_str());
        return 1;
    }
    long peak = strtol(r.out.c_str() + r.out.find("peak_kib=") + 9, nullptr, 10);

    struct Figures {
        uint64_t backupRead = 0, written = 0, readBack = 0, erased = 0;
    };
    std::map<std::string, Figures> byDevice;
    bool writing = false;  // the write step begins with the first partition move
    for (const auto &op : FlashJournal()) {
        if (op.op == "resize") writing = true;
        Figures &f = byDevice[op.device];
        uint64_t done = op.result > 0 ? static_cast<uint64_t>(op.result) : 0;
        if (op.op == "read") (writing ? f.readBack : f.backupRead) += done;
        if (op.op == "write" && writing) f.written += done;
        if (op.op == "erase" && op.result == 0) f.erased += op.length;
    }
    const std::map<std::string, std::string> files = {
        {"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}};
    printf("images 1/%zu of the sample patch; peak resident memory during the write: %ld KiB\n", divisor, peak);
    printf("%-15s %10s %10s | %12s | %10s %10s %10s\n", "partition", "image", "partition", "read before", "written",
           "read back", "erased");
    for (const auto &p : layout.parts) {
        const Figures &f = byDevice[p.device];
        auto file = files.find(p.name);
        size_t image = file == files.end() ? 0 : patch[file->second].size();
        printf("%-15s %10zu %10u | %12llu | %10llu %10llu %10llu\n", p.name.c_str(), image, p.size,
               static_cast<unsigned long long>(f.backupRead), static_cast<unsigned long long>(f.written),
               static_cast<unsigned long long>(f.readBack), static_cast<unsigned long long>(f.erased));
    }
    printf("peak_kib=%ld\n", peak);
    return 0;
}
