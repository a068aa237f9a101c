// Whole runs of the updater on the sample MTD appliance with links and
// special files planted where a run as root writes (the progress and
// message files in /tmp, the staged names on the volume, the soft check's
// reason file) and where it reads (the patch), and with a -v volume inside
// the patch directory: each run has its normal outcome, nothing outside its
// own files changes, and nothing blocks.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "other_user.h"
#include "planted_fixture.h"
#include "sample_run.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;

namespace {

constexpr const char *kElsewhere = "/var/elsewhere";
const std::string kRebootLine = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";

std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Prefix(const std::string &device, size_t bytes) { return ReadFile(device).substr(0, bytes); }

class SampleRun : public ::testing::Test {
protected:
    SampleUpdate sample_;

    void SetUp() override { sample_ = MakeSampleUpdate(); }
    const std::string &Patch() const { return sample_.options.patchDir; }
    std::string Staged(const std::string &name) const { return sample_.options.volume + "/" + name; }
    RunResult Run(const std::vector<std::string> &args = {}, Sys405Answer release = Sys405Answer::Success()) {
        return sample_run::Run(sample_, args, release);
    }
    void ExpectOldFlash() {
        EXPECT_TRUE(Prefix("/dev/mtd1", sample_.oldZImage.size()) == sample_.oldZImage);
        EXPECT_TRUE(Prefix("/dev/mtd2", sample_.oldRdBin.size()) == sample_.oldRdBin);
    }
    void ExpectNothingStaged() {
        for (const char *name : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "checksum.zorv", "ZorvUpgradePackages",
                                 "ZorvUpgradeIndexdb.txz", "ZorvUpgradeZorvhdpackImg.txz"})
            EXPECT_FALSE(Exists(Staged(name))) << name;
    }
};

class PlantedRun : public SampleRun, public ::testing::WithParamInterface<planted::Kind> {};

using other_user::ExpectRunsOwnFile;

class OtherUserRun : public SampleRun, public ::testing::WithParamInterface<other_user::Entry> {};

}  // namespace

TEST_P(PlantedRun, UpdateRunReplacesWhatIsPlantedAndNeverFollowsIt) {
    // The run's last kernel call fails, so that it also writes the message
    // file: its normal outcome is then 23, with everything done.
    std::vector<std::string> paths = {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE, "/tmp/checksum.zorv.recover"};
    for (const char *name : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "checksum.zorv", "ZorvUpgradePackages",
                             "ZorvUpgradeIndexdb.txz", "ZorvUpgradeZorvhdpackImg.txz"})
        paths.push_back(Staged(name));
    auto entries = planted::PlantAll(GetParam(), paths, kElsewhere);

    RunResult r = Run({}, Sys405Answer::Errno(EIO));
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_EQ(r.sys405, (std::vector<long>{1, 0}));
    for (const auto &e : entries) planted::ExpectElsewhereUntouched(e);

    planted::ExpectOwnFile(entries[0]);
    EXPECT_EQ(ReadProgress(), "R:-23:      ");
    // The message is written into a file of the run's own that replaced the
    // entry, without the lines of a file it named.
    planted::ExpectOwnFile(entries[1]);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), kRebootLine);

    // Staged as on a clean volume, in files of the run's own.
    EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar.gz")));
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    EXPECT_EQ(Names(Staged("ZorvUpgradePackages")), [&] {
        auto v = sample_.packages;
        std::sort(v.begin(), v.end());
        return v;
    }());
    for (const auto &e : entries)
        if (e.path.starts_with(sample_.options.volume) && e.path != Staged("ZorvUpgradePackages") &&
            e.path != Staged("ZorvUpgrade.tar.gz"))
            planted::ExpectOwnFile(e);
    EXPECT_TRUE(Prefix("/dev/mtd1", sample_.newZImage.size()) == sample_.newZImage);
    // The migration copy collects its checksum lines in a file of its own.
    EXPECT_TRUE(SyslogContains("successfully backup image for System Migration"));
    planted::ExpectOwnFile(entries[2]);
}

TEST_P(PlantedRun, MovedTarballReplacesWhatIsPlantedAndNeverFollowsIt) {
    // Room for the flash backup in the patch directory, but then too little
    // to decompress: the tarball is moved, which a name that leads into a
    // directory would have put into that directory.
    RunProgram({"/bin/sh", "-c",
                "head -c $(( $(stat -f -c '%a*%S' /volume1) - 20*1048576 )) /dev/zero > /volume1/filler"});
    std::vector<std::string> paths;
    for (const char *name : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "checksum.zorv"}) paths.push_back(Staged(name));
    auto entries = planted::PlantAll(GetParam(), paths, kElsewhere);

    RunResult r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SyslogContains("Move hda1.tgz to ZorvUpgrade.tar.gz"));
    for (const auto &e : entries) planted::ExpectElsewhereUntouched(e);
    planted::ExpectOwnFile(entries[1]);
    planted::ExpectOwnFile(entries[2]);
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar")));
    EXPECT_TRUE(ReadFile(Staged("ZorvUpgrade.tar.gz")) == sample_.tgz);
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
}

