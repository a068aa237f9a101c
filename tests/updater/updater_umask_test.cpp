// Whole runs of the updater on the sample MTD appliance started under
// umask 0: the progress file, the update log, the message and the soft
// check's verdict (whatever stood at their names before), and everything
// else the run and its programs make in /tmp, the log directory, on the
// volume and in the migration copy, may be written by root alone.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "other_user.h"
#include "sample_run.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;
using other_user::ExpectRunsOwnFile;
namespace fs = std::filesystem;

namespace {

RunOptions UnderUmask0() {
    RunOptions opt;
    opt.umask = 0;
    return opt;
}

// What stands at a name the run writes before it runs.
struct Planted {
    const char *name;
    std::function<void(const std::string &path)> plant;
};

const Planted kPlanted[] = {
    {"another user's file", [](const std::string &path) { ASSERT_TRUE(other_user::Plant(other_user::Entry::kFile, path)); }},
    // As a run started under umask 0 could have left it.
    {"root's file that anyone may write", [](const std::string &path) { WriteFile(path, other_user::kLines, 0666); }},
    {"link to no file", [](const std::string &path) { ASSERT_EQ(symlink("/var/elsewhere/file", path.c_str()), 0); }},
};

// Every entry under `roots` by path, with its inode; what is mounted inside
// them is left out.
std::map<std::string, ino_t> Entries(const std::vector<std::string> &roots) {
    std::map<std::string, ino_t> entries;
    for (const auto &root : roots) {
        struct stat top;
        if (lstat(root.c_str(), &top) != 0) continue;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st;
            if (lstat(it->path().c_str(), &st) != 0) continue;
            if (st.st_dev != top.st_dev) {
                it.disable_recursion_pending();
                continue;
            }
            entries[it->path()] = st.st_ino;
        }
    }
    return entries;
}

class UmaskRun : public ::testing::Test {
protected:
    SampleUpdate sample_;

    void SetUp() override { sample_ = MakeSampleUpdate(); }
    const std::string &Patch() const { return sample_.options.patchDir; }
    std::string Staged(const std::string &name) const { return sample_.options.volume + "/" + name; }
};

}  // namespace

TEST_F(UmaskRun, ProgressLogMessageAndVerdictAreRootsAloneWhateverStoodAtTheirNames) {
    // Too old a system: the analysis fails with 20 and tells why in the
    // message; the soft check gives its verdict "no".
    ASSERT_EQ(VLIBCFileSetKeyValue("/etc.defaults/VERSION", "buildnumber", "5564", nullptr), 1);
    WriteKeyValues(Patch() + "/texts/enu/strings", {{"not_enough_version", "Too old."}});
    for (const auto &planted : kPlanted) {
        SCOPED_TRACE(planted.name);
        for (const char *path : {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE, UPDT_REASON_FILE}) {
            RemoveAll(path);
            planted.plant(path);
        }
        RemoveAll(UPDT_LOG_FILE);

        RunResult r = sample_run::Run(sample_, {}, Sys405Answer::Success(), UnderUmask0());
        EXPECT_EQ(r.status, 20) << r.err;
        ExpectRunsOwnFile(UPDT_PROGRESS_FILE);
        EXPECT_EQ(ReadProgress(), "A:-20:      ");
        ExpectRunsOwnFile(UPDT_MESSAGE_FILE);
        EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), "extramsg=\"Please upgrade to OVX 5.2-5565 first.\"\n");
        ExpectRunsOwnFile(UPDT_LOG_FILE);

        r = sample_run::Run(sample_, {"-p"}, Sys405Answer::Success(), UnderUmask0());
        EXPECT_EQ(r.status, 62) << r.err;
        ExpectRunsOwnFile(UPDT_REASON_FILE);
        EXPECT_EQ(ReadFile(UPDT_REASON_FILE), "can_continue=no\nreason=Too old.\n");
    }
}

TEST_F(UmaskRun, NothingAWholeRunMakesMayBeWrittenByOthers) {
    RemoveAll(UPDT_LOG_FILE);
    const std::vector<std::string> roots = {"/tmp", "/var/log", sample_.options.volume};
    const auto before = Entries(roots);
    // The run's last kernel call fails, so that it writes the message too.
    RunResult r = sample_run::Run(sample_, {}, Sys405Answer::Errno(EIO), UnderUmask0());
    EXPECT_EQ(r.status, 23) << r.err;

    MountDevice("/dev/sda1", "/mnt/system", "ext4");
    auto made = Entries({"/mnt/system/.zorv"});
    EXPECT_FALSE(made.empty());
    for (const auto &[path, ino] : Entries(roots)) {
        auto was = before.find(path);
        if (was == before.end() || was->second != ino) made[path] = ino;
    }
    for (const auto &[path, ino] : made) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        if (S_ISLNK(st.st_mode)) continue;  // its mode means nothing
        EXPECT_EQ(st.st_mode & 022, 0u) << path;
    }
    Unmount("/mnt/system");
    for (const char *path : {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE, UPDT_LOG_FILE}) ExpectRunsOwnFile(path);
    EXPECT_EQ(ReadProgress(), "R:-23:      ");
    for (const char *name : {"ZorvUpgrade.tar", "checksum.zorv"}) ExpectRunsOwnFile(Staged(name));
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
}

// A log that a run under umask 0 left open to all is still root's own: the
// next run keeps its lines and closes it to others before it adds its own.
TEST_F(UmaskRun, ALogLeftOpenToAllIsClosedAndKept) {
    const std::string earlier = "2026/01/01 00:00:00\tan earlier run's line\n";
    WriteFile(UPDT_LOG_FILE, earlier, 0666);
    ASSERT_EQ(chmod(UPDT_LOG_FILE, 0666), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue("/etc.defaults/VERSION", "buildnumber", "5564", nullptr), 1);
    RunResult r = sample_run::Run(sample_, {}, Sys405Answer::Success(), UnderUmask0());
    EXPECT_EQ(r.status, 20) << r.err;
    ExpectRunsOwnFile(UPDT_LOG_FILE);
    const std::string log = ReadFile(UPDT_LOG_FILE);
    EXPECT_EQ(log.rfind(earlier, 0), 0u) << log;
    EXPECT_GT(log.size(), earlier.size());
}
