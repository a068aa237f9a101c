/*
 * Builds a sample appliance and a sample update for tests. MakeSampleAppliance writes the
 * installed version files, the system disk, an eMMC boot partition when asked, the volume and the
 * simulated flash with the old kernel and ramdisk. MakeSamplePatch fills the patch directory with
 * new images, the xz system tarball, packages, two xz archives, VERSION and checksum.zorv, and
 * returns what it wrote so tests can compare. Contents come from seeded mt19937, so one seed gives
 * the same bytes in both steps: OldZImage (seed 11) is on the flash, in the boot partition and in
 * oldZImage. With emmcBoot set, MakeSamplePatch reads the boot partition that MakeSampleAppliance
 * made; any failure aborts.
 */
#include "sample_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "zorv.h"

namespace fs = std::filesystem;

namespace appliance {

namespace {

// Scratch area; its subdirectories and files are removed once their checksums or archives are
// made.
constexpr const char *kScratch = "/tmp/.sample-update";
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

[[noreturn]] void Fatal(const std::string &what) {
    fprintf(stderr, "sample update: %s\n", what.c_str());
    abort();
}

// This machine's program, also when a case has put a stand-in in its place.
std::string RealProgram(const std::string &path) {
    // Takes the copy under /usr/libexec/ovx-sandbox that has the same file name, and otherwise the
    // path as given.
    std::string kept = "/usr/libexec/ovx-sandbox/" + fs::path(path).filename().string();
    return Exists(kept) ? kept : path;
}

// A nonzero status aborts with the program's stderr; otherwise the result is its stdout.
std::string RunOrDie(const std::vector<std::string> &argv, const std::string &cwd = "") {
    RunOptions opt;
    opt.cwd = cwd;
    RunResult r = RunProgram(argv, opt);
    if (r.status != 0) Fatal(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
    return r.out;
}

// Quotes for sh: each single quote becomes '\'' , so a'b is written as 'a'\''b'.
std::string Quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Bytes that look like a compiled image: no pattern xz could shrink.
std::string Image(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(bytes, '\0');
    // Each byte is the low 8 bits of one 32-bit draw, so the bytes depend only on the seed and the
    // size.
    for (auto &c : out) c = static_cast<char>(rng());
    return out;
}

// Text of a file system's worth of names, which compresses the way a system
// tarball does.
void WriteCompressible(const std::string &path, uint64_t bytes) {
    static const char *const kWords[] = {"usr", "lib", "bin", "etc", "share", "libc.so.6", "busybox", "init",
                                         "network", "volume", "samba", "nginx", "python3", "locale", "zoneinfo",
                                         "firmware", "modules", "ovx", "update", "config", "0x7f3a", "4096"};
    // A fixed seed, so the same size always gives the same text and hence the same tarball
    // checksum.
    std::mt19937 rng(1205);
    FILE *fp = fopen(path.c_str(), "we");
    if (fp == nullptr) Fatal("create " + path);
    std::string chunk;
    // Each chunk grows until it holds at least 1 MiB, and the last chunk is cut to what is left,
    // so exactly `bytes` bytes are written.
    for (uint64_t left = bytes; left > 0;) {
        chunk.clear();
        while (chunk.size() < kMiB) {
            chunk += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
            chunk += rng() % 7 == 0 ? '\n' : (rng() % 3 == 0 ? '/' : ' ');
        }
        size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
        if (fwrite(chunk.data(), 1, n, fp) != n) Fatal("write " + path);
        left -= n;
    }
    if (fclose(fp) != 0) Fatal("close " + path);
}

// "/dev/sda": partition 1 the ext4 system partition with room for the
// unpacked system, 2 swap, 3 the rest.
void MakeSystemDisk(uint64_t extractKB) {
    // Sizes are in 512-byte sectors: the extract size plus 10240 and 16384 KiB, doubled. For
    // extractKB 1024 this is 2 × 27648 = 55296 sectors. The layout starts with 2048 sectors of
    // lead-in, then sda1, 2048 sectors of swap, and 2048 sectors for sda3.
    uint64_t sda1 = 2 * (extractKB + 10240 + 16384);
    uint64_t sda3 = 2048 + sda1 + 2048;
    MakeDisk("/dev/sda", sda3 + 2048, {{2048, sda1, "83"}, {2048 + sda1, 2048, "82"}, {sda3, 2048, "83"}});
    // Copies the installed VERSION and zorvinfo.conf, so these must already be written.
    FormatExt4("/dev/sda1", {{"/etc.defaults/VERSION", ReadFile("/etc.defaults/VERSION")},
                             {"/etc.defaults/zorvinfo.conf", ReadFile("/etc.defaults/zorvinfo.conf")}});
}

// Rounds up: 1025 bytes are 2 KiB.
uint64_t KiBOf(uint64_t bytes) { return (bytes + kKiB - 1) / kKiB; }

}  // namespace

std::string CksumOf(const std::string &path) {
    // Keeps the text before the second space, the first two fields of cksum's output, and drops
    // the name.
    std::string out = RunOrDie({"/usr/bin/cksum", "-o", "3", path});
    size_t first = out.find(' '), second = out.find(' ', first + 1);
    if (second == std::string::npos) Fatal("cksum printed [" + out + "]");
    return out.substr(0, second);
}

std::string ChecksumLine(const std::string &dir, const std::string &name) {
    // Runs in dir with the bare name, so the line names the file and not its path. The two numbers
    // appended are the sample's offset plus its size, and its sum.
    std::string out = RunOrDie({"/usr/bin/cksum", "-o", "3", name}, dir);
    if (out.empty() || out.back() != '\n') Fatal("cksum printed [" + out + "]");
    out.pop_back();
    int offset = -1, sum = 0, size = 0;
    if (ChecksumSampleGet((dir + "/" + name).c_str(), &offset, &sum, &size) != 0) Fatal("sample of " + name);
    return out + " " + std::to_string(size + offset) + " " + std::to_string(sum) + "\n";
}

// Overwrites checksum.zorv, one line per name in the order given.
void WriteChecksumFile(const std::string &dir, const std::vector<std::string> &names) {
    std::string text;
    for (const auto &name : names) text += ChecksumLine(dir, name);
    WriteFile(dir + "/checksum.zorv", text);
}

void WriteXz(const std::string &path, const std::string &content) {
    MakeDirs(kScratch);
    std::string plain = std::string(kScratch) + "/plain";
    WriteFile(plain, content);
    // The redirection needs sh; the output path is quoted, and the input lies at a fixed scratch
    // path.
    RunOrDie({"/bin/sh", "-c", RealProgram("/usr/bin/xz") + " -z -c -0 " + plain + " > " + Quoted(path)});
    unlink(plain.c_str());
}

std::string WriteSystemTarball(const std::string &path, uint64_t tarBytes) {
    // The smallest tar has a header, one data block and two end blocks: 4 × 512 = 2048 bytes.
    if (tarBytes % 512 != 0 || tarBytes < 2048) Fatal("a tar is made of 512-byte blocks, header and end included");
    std::string stage = std::string(kScratch) + "/tar";
    MakeDirs(stage);
    // One member: its header block, its data, and the two end blocks.
    WriteCompressible(stage + "/hda1.img", tarBytes - 1536);
    std::string tar = std::string(kScratch) + "/hda1.tar";
    // A 512-byte record keeps tar from padding to its larger default record, which the size check
    // below would reject.
    RunOrDie({"/bin/tar", "--record-size=512", "-C", stage, "-cf", tar, "hda1.img"});
    struct stat st;
    if (stat(tar.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != tarBytes) Fatal("tar size");
    // The checksum is of the uncompressed tar, which is what the .tgz unpacks to.
    std::string cksum = CksumOf(tar);
    RunOrDie({"/bin/sh", "-c", RealProgram("/usr/bin/xz") + " -z -c -1 -T0 " + tar + " > " + Quoted(path)});
    RemoveAll(stage);
    unlink(tar.c_str());
    return cksum;
}

namespace {

std::string OldZImage() { return Image(1 * kMiB, 11); }
std::string OldRdBin() { return Image(2 * kMiB, 12); }

constexpr const char *kBootDevice = "/dev/sda4";
constexpr const char *kBootCheck = "/tmp/.sample-update-boot";

// The eMMC boot partition's files before the run: the kernel and ramdisk of
// the flash, and what an earlier update left beside them.
BootFiles OldBootFiles() {
    // zImage and rd.gz use the flash's seeds 11 and 12; rd.bin and vendor are left from an earlier
    // update.
    BootFiles files = {{"zImage", OldZImage()},
                       {"rd.gz", OldRdBin()},
                       {"rd.bin", Image(2 * kMiB + 64 * kKiB, 13)},
                       {"vendor", Image(40 * kKiB, 14)}};
    std::string dir = std::string(kScratch) + "/boot";
    for (const auto &[name, content] : files) WriteFile(dir + "/" + name, content);
    // The files go to scratch only so their checksum lines can be computed; rd.bin has no line.
    files["checksum.zorv"] = ChecksumLine(dir, "zImage") + ChecksumLine(dir, "rd.gz") + ChecksumLine(dir, "vendor");
    RemoveAll(dir);
    return files;
}

void MakeBootPartition(const BootFiles &files) {
    std::vector<std::pair<std::string, std::string>> content;
    for (const auto &[name, bytes] : files) content.emplace_back("/" + name, bytes);
    MakeBlockDevice(kBootDevice, 32 * kMiB);
    FormatExt4(kBootDevice, content);
}

}  // namespace

BootFiles ReadBootPartition() {
    // Mounted read-only; only regular files are read, keyed by file name, and subdirectories are
    // skipped.
    MountDevice(kBootDevice, kBootCheck, "ext4", "ro");
    BootFiles files;
    for (const auto &e : fs::directory_iterator(kBootCheck))
        if (e.is_regular_file()) files[e.path().filename()] = ReadFile(e.path());
    Unmount(kBootCheck);
    return files;
}

void MakeSampleAppliance(const SampleOptions &options) {
    WriteKeyValues("/etc.defaults/VERSION", {{"majorversion", "\"6\""},
                                             {"minorversion", "\"2\""},
                                             {"productversion", "\"6.2\""},
                                             {"buildphase", "\"0\""},
                                             {"buildnumber", "\"" + std::to_string(options.installedBuild) + "\""}});
    WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"unique", "\"" + options.unique + "\""},
                                                   {"os_name", "\"OVX\""},
                                                   {"supportraid", "\"no\""},
                                                   {"support_dual_head", "\"no\""},
                                                   {"support_emmc_boot", options.emmcBoot ? "\"yes\"" : "\"no\""}});
    // The system partition is sized from the tarball's unpacked size in KiB.
    MakeSystemDisk(KiBOf(options.tarBytes));
    if (options.emmcBoot) MakeBootPartition(OldBootFiles());
    MountVolume(options.volume, options.volumeBytes);
    FlashLayout layout = options.flash;
    // Part returns nullptr for an absent name, so options.flash must have "RedBoot", "zImage" and
    // "rd.gz". The 192 KiB image fits the 256 KiB RedBoot partition of the default layout.
    layout.Part("RedBoot")->image = Image(192 * kKiB, 1);
    layout.Part("zImage")->image = OldZImage();
    layout.Part("rd.gz")->image = OldRdBin();
    StartFlash(layout);
}