TEST_P(PlantedRun, SoftCheckReplacesWhatIsPlantedAndNeverFollowsIt) {
    WriteKeyValues(Patch() + "/texts/enu/strings", {{"confirm_continue", "Continue?"}});
    auto entry = planted::Plant(GetParam(), UPDT_REASON_FILE, std::string(kElsewhere) + "/customized_reason");
    RunResult r = Run({"-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    planted::ExpectElsewhereUntouched(entry);
    planted::ExpectOwnFile(entry);
    EXPECT_EQ(ReadFile(UPDT_REASON_FILE), "can_continue=yes\nreason=\n");
    EXPECT_FALSE(Exists(UPDT_PROGRESS_FILE));
}

TEST_P(OtherUserRun, SoftCheckVerdictIsTheRunsOwnFileFromItsRemovalOn) {
    // Too old a system: the verdict "no", written once the texts are read.
    std::string strings = Patch() + "/texts/enu/strings";
    WriteKeyValues(strings, {{"not_enough_version", "Too old."}});
    ASSERT_EQ(VLIBCFileSetKeyValue("/etc.defaults/VERSION", "buildnumber", "5564", nullptr), 1);
    ASSERT_TRUE(other_user::Plant(GetParam(), UPDT_REASON_FILE));
    RunResult r;
    {
        // Another user takes the name whenever the run frees it, and at
        // the latest while the run reads the texts, before the verdict.
        other_user::Planter planter(GetParam(), UPDT_REASON_FILE, strings);
        r = Run({"-p"});
        EXPECT_EQ(planter.Planted(), 0);
    }
    EXPECT_EQ(r.status, 62) << r.err;
    ExpectRunsOwnFile(UPDT_REASON_FILE);
    EXPECT_EQ(ReadFile(UPDT_REASON_FILE), "can_continue=no\nreason=Too old.\n");
}

TEST_P(OtherUserRun, MessageIsTheRunsOwnFileWithoutTheOtherUsersLines) {
    ASSERT_TRUE(other_user::Plant(GetParam(), UPDT_MESSAGE_FILE));
    RunResult r;
    {
        other_user::Planter planter(GetParam(), UPDT_MESSAGE_FILE);
        // The run's last kernel call fails: the run writes the message.
        r = Run({}, Sys405Answer::Errno(EIO));
        EXPECT_EQ(planter.Planted(), 0);
    }
    EXPECT_EQ(r.status, 23) << r.err;
    ExpectRunsOwnFile(UPDT_MESSAGE_FILE);
    EXPECT_EQ(ReadFile(UPDT_MESSAGE_FILE), kRebootLine);
}

INSTANTIATE_TEST_SUITE_P(Entries, OtherUserRun, ::testing::Values(other_user::Entry::kFile, other_user::Entry::kFifo),
                         [](const auto &info) { return other_user::Name(info.param); });

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedRun, ::testing::ValuesIn(planted::kAllKinds),
                         [](const auto &info) { return planted::Name(info.param); });

TEST_F(SampleRun, VolumeGivenRelativeOrWithATrailingSlashIsStagedAndDescribedWhereItLies) {
    // A relative volume is taken from the patch directory, where the run
    // works: its checksum line describes the tarball staged there, and
    // nothing is written where the same relative names would lead from the
    // volume itself ("/").
    const char *const volumes[] = {"..", "../", "/volume1/"};
    for (const char *volume : volumes) {
        SCOPED_TRACE(volume);
        if (volume != volumes[0]) sample_ = MakeSamplePatch(sample_.options);
        RunResult r = Run({"-v", volume});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), sample_.tarCksum);
        EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
        EXPECT_EQ(ReadFile(Staged("checksum.zorv")).find(" ZorvUpgrade.tar "), sample_.tarCksum.size());
        EXPECT_FALSE(Exists("/checksum.zorv"));
        EXPECT_FALSE(Exists("/ZorvUpgrade.tar"));
        RemoveAll(Patch());
    }
}

TEST_F(SampleRun, SpecialFilesInThePatchFailTheirStepInsteadOfBlocking) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> plant;
        std::vector<std::string> args;
        int status;
        std::string progress;
    } cases[] = {
        // Seen by the plan, before the flash is saved or touched.
        {"FIFO kernel image",
         [](const std::string &patch) { RemoveAll(patch + "/zImage"), mkfifo((patch + "/zImage").c_str(), 0644); },
         {},
         19,
         "P:-19:      "},
        // Seen first by the staging, after the flash was written: rolled back.
        {"FIFO tarball",
         [](const std::string &patch) { RemoveAll(patch + "/hda1.tgz"), mkfifo((patch + "/hda1.tgz").c_str(), 0644); },
         {},
         26,
         "C:-26:      "},
        {"tarball link",
         [](const std::string &patch) {
             std::string elsewhere = std::string(kElsewhere) + "/hda1.tgz";
             WriteFile(elsewhere, ReadFile(patch + "/hda1.tgz"));
             RemoveAll(patch + "/hda1.tgz");
             EXPECT_EQ(symlink(elsewhere.c_str(), (patch + "/hda1.tgz").c_str()), 0);
         },
         {},
         26,
         "C:-26:      "},
        // Read by the migration copy, after the flash was written: on a
        // dual-head system the failed copy rolls the run back.
        {"FIFO checksum file",
         [](const std::string &patch) {
             sample_run::SetDualHead(true);
             RemoveAll(patch + "/checksum.zorv"), mkfifo((patch + "/checksum.zorv").c_str(), 0644);
         },
         {},
         61,
         "C:-61:      "},
        // The volume would be the flash backup, which the success removes.
        {"volume in the flash backup", [](const std::string &patch) { MakeDirs(patch + "/b@ckup"); },
         {"-v", "/volume1/upd@te/b@ckup"},
         255,
         "A:-21:      "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) sample_ = MakeSamplePatch(sample_.options);
        RemoveAll(UPDT_PROGRESS_FILE);
        c.plant(Patch());
        RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(ReadProgress(), c.progress);
        ExpectOldFlash();
        ExpectNothingStaged();
        for (const char *kept : {"packages", "indexdb.txz", "zorvhdpack_img.txz", "rd.bin"})
            EXPECT_TRUE(Exists(Patch() + "/" + kept)) << kept;
        RemoveAll(Patch());  // a FIFO left there would block the next sample's writes
    }
}
