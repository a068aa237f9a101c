// A whole update run of the sample MTD appliance against the work that no
// update run can avoid (decompressing the same "hda1.tgz" with xz and one
// read of every other patch file), side by side in one run; the same with
// the staging on another file system (-v onto ext4 on a disk image, which
// lies on the disk of the directory given as the second argument), whose
// moves copy and sync the packages and data files, next to a plain copy
// and sync of the same bytes; and the updater's own peak resident memory
// (its children not counted) for a small and a large tarball. Runs inside
// the appliance sandbox with system call 405 answered (bench/update_run.sh
// starts it there).
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sample_update.h"

namespace fs = std::filesystem;
using namespace appliance;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char *kVolume = "/volume1";
constexpr const char *kPatchDir = "/volume1/upd@te";
// Another file system for -v: ext4 on a loop device over a disk image.
constexpr const char *kOtherVolume = "/volume2";
constexpr const char *kOtherDevice = "/dev/sdb";
// What the post-action moves off the patch directory.
const std::vector<std::string> kMoved = {"packages", "indexdb.txz", "zorvhdpack_img.txz"};

[[noreturn]] void Fatal(const std::string &what) {
    fprintf(stderr, "update_run_bench: %s\n", what.c_str());
    exit(1);
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The patch directory as the upgrade procedure unpacks it, and volumes
// without what an earlier run staged or a plain copy left, its removal on
// disk before the next measure starts.
void Fresh(const std::string &pristine) {
    RemoveAll(kPatchDir);
    for (const char *volume : {kVolume, kOtherVolume}) {
        if (!fs::exists(volume)) continue;
        for (const char *staged : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "ZorvUpgradePackages",
                                   "ZorvUpgradeIndexdb.txz", "ZorvUpgradeZorvhdpackImg.txz", "checksum.zorv"})
            RemoveAll(std::string(volume) + "/" + staged);
        for (const auto &name : kMoved) RemoveAll(std::string(volume) + "/" + name);
        RemoveAll(std::string(volume) + "/other-writer");
    }
    fs::copy(pristine, kPatchDir, fs::copy_options::recursive);
    sync();
}

long PeakKiB(pid_t pid) {
    std::string status = ReadFileIfExists("/proc/" + std::to_string(pid) + "/status").value_or("");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

struct Measure {
    double seconds = 0;
    long peakKiB = -1;
};

// Runs the updater from the patch directory and stops it once at its exit,
// before its memory is gone, to read its own high-water mark.
Measure RunUpdaterTraced(std::vector<std::string> args = {}) {
    std::string program = UpdaterPath(), argv0 = std::string(kPatchDir) + "/updater";
    double start = Now();
    pid_t pid = fork();
    if (pid < 0) Fatal("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        std::vector<char *> argv = {argv0.data()};
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char *envp[] = {path, nullptr};
        execve(program.c_str(), argv.data(), envp);
        _exit(127);
    }
    Measure m;
    int st = 0;
    waitpid(pid, &st, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    for (;;) {
        if (waitpid(pid, &st, 0) < 0) Fatal("waitpid");
        if (WIFEXITED(st) || WIFSIGNALED(st)) break;
        int signal = 0;
        if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            m.peakKiB = PeakKiB(pid);
        else if (st >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8)))
            signal = WSTOPSIG(st);
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(signal)));
    }
    m.seconds = Now() - start;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Fatal("the update run failed: " + std::to_string(st));
    return m;
}

void ReadWhole(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) Fatal("open " + path);
    static char buf[1 << 16];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    close(fd);
}

