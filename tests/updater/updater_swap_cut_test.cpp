// Power cuts inside the swap of the migration copies: the updater killed
// right after one exact rename of the swap, in an update and in a rollback,
// on a kernel with renameat2 and on one without. The recovery check (-a) is
// what the box has then: it must accept the copy that was complete before
// the run, as it did before the run, and change nothing; the next update run
// puts things in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rename_cut.h"
#include "sample_run.h"
#include "sample_update.h"

using namespace appliance;

namespace {

constexpr const char *kSystem = "/mnt/system";
constexpr const char *kSetAsideLine =
    "/mnt/system/.zorv/patch is missing: verifying the copy set aside at /mnt/system/.zorv/patch.old";
constexpr int kKilled = 128 + 9;

// Everything under "/.zorv" of the mounted system partition: each file by
// its path there with its size and a hash of its bytes, each directory with
// a trailing '/'.
using Listing = std::map<std::string, std::string>;

std::string Fingerprint(const std::string &bytes) {
    return std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
}

Listing ListZorv() {
    const std::string root = std::string(kSystem) + "/.zorv";
    Listing l;
    if (!Exists(root)) return l;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root);
        if (e.is_symlink()) {
            l[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            l[rel + "/"] = "";
        } else {
            l[rel] = Fingerprint(ReadFile(e.path()));
        }
    }
    return l;
}

// The entries of one copy ("patch/", "patch.old/"), by their path in it.
Listing CopyIn(const Listing &l, const std::string &dir) {
    Listing copy;
    for (const auto &[path, what] : l)
        if (path.rfind(dir + "/", 0) == 0 && path.size() > dir.size() + 1) copy[path.substr(dir.size() + 1)] = what;
    return copy;
}

// The names directly under "/.zorv".
std::vector<std::string> TopNames(const Listing &l) {
    std::vector<std::string> names;
    for (const auto &entry : l) {
        size_t slash = entry.first.find('/');
        if (slash == std::string::npos || slash + 1 == entry.first.size()) names.push_back(entry.first);
    }
    return names;
}

// What the recovery check finds and says, and what it left.
struct Recovery {
    Listing before, after;  // "/.zorv" before and after the check
    int check = -1;
    bool setAside = false;  // it said it verified the copy set aside
};

Recovery CheckRecovery() {
    MountDevice("/dev/sda1", kSystem, "ext4");
    Recovery r;
    r.before = ListZorv();
    SyslogClear();
    r.check = RunUpdater({"-a", kSystem}).status;
    r.setAside = SyslogContains(kSetAsideLine);
    r.after = ListZorv();
    Unmount(kSystem);
    return r;
}

class MigrationSwapCut : public ::testing::Test {
protected:
    SampleUpdate sample_;
    std::string realXz_;

    void SetUp() override {
        sample_ = MakeSampleUpdate();
        realXz_ = InstallStandIn("/usr/bin/xz", "#!/bin/sh\nexit 1\n");
        XzFails(false);
    }
    // A newer patch, whose copy differs from the one in place.
    void NextPatch() {
        SampleOptions next = sample_.options;
        next.patchBuild = sample_.options.patchBuild + 1;
        sample_ = MakeSamplePatch(next);
    }
    // A failing decompression: the staging fails (26) after the copy was
    // made, and the run rolls back.
    void XzFails(bool fails) {
        InstallStandIn("/usr/bin/xz", fails ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\nexec " + realXz_ + " \"$@\"\n");
    }
    RunResult Run(bool noRenameat2, const std::vector<std::string> &cut = {}) {
        RunOptions opt;
        opt.noRenameat2 = noRenameat2;
        opt.env.insert(opt.env.end(), cut.begin(), cut.end());
        return sample_run::Run(sample_, {}, Sys405Answer::Success(), opt);
    }
    // The box after the cut boots afresh: nothing stays mounted.
    static void PowerOn() {
        if (ReadFile("/proc/mounts").find(" /tmpRoot ") != std::string::npos) Unmount("/tmpRoot");
    }
    // A run that works leaves its copy alone under its name, and -a accepts it.
    void ExpectInOrderAfterTheNextRun() {
        XzFails(false);
        RunResult r = Run(false);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadProgress(), "R:0:        ");
        Recovery rec = CheckRecovery();
        EXPECT_EQ(rec.check, 0);
        EXPECT_FALSE(rec.setAside);
        EXPECT_EQ(TopNames(rec.before), std::vector<std::string>{"patch/"});
        EXPECT_EQ(CopyIn(rec.before, "patch")["VERSION"], PatchVersion());
    }
    // The patch's "VERSION" as a copy of it is listed.
    std::string PatchVersion() const { return Fingerprint(ReadFile(sample_.options.patchDir + "/VERSION")); }
};

std::string Zorv(const char *name) { return std::string("/tmpRoot/.zorv/") + name; }

