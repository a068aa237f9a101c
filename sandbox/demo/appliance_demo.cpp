// The main job: a complete update of a simulated MTD appliance by the
// updater, with the progress bar an appliance's user interface would show,
// and then what a user wants to know about the run.
// Runs inside the appliance sandbox (scripts/demo starts it there).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sample_update.h"
#include "zorv.h"

namespace fs = std::filesystem;
using namespace appliance;

namespace {

// One mebibyte, 1048576 bytes. Size switches to its MiB form from this value on.
constexpr uint64_t kMiB = 1ull << 20;

// Exit statuses of the updater, with the words the summary prints for each. A status not listed
// here, such as 4, is shown as "unknown".
const std::map<int, const char *> kExitMeaning = {
    {0, "the update has been completed"},
    {1, "the current directory could not be opened"},
    {2, "could not return to the saved directory"},
    {3, "could not enter the patch directory, or it or the volume is a place others can change"},
    {5, "the system partition could not be mounted"},
    {6, "the installed system's version file is invalid"},
    {7, "the patch's VERSION is missing or invalid"},
    {8, "the installed system's identity is missing"},
    {9, "the patch's identity is missing"},
    {10, "the patch is not newer than the installed system"},
    {12, "the patch belongs to another system"},
    {13, "a version is too old"},
    {15, "the backup of the old boot images failed, or an update cut short must run again first"},
    {16, "not enough space, or the boot files could not be installed"},
    {18, "the FIS directory could not be read"},
    {19, "the patch list could not be set up"},
    {20, "the update is blocked, or writing the flash failed (rolled back)"},
    {21, "the boot files did not verify"},
    {23, "the kernel could not prepare the flash driver"},
    {26, "the system tarball could not be staged (rolled back)"},
    {61, "the migration copy failed (rolled back)"},
    {255, "command-line error"},
};

// The words shown beside a running stage letter. Any other letter, such as the one shown before
// the first stage, reads "starting".
const std::map<char, const char *> kStage = {
    {'A', "checking the update"}, {'P', "writing the boot flash"}, {'C', "staging the new system"}};

// Keeps one decimal place from 1024 bytes up: 1536 gives "1.5 KiB", 192 MiB gives "192.0 MiB", and
// 512 gives "512 bytes".
std::string Size(uint64_t bytes) {
    char buf[32];
    if (bytes >= kMiB)
        snprintf(buf, sizeof(buf), "%.1f MiB", static_cast<double>(bytes) / kMiB);
    else if (bytes >= 1024)
        snprintf(buf, sizeof(buf), "%.1f KiB", static_cast<double>(bytes) / 1024);
    else
        snprintf(buf, sizeof(buf), "%llu bytes", static_cast<unsigned long long>(bytes));
    return buf;
}

uint64_t FileSize(const std::string &path) {
    struct stat st;
    // A file that cannot be examined, a missing one included, counts as 0 bytes.
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    // Splits at each newline. A final newline adds no empty line, "a\n\nb" gives "a", "" and "b",
    // and empty text gives no lines.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// "L:V:      ": the stage letter and a percentage, or minus an error code.
// The run's last line, its letter with 0 or the failing stage with minus the
// error, is no share of work: it and, once the updater has ended, its exit
// status are shown as the run's result.
void DrawBar(const std::string &progress, std::optional<int> exitStatus = std::nullopt) {
    // The value starts after "L:", at the third character. A string of two characters or fewer
    // reads as 0.
    char stage = progress.empty() ? '-' : progress[0];
    int value = progress.size() > 2 ? atoi(progress.c_str() + 2) : 0;
    // Once there is an exit status, it decides the result over the progress text. Before that,
    // only a 0 with stage R or S counts as done, and any negative value as failed.
    bool succeeded = exitStatus ? *exitStatus == 0 : (stage == 'R' || stage == 'S') && value == 0;
    bool failed = exitStatus ? *exitStatus != 0 : value < 0;
    int shown = succeeded ? 100 : failed ? 0 : std::clamp(value, 0, 100);
    // Each of the 25 cells stands for four percent, so 50 fills 12 cells with '#' and the rest are
    // '.'.
    std::string bar(static_cast<size_t>(shown / 4), '#');
    bar.resize(25, '.');
    char status[64];
    if (succeeded)
        snprintf(status, sizeof(status), "%c  done", stage);
    else if (failed && exitStatus)
        snprintf(status, sizeof(status), "%c  failed, exit status %d", stage, *exitStatus);
    else if (failed)
        snprintf(status, sizeof(status), "%c  failed, error %d", stage, -value);
    else {
        auto what = kStage.find(stage);
        snprintf(status, sizeof(status), "%c %4d%%  %s", stage, value,
                 what == kStage.end() ? "starting" : what->second);
    }
    // The carriage return redraws the same terminal line. The padding to 36 columns wipes out a
    // longer status left from the draw before.
    printf("\r  [%s] %-36s", bar.c_str(), status);
    fflush(stdout);
}

void PrintFis(const char *title) {
    printf("  %s\n", title);
    int size = 0;
    // The directory is asked first, with no buffer, for its number of entries and the size to
    // pass. It is then asked again into that many entries. A count that does not match the first
    // shows the directory as unreadable.
    int count = ZORVMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &size);
    std::vector<FIS_ENTRY> entries(count > 0 ? static_cast<size_t>(count) : 0);
    if (count <= 0 || ZORVMTDGetPartitionInfo("/dev/mtd5", entries.data(), size, &size) != count) {
        printf("    (cannot be read)\n");
        return;
    }
    printf("    %-16s %-10s %-10s %s\n", "name", "flash", "size", "data");
    for (const auto &e : entries)
        printf("    %-16.16s 0x%08X 0x%08X 0x%08X\n", e.name, e.flash_base, e.size, e.data_length);
}

void PrintStaged(const std::string &volume, const std::string &patchDir) {
    printf("  staged on %s:\n", volume.c_str());
    std::vector<fs::directory_entry> entries{fs::directory_iterator(volume), fs::directory_iterator()};
    // Entries sort by their paths, so the list comes out in name order.
    std::sort(entries.begin(), entries.end());
    for (const auto &e : entries) {
        std::string name = e.path().filename();
        // The patch directory, whose files are already listed above, is left out.
        if (e.path() == patchDir) continue;
        if (e.is_directory()) {
            // Counts only the directory's own entries, not those inside its subdirectories.
            size_t n = std::distance(fs::directory_iterator(e.path()), fs::directory_iterator());
            printf("    %-30s directory, %zu files\n", (name + "/").c_str(), n);
        } else {
            printf("    %-30s %s\n", name.c_str(), Size(FileSize(e.path())).c_str());
        }
    }
    if (auto line = ReadFileIfExists(volume + "/checksum.zorv")) {
        // The file's text is printed as read, with no line end added.
        printf("    checksum.zorv: %s", line->c_str());
        printf("    verified: %s\n", ChecksumDirVerify(volume.c_str()) == 0 ? "yes" : "NO");
    }
}

void PrintMigrationCopy() {
    MountDevice("/dev/sda1", "/mnt/system", "ext4");
    std::string dir = "/mnt/system/.zorv/patch";
    // Skips the 11 characters of "/mnt/system", so the path shows as "/.zorv/patch" on the device.
    printf("  migration copy on /dev/sda1 (%s):", dir.substr(11).c_str());
    if (!Exists(dir)) {
        printf(" none\n");
        return;
    }
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto &n : names) printf(" %s", n.c_str());
    printf("\n    verified: %s\n", ChecksumDirVerify(dir.c_str()) == 0 ? "yes" : "NO");
}

}  // namespace