// Runs a program and waits for it; false unless it exited with 0.
bool RunPlain(std::vector<std::string> argv) {
    pid_t pid = fork();
    if (pid < 0) Fatal("fork");
    if (pid == 0) {
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// xz -cd of the tarball onto `volume`, and one read of every other file.
double Unavoidable(const std::string &volume) {
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((volume + "/ZorvUpgrade.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        execl("/usr/bin/xz", "/usr/bin/xz", "-cd", "/volume1/upd@te/hda1.tgz", nullptr);
        _exit(127);
    }
    for (const auto &e : fs::recursive_directory_iterator(kPatchDir))
        if (e.is_regular_file() && e.path().filename() != "hda1.tgz") ReadWhole(e.path());
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Fatal("xz -cd failed");
    return Now() - start;
}

// What a staging on another file system cannot do without once the
// tarball is there: a copy of the moved files (cp -a), and a sync of the
// tarball and of each file and directory the copy made (sync FILE...).
double CopyAndSync(const std::string &volume) {
    double start = Now();
    std::vector<std::string> cp = {"/bin/cp", "-a"}, made = {"/bin/sync", "--", volume + "/ZorvUpgrade.tar"};
    for (const auto &name : kMoved) cp.push_back(std::string(kPatchDir) + "/" + name);
    cp.push_back(volume);
    if (!RunPlain(cp)) Fatal("cp -a failed");
    for (const auto &name : kMoved) {
        std::string copy = volume + "/" + name;
        made.push_back(copy);
        if (fs::is_directory(copy))
            for (const auto &e : fs::recursive_directory_iterator(copy)) made.push_back(e.path());
    }
    made.push_back(volume);
    if (!RunPlain(made)) Fatal("sync failed");
    return Now() - start;
}

// Another writer's data on the volume, not yet synced when the staging
// starts: a sync of the whole file system would wait for it too.
constexpr uint64_t kOtherWriterBytes = 128 * kMiB;
void OtherWriter(const std::string &volume) {
    std::string path = volume + "/other-writer";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fatal("open " + path);
    static char buf[1 << 16];
    memset(buf, 0x5a, sizeof(buf));
    for (uint64_t done = 0; done < kOtherWriterBytes; done += sizeof(buf))
        if (write(fd, buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf))) Fatal("write " + path);
    close(fd);
}

double Best(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    SampleOptions large;
    large.volumeBytes = 1536 * kMiB;
    large.tarBytes = 256 * kMiB;
    large.copyUpdater = true;
    large.patchDir = "/volume1/pristine-256";
    SampleOptions small = large;
    small.tarBytes = 1 * kMiB;
    small.patchDir = "/volume1/pristine-1";
    printf("preparing the sample appliance and patches of 1 MiB and 256 MiB ...\n");
    MakeSampleAppliance(large);
    MakeSamplePatch(large);
    MakeSamplePatch(small);

    // On the disk of the directory given, else in the sandbox's memory.
    if (argc > 2) {
        std::string image = std::string(argv[2]) + "/volume2.img";
        MakeBlockDeviceOver(kOtherDevice, image, 1024 * kMiB);
        unlink(image.c_str());
    } else {
        MakeBlockDevice(kOtherDevice, 1024 * kMiB);
    }
    FormatExt4(kOtherDevice);
    MountDevice(kOtherDevice, kOtherVolume, "ext4");

    std::vector<double> run, floor, smallRun, otherRun, otherFloor, copyAndSync;
    long peakLarge = 0, peakSmall = 0;
    for (int i = 0; i < runs; ++i) {
        Fresh(large.patchDir);
        Measure m = RunUpdaterTraced();
        run.push_back(m.seconds);
        peakLarge = std::max(peakLarge, m.peakKiB);
        Fresh(large.patchDir);
        floor.push_back(Unavoidable(kVolume));
        Fresh(small.patchDir);
        Measure s = RunUpdaterTraced();
        smallRun.push_back(s.seconds);
        peakSmall = std::max(peakSmall, s.peakKiB);
        Fresh(large.patchDir);
        OtherWriter(kOtherVolume);
        otherRun.push_back(RunUpdaterTraced({"-v", kOtherVolume}).seconds);
        Fresh(large.patchDir);
        OtherWriter(kOtherVolume);
        double decompress = Unavoidable(kOtherVolume);
        copyAndSync.push_back(CopyAndSync(kOtherVolume));
        otherFloor.push_back(decompress + copyAndSync.back());
    }
    printf("tarball of 256 MiB, best of %d runs each, side by side:\n", runs);
    printf("  whole update run:        %.3f s\n", Best(run));
    printf("  unavoidable work:        %.3f s  (xz -cd of hda1.tgz, one read of each other patch file)\n",
           Best(floor));
    printf("  ratio:                   %.2f  (target 1.2 at most)\n", Best(run) / Best(floor));
    printf("  (a whole run with a 1 MiB tarball: %.3f s)\n", Best(smallRun));
    printf("staged with -v on another file system (ext4 on a disk image %s) that holds %llu MiB of another\n"
           "writer's data not yet synced, the same tarball, side by side:\n",
           argc > 2 ? "on this machine's disk" : "in memory",
           static_cast<unsigned long long>(kOtherWriterBytes / kMiB));
    printf("  whole update run -v:     %.3f s\n", Best(otherRun));
    printf("  unavoidable work:        %.3f s  (the same onto that volume, cp -a of %s, %s, %s there,\n"
           "                                    a sync of the tarball and of each file and directory made)\n",
           Best(otherFloor), kMoved[0].c_str(), kMoved[1].c_str(), kMoved[2].c_str());
    printf("  of which cp -a and sync: %.3f s\n", Best(copyAndSync));
    printf("  ratio:                   %.2f\n", Best(otherRun) / Best(otherFloor));
    printf("updater's own peak resident memory (children not counted):\n");
    printf("  1 MiB tarball:           %ld KiB\n", peakSmall);
    printf("  256 MiB tarball:         %ld KiB\n", peakLarge);
    printf("  difference:              %ld KiB  (target 256 KiB at most)\n", std::labs(peakLarge - peakSmall));
    return 0;
}