SampleUpdate MakeSamplePatch(const SampleOptions &options) {
    SampleUpdate s;
    s.options = options;
    s.oldZImage = OldZImage();
    s.oldRdBin = OldRdBin();
    s.newZImage = Image(options.zImageBytes, 21);
    s.newRdBin = Image(options.rdBinBytes, 22);
    const std::string &dir = options.patchDir;
    MakeDirs(dir);
    if (options.withZImage) WriteFile(dir + "/zImage", s.newZImage);
    WriteFile(dir + "/rd.bin", s.newRdBin);
    s.tarCksum = WriteSystemTarball(dir + "/hda1.tgz", options.tarBytes);
    s.tgz = ReadFile(dir + "/hda1.tgz");
    s.packages = {"sample-package-1.spk", "sample-package-2.spk", "INFO"};
    uint64_t packageBytes = 0;
    for (size_t i = 0; i < s.packages.size(); ++i) {
        // Packages of 96, 128 and 160 KiB (seeds 30 to 32) add up to 384 KiB, the
        // packageextractsize written below.
        std::string content = Image((96 + 32 * i) * kKiB, 30 + static_cast<unsigned>(i));
        packageBytes += content.size();
        WriteFile(dir + "/packages/" + s.packages[i], content);
    }
    // 200 and 300 KiB match the indexdb and zorvhdpack extract sizes in VERSION.
    WriteXz(dir + "/indexdb.txz", Image(200 * kKiB, 40));
    WriteXz(dir + "/zorvhdpack_img.txz", Image(300 * kKiB, 41));
    WriteKeyValues(dir + "/VERSION", {{"majorversion", "\"6\""},
                                      {"minorversion", "\"2\""},
                                      {"productversion", "\"6.2\""},
                                      {"buildphase", "\"0\""},
                                      {"buildnumber", "\"" + std::to_string(options.patchBuild) + "\""},
                                      {"unique", "\"" + options.unique + "\""},
                                      {"extractsize", "\"" + std::to_string(KiBOf(options.tarBytes)) + "\""},
                                      {"packageextractsize", "\"" + std::to_string(KiBOf(packageBytes)) + "\""},
                                      {"indexdbextractsize", "\"200\""},
                                      {"zorvhdpackimgextractsize", "\"300\""}});
    s.patchFiles = {"VERSION", "rd.bin"};
    // zImage goes between the two: VERSION, zImage, rd.bin.
    if (options.withZImage) s.patchFiles.insert(s.patchFiles.begin() + 1, "zImage");
    if (options.emmcBoot) {
        s.oldBootFiles = ReadBootPartition();
        s.newVendor = Image(48 * kKiB, 23);  // fits the flash partition "vendor" too
        if (options.withVendor) {
            WriteFile(dir + "/vendor", s.newVendor);
            s.patchFiles.push_back("vendor");
        }
    }
    if (options.copyUpdater) {
        fs::copy_file(UpdaterPath(), dir + "/updater", fs::copy_options::overwrite_existing);
        s.patchFiles.push_back("updater");
    }
    // Packages are not listed, and vendor and updater are listed only when they were added.
    std::vector<std::string> listed = s.patchFiles;
    listed.insert(listed.end(), {"hda1.tgz", "indexdb.txz", "zorvhdpack_img.txz"});
    WriteChecksumFile(dir, listed);
    // Appends a line for rd.gz computed from the old ramdisk's bytes (seed 12), although the patch
    // directory holds no rd.gz.
    if (options.emmcBoot) {
        std::string boot = std::string(kScratch) + "/boot";
        WriteFile(boot + "/rd.gz", OldRdBin());
        WriteFile(dir + "/checksum.zorv", ReadFile(dir + "/checksum.zorv") + ChecksumLine(boot, "rd.gz"));
        RemoveAll(boot);
    }
    return s;
}

SampleUpdate MakeSampleUpdate(const SampleOptions &options) {
    MakeSampleAppliance(options);
    return MakeSamplePatch(options);
}

}  // namespace appliance
