// The main job: an update run of the updater on a simulated appliance, with
// the progress bar a user interface would show, and what the run left.
// Runs inside the appliance sandbox (scripts/demo starts it there).
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "appliance_support.h"

namespace fs = std::filesystem;
using namespace appliance;

namespace {

constexpr const char *kVolume = "/volume1";
constexpr const char *kPatchDir = "/volume1/upd@te";

void MakeSampleAppliance() {
    WriteKeyValues("/etc.defaults/VERSION", {{"majorversion", "\"6\""},
                                             {"minorversion", "\"2\""},
                                             {"productversion", "\"6.2\""},
                                             {"buildphase", "\"0\""},
                                             {"buildnumber", "\"7300\""}});
    WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"unique", "\"zorv_armada_ds214\""},
                                                   {"os_name", "\"OVX\""},
                                                   {"supportraid", "\"no\""},
                                                   {"support_emmc_boot", "\"no\""}});
    MountVolume(kVolume, 512ull << 20);
}

void MakeSamplePatch() {
    MakeDirs(kPatchDir);
    WriteKeyValues(std::string(kPatchDir) + "/VERSION", {{"majorversion", "\"6\""},
                                                         {"minorversion", "\"2\""},
                                                         {"productversion", "\"6.2\""},
                                                         {"buildphase", "\"0\""},
                                                         {"buildnumber", "\"7321\""},
                                                         {"unique", "\"zorv_armada_ds214\""},
                                                         {"extractsize", "\"4096\""},
                                                         {"packageextractsize", "\"1024\""},
                                                         {"indexdbextractsize", "\"512\""},
                                                         {"zorvhdpackimgextractsize", "\"512\""}});
    fs::copy_file(UpdaterPath(), std::string(kPatchDir) + "/updater");
}

void DrawBar(const std::string &progress) {
    // "L:V:      " with V the percentage, or minus an error code at the end.
    char stage = progress.empty() ? '-' : progress[0];
    int value = 0;
    if (progress.size() > 2) value = atoi(progress.c_str() + 2);
    int shown = value < 0 ? 0 : value > 100 ? 100 : value;
    std::string bar(static_cast<size_t>(shown / 4), '#');
    bar.resize(25, '.');
    printf("\r  [%s] %c %4d%%", bar.c_str(), stage, value);
    fflush(stdout);
}

const std::map<int, const char *> kExitMeaning = {
    {0, "the update has been completed"},
    {1, "the current directory could not be opened"},
    {2, "could not return to the saved directory"},
    {3, "could not enter the patch directory"},
    {5, "the system partition could not be mounted"},
    {6, "the installed system's version file is invalid"},
    {7, "the patch's VERSION is missing or invalid"},
    {8, "the installed system's identity is missing"},
    {9, "the patch's identity is missing"},
    {10, "the patch is not newer than the installed system"},
    {12, "the patch belongs to another system"},
    {13, "a version is too old"},
    {15, "the backup of the old boot images failed"},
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

}  // namespace

int main() {
    printf("OVX updater: update run on a simulated appliance\n\n");
    MakeSampleAppliance();
    MakeSamplePatch();
    printf("  appliance: build 7300 on \"zorv_armada_ds214\", volume %s (512 MiB)\n", kVolume);
    printf("  patch:     build 7321 in %s\n\n", kPatchDir);

    std::atomic<bool> done{false};
    std::thread bar([&] {
        while (!done) {
            DrawBar(ReadProgress());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    RunOptions opt;
    RunResult r = RunProgram({std::string(kPatchDir) + "/updater"}, opt);
    done = true;
    bar.join();
    DrawBar(ReadProgress());
    printf("\n\n");

    auto meaning = kExitMeaning.find(r.status);
    printf("  exit status:   %d (%s)\n", r.status, meaning == kExitMeaning.end() ? "unknown" : meaning->second);
    printf("  last progress: \"%s\"\n", ReadProgress().c_str());
    printf("  message:       %s\n", ReadFileIfExists("/tmp/update.message").value_or("(none)\n").c_str());
    printf("  update log:\n");
    printf("%s", ReadFileIfExists("/var/log/zorvupdate.log").value_or("    (none)\n").c_str());

    std::string notBuilt;
    for (const auto &line : Syslog())
        if (line.message.find("is not built yet") != std::string::npos) notBuilt += "    " + line.message + "\n";
    if (!notBuilt.empty()) {
        printf("\n  The run stopped at a step that this build does not have yet:\n%s", notBuilt.c_str());
    }
    printf("\n  staged on %s:\n", kVolume);
    for (const auto &e : fs::directory_iterator(kVolume)) printf("    %s\n", e.path().filename().c_str());
    return 0;
}
