// Whole update runs whose volume path, patch directory path and patch file
// names hold what a shell would read as syntax: blanks, quotes, '$',
// backticks, ';' and line feeds, some of them spelling commands that would
// leave a "PWNED" file behind. Every run either works or fails with its own
// code, and nothing is created or removed outside the files an update run is
// meant to touch.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sample_update.h"
#include "updater_kept_backup.h"

using namespace appliance;
namespace fs = std::filesystem;

namespace {

// Every path of the sandbox's own tree with its kind, links not followed;
// the kernel's trees, the captured syslog and the project trees (read-only)
// are left out.
std::map<std::string, fs::file_type> Snapshot() {
    static const std::set<std::string> kSkipped = {"/proc", "/sys", "/dev", "/sandbox", "/run/flashsim",
                                                   OVX_SOURCE_DIR, OVX_BINARY_DIR};
    std::map<std::string, fs::file_type> tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string path = it->path().string();
        if (kSkipped.count(path)) {
            it.disable_recursion_pending();
            continue;
        }
        tree[path] = it->symlink_status(ec).type();
    }
    return tree;
}

bool Under(const std::string &path, const std::string &dir) {
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// The sandbox's copy-on-write views of the host's program and configuration
// trees show what the machine itself changes there meanwhile (an installed
// package, a wrapped tool), so a name that comes or goes in them is not
// taken for the run's doing. Names a spelled command would leave are still
// looked for there.
bool InHostView(const std::string &path) {
    for (const char *dir : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"})
        if (Under(path, dir)) return true;
    return false;
}

// What an update run may create: its status files and lock, the scratch files
// of its steps, the platform flag's marker, the mount point of the system partition
// (and the mount program's own table), the staged files on the volume and the
// flash backup there.
bool MayCreate(const std::string &path, const SampleOptions &o) {
    for (const char *p : {"/tmp/update.progress", "/tmp/update.message", "/var/log/zorvupdate.log", "/tmp/cksum.tmp",
                          "/tmp/imgbuff.tmp", "/tmp/checksum.zorv.tmp", "/tmp/checksum.zorv.recover",
                          "/tmp/.dualhead", "/tmp/.not.dualhead", "/tmpRoot", "/tmp/bootmnt", "/run/updater.lock"})
        if (path == p) return true;
    if (path.rfind("/tmp/imgbuff.tmp.", 0) == 0) return true;  // under a fresh name
    if (Under(path, "/run/mount") || Under(path, UPDT_KEPT_RECORD_DIR)) return true;
    for (const char *staged : {"/ZorvUpgrade.tar", "/ZorvUpgrade.tar.gz", "/checksum.zorv", "/ZorvUpgradePackages",
                               "/ZorvUpgradeIndexdb.txz", "/ZorvUpgradeZorvhdpackImg.txz"})
        if (Under(path, o.volume + staged)) return true;
    return Under(path, o.volume + "/b@ckup");
}

// What it may remove: the files it moves from the patch directory to the
// volume.
bool MayRemove(const std::string &path, const SampleOptions &o) {
    for (const char *moved : {"/hda1.tgz", "/packages", "/indexdb.txz", "/zorvhdpack_img.txz"})
        if (Under(path, o.patchDir + moved)) return true;
    return false;
}

// A file that one of the spelled commands would have made: "PWNED" and its
// number.
bool IsMarker(const std::string &name) {
    return name.compare(0, 5, "PWNED") == 0 && name.find_first_not_of("0123456789", 5) == std::string::npos;
}

struct Case {
    const char *name;
    std::string volume;
    std::string patchDir;                // empty: the volume's "upd@te"
    std::vector<std::string> extraFiles;  // patch files of these names, with checksum lines
    // Patch files whose names the checksum format cannot hold (blanks, line
    // feeds): they have no line, so the migration copy stops at them (a copy
    // whose checksum is missing is not made) and the run goes on without it.
    std::vector<std::string> undescribedFiles;
};

const Case kCases[] = {
    {"blanks and quotes in the patch directory", "/volume1", "/volume1/upd ate 'single' \"double\"", {}, {}},
    {"dollar, backticks and semicolons in the patch directory", "/volume1",
     "/volume1/$(touch PWNED1)`touch PWNED2`;touch PWNED3;$HOME", {}, {}},
    {"line feeds in the patch directory", "/volume1", "/volume1/upd\ntouch PWNED4\n", {}, {}},
    {"shell syntax in the volume path", "/volume1 ';touch PWNED5;'", "", {}, {}},
    {"command substitution in the volume path", "/volume1$(touch PWNED6)`x`", "", {}, {}},
    {"line feeds in the volume path", "/volume1\ntouch PWNED13\n", "", {}, {}},
    // ${IFS} spells the blank that a path field cannot hold.
    {"shell syntax in patch file names", "/volume1", "",
     {"q'uote", "d\"quote", "$(touch${IFS}PWNED7)", "`touch${IFS}PWNED8`", ";touch${IFS}PWNED9;", "-rf", "*",
      "$HOME"},
     {}},
    {"blanks and line feeds in patch file names", "/volume1", "", {},
     {"a b", "nl\ntouch PWNED10", "$(touch PWNED11)", "; touch PWNED12"}},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ShellSafety : public ::testing::TestWithParam<Case> {};

TEST_P(ShellSafety, RunWorksOrFailsWithItsCodeAndTouchesOnlyItsFiles) {
    const Case &c = GetParam();
    SampleOptions o;
    o.volume = c.volume;
    o.patchDir = c.patchDir.empty() ? c.volume + "/upd@te" : c.patchDir;
    o.copyUpdater = true;
    SampleUpdate sample = MakeSampleUpdate(o);
    std::vector<std::string> listed = sample.patchFiles;
    listed.insert(listed.end(), {"hda1.tgz", "indexdb.txz", "zorvhdpack_img.txz"});
    WriteChecksumFile(o.patchDir, listed);
    std::string lines = ReadFile(o.patchDir + "/checksum.zorv");
    for (const auto &name : c.extraFiles) {
        // The line of a file of the same bytes under a plain name, with this
        // name in its path field (cksum would take a leading '-' for an
        // option).
        std::string content = "extra patch file " + name + "\n";
        WriteFile("/tmp/plain", content);
        std::string line = ChecksumLine("/tmp", "plain");
        line.replace(line.find(" plain "), 7, " " + name + " ");
        WriteFile(o.patchDir + "/" + name, content);
        lines += line;
    }
    WriteFile(o.patchDir + "/checksum.zorv", lines);
    for (const auto &name : c.undescribedFiles) WriteFile(o.patchDir + "/" + name, "no checksum line\n");

    auto before = Snapshot();
    RunOptions run;
    run.argv0 = o.patchDir + "/updater";
    run.alloc = Sys405Answer::Success();
    run.release = Sys405Answer::Success();
    RunResult r = RunProgram({o.patchDir + "/updater", "-v", o.volume}, run);
    auto after = Snapshot();

    // Each of these runs works: a name that a shell would misread is only a
    // name to the updater. A run that fails must at least fail with its
    // code, which its progress line also carries.
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) {
        EXPECT_GE(r.status, 1) << r.err;
        EXPECT_LE(r.status, 62) << r.err;
        EXPECT_NE(ReadProgress().find(":-" + std::to_string(r.status) + ":"), std::string::npos) << ReadProgress();
    } else {
        EXPECT_TRUE(Exists(o.volume + "/ZorvUpgrade.tar") || Exists(o.volume + "/ZorvUpgrade.tar.gz"));
        EXPECT_TRUE(Exists(o.volume + "/checksum.zorv"));
        for (const auto &p : sample.packages) EXPECT_TRUE(Exists(o.volume + "/ZorvUpgradePackages/" + p)) << p;
        EXPECT_TRUE(Exists(o.volume + "/ZorvUpgradeIndexdb.txz"));
        EXPECT_TRUE(Exists(o.volume + "/ZorvUpgradeZorvhdpackImg.txz"));
    }

    for (const auto &[path, type] : after) {
        if (!before.count(path) && !InHostView(path)) {
            EXPECT_TRUE(MayCreate(path, o)) << "created: " << path;
        }
        EXPECT_FALSE(IsMarker(fs::path(path).filename())) << path;
    }
    for (const auto &[path, type] : before) {
        if (!after.count(path) && !InHostView(path)) {
            EXPECT_TRUE(MayRemove(path, o)) << "removed: " << path;
        }
    }

    // The migration copy on the system partition holds the patch files, the
    // odd names among them, and nothing else. One that stopped at an
    // undescribed file never took the copy's place: there was none before.
    if (r.status == 0) {
        MakeDirs("/mnt/system");
        MountDevice("/dev/sda1", "/mnt/system", "ext4");
        EXPECT_EQ(Exists("/mnt/system/.zorv/patch"), c.undescribedFiles.empty());
        std::set<std::string> copied;
        if (c.undescribedFiles.empty())
        for (const auto &e : fs::directory_iterator("/mnt/system/.zorv/patch")) copied.insert(e.path().filename());
        for (const auto &name : c.extraFiles) EXPECT_TRUE(copied.count(name)) << name;
        for (const auto &name : copied) EXPECT_FALSE(IsMarker(name)) << name;
        umount("/mnt/system");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellSafety, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; ++p) n += isalnum(*p) ? *p : '_';
                             return n;
                         });

}  // namespace
