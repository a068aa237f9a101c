// Fixtures of the flash stage's tests: the installed system, a patch
// directory with boot images and its "checksum.zorv", and the eMMC boot
// partition "/dev/sda4" (a loop device over an ext4 image).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "appliance_support.h"
#include "sample_update.h"
#include "updater.h"

namespace bootfix {

using Files = std::vector<std::pair<std::string, std::string>>;

constexpr const char *kPatchDir = "/volume1/upd@te";
constexpr const char *kUnique = "ovx_alpine_ds416";

// What the boot partition holds before the update.
inline Files OldBootFiles() {
    return {{"/zImage", "old kernel " + std::string(3000, 'k')},
            {"/rd.gz", "old ramdisk " + std::string(5000, 'r')},
            {"/vendor", "old vendor data"},
            {"/checksum.zorv", "0 0 old-list 0 0\n"}};
}

// The images the patch brings, by their names in the patch directory.
inline Files NewImages() {
    return {{"zImage", "new kernel " + std::string(7000, 'K')},
            {"rd.bin", "new ramdisk " + std::string(9000, 'R')},
            {"vendor", "new vendor data, longer"}};
}

inline std::string Content(const Files &files, const std::string &name) {
    for (const auto &[n, c] : files)
        if (n == name) return c;
    return "";
}

// The installed system of the appliance; eMMC boards set "support_emmc_boot".
inline void WriteInstalledSystem(bool emmc) {
    appliance::WriteKeyValues("/etc.defaults/VERSION", {{"majorversion", "6"},
                                                        {"minorversion", "0"},
                                                        {"buildphase", "3"},
                                                        {"productversion", "6.0"},
                                                        {"buildnumber", "42"}});
    appliance::WriteKeyValues("/etc.defaults/zorvinfo.conf",
                              {{"unique", kUnique}, {"support_emmc_boot", emmc ? "yes" : "no"}});
}

inline void WritePatchVersion(const std::string &dir = kPatchDir) {
    appliance::WriteKeyValues(dir + "/VERSION", {{"unique", kUnique},
                                                 {"majorversion", "6"},
                                                 {"minorversion", "1"},
                                                 {"buildphase", "2"},
                                                 {"productversion", "6.1"},
                                                 {"buildnumber", "7321"},
                                                 {"extractsize", "300"},
                                                 {"packageextractsize", "50"},
                                                 {"indexdbextractsize", "7"},
                                                 {"zorvhdpackimgextractsize", "9"}});
}

// The patch's checksum file for the images of NewImages() in kPatchDir:
// lines for the boot partition's names, the patch's own files, and lines a
// text search for a name would also find. The ramdisk is checked under its
// partition name, where the install leaves the old file (the new one lands
// as "rd.bin").
inline std::string PatchChecksum() {
    appliance::WriteFile("/tmp/old-rd/rd.gz", Content(OldBootFiles(), "/rd.gz"));
    using appliance::ChecksumLine;
    return ChecksumLine(kPatchDir, "VERSION") + ChecksumLine(kPatchDir, "zImage") + "1 2 zImage.old 3 4\n" +
           ChecksumLine(kPatchDir, "rd.bin") + "1 2 rdXgz 3 4\n" + ChecksumLine("/tmp/old-rd", "rd.gz") +
           "1 2 rd.gz.sig 3 4\n" + "#Zorvcksum 1 2 3\n" + ChecksumLine(kPatchDir, "vendor");
}

// The eMMC boot partition "/dev/sda4" holding `files`.
inline void MakeBootPartition(const Files &files = OldBootFiles()) {
    appliance::MakeBlockDevice("/dev/sda4", 16ull << 20);
    appliance::FormatExt4("/dev/sda4", files);
}

}  // namespace bootfix