int main() {
    // Each step is shown as it starts, also through a pipe or into a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("OVX updater: a complete update of a simulated MTD appliance\n\n");
    SampleOptions options;
    options.tarBytes = 192 * kMiB;
    options.copyUpdater = true;
    printf("  making the sample appliance: system disk, volume, boot flash ...\n");
    // The appliance is made before the patch, and both are built from the same options.
    MakeSampleAppliance(options);
    // The tarball is most of the wait: its bytes go through xz.
    printf("  making the sample patch: images, packages, hda1.tgz (%s through xz) ...\n\n",
           Size(options.tarBytes).c_str());
    SampleUpdate s = MakeSamplePatch(options);
    printf("  appliance: OVX 6.2-%d on \"%s\": MTD boot flash, system partition /dev/sda1, volume %s (%s)\n",
           options.installedBuild, options.unique.c_str(), options.volume.c_str(), Size(options.volumeBytes).c_str());
    printf("  patch:     OVX 6.2-%d in %s\n", options.patchBuild, options.patchDir.c_str());
    // A file the patch lacks shows as 0 bytes.
    for (const char *name : {"zImage", "rd.bin", "hda1.tgz", "indexdb.txz", "zorvhdpack_img.txz", "checksum.zorv"})
        printf("    %-20s %s\n", name, Size(FileSize(options.patchDir + "/" + name)).c_str());
    printf("    %-20s %zu files\n", "packages/", s.packages.size());
    printf("    (hda1.tgz unpacks to %s)\n\n", Size(options.tarBytes).c_str());
    PrintFis("FIS directory before:");
    printf("\n  running %s/updater ...\n", options.patchDir.c_str());

    // Set only once the updater has returned. The drawing thread checks it between redraws, which
    // come every 100 ms.
    std::atomic<bool> done{false};
    std::thread bar([&] {
        while (!done) {
            DrawBar(ReadProgress());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    RunOptions opt;
    opt.argv0 = options.patchDir + "/updater";
    opt.alloc = Sys405Answer::Success();
    opt.release = Sys405Answer::Success();
    // The time covers the updater's run alone, not the making of the samples.
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunProgram({opt.argv0}, opt);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    // The thread is joined before the last draw, so no redraw from it can land after the result.
    bar.join();
    // With the exit status passed, the bar shows done, or failed with that status, whatever the
    // last progress line says.
    DrawBar(ReadProgress(), r.status);
    printf("\n\n");

    auto meaning = kExitMeaning.find(r.status);
    printf("  exit status:   %d (%s), after %.1f s\n", r.status,
           meaning == kExitMeaning.end() ? "unknown" : meaning->second, seconds);
    printf("  last progress: \"%s\"\n", ReadProgress().c_str());
    // A missing or empty message file prints as "(none)".
    std::string message = ReadFileIfExists("/tmp/update.message").value_or("");
    printf("  message:       %s\n", message.empty() ? "(none)" : message.c_str());
    printf("  update log:\n");
    // A missing log prints no lines under the heading.
    for (const auto &line : Lines(ReadFileIfExists("/var/log/zorvupdate.log").value_or("")))
        printf("    %s\n", line.c_str());
    printf("\n");
    PrintStaged(options.volume, options.patchDir);
    PrintMigrationCopy();
    printf("\n");
    PrintFis("FIS directory after:");
    // Any nonzero exit status of the updater ends the demo with 1.
    return r.status == 0 ? 0 : 1;
}
