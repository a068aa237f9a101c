// A sample appliance and a sample update for it, shared by the tests, the
// demo and the benchmark: the installed system of an MTD board and a patch
// that updates it, whose "checksum.zorv" is made with the appliance's cksum
// and the platform's sampler, as the maker's tools make it.
//
// Everything here works inside the appliance sandbox only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appliance_support.h"

namespace appliance {

// One "checksum.zorv" line for the file `name` in `dir`: the output line of
// "/usr/bin/cksum -o 3 <name>" run in `dir`, the size plus a pseudo-random
// sample offset, and the sum of the four sample bytes; with its line feed.
std::string ChecksumLine(const std::string &dir, const std::string &name);
// "<dir>/checksum.zorv" with one line per name, in this order.
void WriteChecksumFile(const std::string &dir, const std::vector<std::string> &names);

// `content` compressed by this machine's xz into `path`.
void WriteXz(const std::string &path, const std::string &content);
// A system tarball "hda1.tgz" at `path`: an xz-compressed tar that
// decompresses to exactly `tarBytes` bytes (a multiple of 512, at least
// 2048) of compressible data. Returns the tar's "cksum -o 3" CRC and size
// ("CRC SIZE"), to compare with what a run staged.
std::string WriteSystemTarball(const std::string &path, uint64_t tarBytes);
// "CRC SIZE" of a file as "/usr/bin/cksum -o 3" prints them.
std::string CksumOf(const std::string &path);

struct SampleOptions {
    std::string volume = "/volume1";
    uint64_t volumeBytes = 512ull << 20;
    std::string patchDir = "/volume1/upd@te";
    uint64_t tarBytes = 4ull << 20;  // what "hda1.tgz" decompresses to
    bool copyUpdater = false;        // the updater program into the patch directory
    int installedBuild = 7300;
    int patchBuild = 7321;
    std::string unique = "ovx_armada_ds214";
    bool emmcBoot = false;  // an eMMC boot board: boot files on "/dev/sda4" besides the flash
    // The boot flash; the old bootloader, kernel and ramdisk go into the
    // partitions named "RedBoot", "zImage" and "rd.gz", wherever they lie.
    FlashLayout flash = FlashLayout::Appliance();
    uint64_t zImageBytes = (1ull << 20) + (320ull << 10);  // the patch's new kernel
    uint64_t rdBinBytes = (2ull << 20) + (512ull << 10);   // and ramdisk
    // The patch brings no "zImage" (whatever the board) or no "vendor"
    // (eMMC boards): their flash rows and boot files are not to be written.
    bool withZImage = true;
    bool withVendor = true;
};

// The files of the eMMC boot partition by name.
using BootFiles = std::map<std::string, std::string>;

// What the sample holds, to check what a run left.
struct SampleUpdate {
    SampleOptions options;
    std::string oldZImage, oldRdBin;      // on the flash before the run
    std::string newZImage, newRdBin;      // in the patch
    std::string tarCksum;                 // "CRC SIZE" of the decompressed tarball
    std::string tgz;                      // the bytes of "hda1.tgz"
    std::vector<std::string> patchFiles;  // the regular files of the migration copy
    std::vector<std::string> packages;    // the files in "packages"
    // eMMC boot boards: the boot partition when the patch was made
    // ("zImage", "rd.gz", an "rd.bin" of an earlier update, "vendor" and the
    // "checksum.zorv" that lists the first, second and fourth), and the
    // patch's "vendor".
    BootFiles oldBootFiles;
    std::string newVendor;
};

// The installed MTD appliance: "/etc.defaults" of the running system, the
// system disk "/dev/sda" whose ext4 partition "/dev/sda1" holds the system
// and has room for a tarball of tarBytes, the data volume (a real mount of
// volumeBytes), and the simulated boot flash laid out as `flash` with the old
// images (started); with emmcBoot also "/dev/sda4", an ext4 boot partition
// holding the old boot files. Once per sandbox.
void MakeSampleAppliance(const SampleOptions &options = {});
// The patch in patchDir: "VERSION" with a newer build and the extract sizes,
// new "zImage" and "rd.bin" of their sizes, "hda1.tgz" of tarBytes, "packages",
// "indexdb.txz", "zorvhdpack_img.txz" and "checksum.zorv" with a line for
// every regular file. With emmcBoot also a new "vendor", and a line for the
// boot partition's "rd.gz", which the install leaves as it is (the new
// ramdisk lands beside it as "rd.bin").
SampleUpdate MakeSamplePatch(const SampleOptions &options = {});
// Both.
SampleUpdate MakeSampleUpdate(const SampleOptions &options = {});

// The files of the eMMC boot partition "/dev/sda4", read through a mount of
// their own.
BootFiles ReadBootPartition();

}  // namespace appliance