TEST_F(MigrationSwapCut, RecoveryCheckAcceptsTheCompleteCopyAfterACutAtAnyRenameOfTheSwap) {
    enum Accepted { kPrevious, kNew };
    struct Case {
        std::string name;
        bool noRenameat2, rollBack;
        const char *from, *to;                // the rename right after which the power goes
        std::vector<std::string> left;        // what "/.zorv" then holds
        Accepted accepted;                    // the copy that -a then accepts
    } cases[] = {
        {"update, after the exchange", false, false, "patch.new", "patch", {"patch.new/", "patch/"}, kNew},
        {"update, after the exchange and the previous copy set aside", false, false, "patch.new", "patch.old",
         {"patch.old/", "patch/"}, kNew},
        {"update without renameat2, between the two renames", true, false, "patch", "patch.old",
         {"patch.new/", "patch.old/"}, kPrevious},
        {"update without renameat2, after both renames", true, false, "patch.new", "patch",
         {"patch.old/", "patch/"}, kNew},
        {"rollback, after the exchange", false, true, "patch.old", "patch", {"patch.old/", "patch/"}, kPrevious},
        {"rollback without renameat2, between the two renames", true, true, "patch", "patch.new",
         {"patch.new/", "patch.old/"}, kPrevious},
        {"rollback without renameat2, after both renames", true, true, "patch.old", "patch",
         {"patch.new/", "patch/"}, kPrevious},
    };
    ASSERT_EQ(Run(false).status, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Recovery before = CheckRecovery();
        ASSERT_EQ(before.check, 0);
        ASSERT_EQ(TopNames(before.before), std::vector<std::string>{"patch/"});
        NextPatch();
        XzFails(c.rollBack);
        RunResult r = Run(c.noRenameat2, RenameCutEnv(Zorv(c.from), Zorv(c.to)));
        ASSERT_EQ(r.status, kKilled) << r.err;
        PowerOn();

        Recovery rec = CheckRecovery();
        EXPECT_EQ(TopNames(rec.before), c.left);
        EXPECT_EQ(rec.check, 0);
        EXPECT_EQ(rec.after, rec.before);  // the check moved nothing
        const bool aside = !rec.before.count("patch/");
        EXPECT_EQ(rec.setAside, aside);
        const Listing accepted = CopyIn(rec.before, aside ? "patch.old" : "patch");
        if (c.accepted == kPrevious)
            EXPECT_EQ(accepted, CopyIn(before.before, "patch"));
        else
            EXPECT_EQ(accepted.count("VERSION") ? accepted.at("VERSION") : "", PatchVersion());
        ExpectInOrderAfterTheNextRun();
    }
}

// With no copy before the run there is none to accept after a cut in the
// rollback either: the run's own copy, set aside to be removed, is not one.
TEST_F(MigrationSwapCut, NoCopyBeforeTheRunNoneAcceptedAfterACutInTheRollback) {
    for (bool noRenameat2 : {false, true}) {
        SCOPED_TRACE(noRenameat2 ? "without renameat2" : "with renameat2");
        MountDevice("/dev/sda1", kSystem, "ext4");
        RemoveAll(std::string(kSystem) + "/.zorv");
        Unmount(kSystem);
        ASSERT_EQ(CheckRecovery().check, 255);
        XzFails(true);
        RunResult r = Run(noRenameat2, RenameCutEnv(Zorv("patch"), Zorv("patch.new")));
        ASSERT_EQ(r.status, kKilled) << r.err;
        PowerOn();
        Recovery rec = CheckRecovery();
        EXPECT_EQ(TopNames(rec.before), std::vector<std::string>{"patch.new/"});
        EXPECT_EQ(rec.check, 255);
        EXPECT_FALSE(rec.setAside);
        EXPECT_EQ(rec.after, rec.before);
        ExpectInOrderAfterTheNextRun();
    }
}

// Only a missing copy sends the check to the one set aside, and only a real
// directory there counts: never a link, nor a damaged copy at its name.
TEST_F(MigrationSwapCut, RecoveryCheckLooksAsideOnlyForARealDirectoryInPlaceOfAMissingCopy) {
    struct Case {
        std::string name;
        std::string setUp;  // shell commands in "/.zorv", which holds a complete "patch"
        int check;
        bool setAside;
    } cases[] = {
        {"the copy set aside", "mv patch patch.old", 0, true},
        {"a link set aside to a complete copy", "mv patch elsewhere && ln -s elsewhere patch.old", 255, false},
        {"a link set aside beside a dangling link at the copy's name",
         "mv patch elsewhere && ln -s elsewhere patch.old && ln -s nowhere patch", 255, false},
        {"a damaged copy at its name beside a complete one set aside",
         "cp -a patch patch.old && echo damaged >> patch/VERSION", 255, false},
    };
    ASSERT_EQ(Run(false).status, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MountDevice("/dev/sda1", kSystem, "ext4");
        const std::string zorv = std::string(kSystem) + "/.zorv";
        RemoveAll(zorv + ".kept");
        ASSERT_EQ(RunProgram({"/bin/cp", "-a", zorv, zorv + ".kept"}).status, 0);
        ASSERT_EQ(RunProgram({"/bin/sh", "-c", "cd " + zorv + " && " + c.setUp}).status, 0);
        Unmount(kSystem);
        Recovery rec = CheckRecovery();
        EXPECT_EQ(rec.check, c.check);
        EXPECT_EQ(rec.setAside, c.setAside);
        EXPECT_EQ(rec.after, rec.before);
        // The complete copy back in its place for the next case.
        MountDevice("/dev/sda1", kSystem, "ext4");
        RemoveAll(zorv);
        ASSERT_EQ(rename((zorv + ".kept").c_str(), zorv.c_str()), 0);
        Unmount(kSystem);
    }
}

}  // namespace
