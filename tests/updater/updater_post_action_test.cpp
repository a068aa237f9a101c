// The post-action as functions: the staging of "hda1.tgz" on a real volume
// (the decompress-or-move decision on its real free space, the moved tarball
// put back when its checksum line fails), the package moves, and the order
// of the whole step. The migration copy, the decompression child and the
// checksum line itself are tested in updater_migration_copy_test.cpp,
// updater_decompress_test.cpp and updater_volume_checksum_test.cpp.
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "planted_fixture.h"
#include "post_action_fixture.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;
using namespace post_action;

namespace {

// Sorts the entry names so a comparison with an expected list does not depend on the order in
// which the directory is read.
std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the room an unprivileged writer has, in KiB: available blocks times block size, shifted
// right by 10. For example, 1000 blocks of 4096 bytes give 4096000 >> 10 = 4000. It returns -1
// when statfs fails.
int64_t FreeKB(const std::string &path) {
    struct statfs sf;
    if (statfs(path.c_str(), &sf) != 0) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(sf.f_bsize) * sf.f_bavail) >> 10);
}

// ---- Decompress or move --------------------------------------------------

TEST_F(PostAction, DecompressionNeedsTotalPlus10MiBOfFreeSpace) {
    Platform(true, false);
    std::string tar = Tarball();
    std::string tgz = ReadFile(patch_ + "/hda1.tgz");
    // Without a sizes record the staging refuses at once with -1.
    ASSERT_EQ(UPDTStageHda1(nullptr, 0), -1);
    // Runs both sides of the boundary: 0 leaves exactly the required room, 1 leaves one KiB too
    // little.
    for (int64_t less : {0, 1}) {
        SCOPED_TRACE(less);
        SyslogClear();
        // Total = the four sizes; decompressed when Free >= Total + 10240.
        int64_t total = FreeKB(volume_) - 10240 + less;
        // The four sizes add up to the chosen total, so the staging's own sum reaches exactly that
        // value.
        UPDT_PATCH_INFO sizes = Sizes(total - 3, 1, 1, 1);
        ASSERT_EQ(UPDTStageHda1(&sizes, 0), 0);
        if (less == 0) {
            EXPECT_TRUE(SyslogContains("Decompress hda1.tgz to ZorvUpgrade.tar"));
            EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), tar);
            EXPECT_EQ(ReadFile(patch_ + "/hda1.tgz"), tgz);  // the source stays
            EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar.gz")));
            ExpectChecksumLineFor("ZorvUpgrade.tar");
            // Deleting the decompressed tar means the next pass measures free space without it
            // taking room on the volume.
            unlink(Staged("ZorvUpgrade.tar").c_str());
        } else {
            // The log shows the requirement against the measured room, so the off-by-one case
            // reads total + 10240 against total + 10239.
            EXPECT_TRUE(SyslogContains("Require " + std::to_string(total + 10240) + " KB > free space " +
                                       std::to_string(total + 10239) + " KB"));
            EXPECT_TRUE(SyslogContains("Move hda1.tgz to ZorvUpgrade.tar.gz"));
            EXPECT_EQ(ReadFile(Staged("ZorvUpgrade.tar.gz")), tgz);
            EXPECT_FALSE(Exists(patch_ + "/hda1.tgz"));
            EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar")));
            ExpectChecksumLineFor("ZorvUpgrade.tar.gz");
        }
        // Whichever way the staging goes, it leaves the working directory at the patch directory.
        EXPECT_EQ(Cwd(), patch_);
    }
}

TEST_F(PostAction, SizesThatCannotBeRightMove) {
    Platform(true, false);
    struct Case {
        UPDT_PATCH_INFO sizes;
        std::string logged;
    } cases[] = {
        {Sizes(0), "Bad parameters 0"},
        {Sizes(-5, 2, 2, 1), "Bad parameters 0"},
        {Sizes(INT64_MAX, INT64_MAX), "Bad parameters"},                       // a sum that overflows
        {Sizes(INT64_MAX - 5), "Require"},                                     // Total + 10240 overflows
    };
    // In each case the sizes cannot be trusted, and the tarball is moved instead of decompressed.
    // Only the log line differs: a zero, negative or overflowing sum is a bad parameter, while an
    // overflow only after the 10240 is added shows up as an unmet requirement.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        // The previous case moved hda1.tgz away, so each case needs a fresh one.
        Tarball(4 * kKiB);
        SyslogClear();
        // A bad sizes record is not an error: the return is still 0, because the move is the
        // fallback.
        ASSERT_EQ(UPDTStageHda1(&c.sizes, 0), 0);
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_TRUE(Exists(Staged("ZorvUpgrade.tar.gz")));
        EXPECT_FALSE(Exists(patch_ + "/hda1.tgz"));
    }
}

TEST_F(PostAction, StagingRemovesTheOtherFormOfAnEarlierRun) {
    Platform(true, false);
    // An earlier run moved; this one decompresses.
    Tarball();
    WriteFile(Staged("ZorvUpgrade.tar.gz"), "old moved tarball");
    UPDT_PATCH_INFO fits = Sizes(256);
    ASSERT_EQ(UPDTStageHda1(&fits, 0), 0);
    EXPECT_TRUE(Exists(Staged("ZorvUpgrade.tar")));
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar.gz")));
    // An earlier run decompressed; this one moves.
    UPDT_PATCH_INFO none = Sizes(0);
    ASSERT_EQ(UPDTStageHda1(&none, 0), 0);
    EXPECT_TRUE(Exists(Staged("ZorvUpgrade.tar.gz")));
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar")));
    ExpectChecksumLineFor("ZorvUpgrade.tar.gz");
}

// ---- The volume's checksum line -----------------------------------------

TEST_F(PostAction, MovedTarballGoesBackWhenItsChecksumLineFails) {
    Platform(true, false);
    Tarball();
    std::string tgz = ReadFile(patch_ + "/hda1.tgz");
    InstallStandIn("/usr/bin/cksum", "#!/bin/sh\nexit 1\n");
    // The run fails with 26. The tarball must not stay staged without a checksum line; it goes
    // back to the patch directory unchanged.
    EXPECT_EQ(Run(Sizes(0)), 26);
    EXPECT_TRUE(SyslogContains("Failed to write checksum of /volume1/ZorvUpgrade.tar.gz under /volume1"));
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar.gz")));
    EXPECT_EQ(ReadFileIfExists(patch_ + "/hda1.tgz").value_or(""), tgz);
}

// ---- Package moves -------------------------------------------------------

TEST_F(PostAction, PackageMovesReplaceWhatAnEarlierRunLeft) {
    WriteFile(patch_ + "/packages/sample-package-1.spk", "new package");
    WriteFile(patch_ + "/indexdb.txz", "index");
    WriteFile(patch_ + "/zorvhdpack_img.txz", "images");
    // These are leftovers from an earlier run at the staged names, which the moves must replace
    // rather than merge with or nest into.
    WriteFile(Staged("ZorvUpgradePackages/Stale.spk"), "from an earlier run");
    WriteFile(Staged("ZorvUpgradeIndexdb.txz"), "old index");
    SyslogClear();
    UPDTMoveUpgradePackages();
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradePackages/sample-package-1.spk")), "new package");
    EXPECT_FALSE(Exists(Staged("ZorvUpgradePackages/Stale.spk")));
    // The packages directory becomes ZorvUpgradePackages itself, not a subdirectory inside an
    // earlier one.
    EXPECT_FALSE(Exists(Staged("ZorvUpgradePackages/packages")));
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "index");
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeZorvhdpackImg.txz")), "images");
    for (const char *moved : {"packages", "indexdb.txz", "zorvhdpack_img.txz"})
        EXPECT_FALSE(Exists(patch_ + "/" + moved)) << moved;
    EXPECT_FALSE(SyslogContains("fail."));

    // Nothing to move: nothing happens, nothing is logged.
    UPDTMoveUpgradePackages();
    EXPECT_FALSE(SyslogContains("fail."));
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "index");
}

TEST_F(PostAction, FailedPackageMoveIsOnlyLogged) {
    // A volume of its own, without room for the first data file.
    Use("/volume2", "/volume1/upd@te", 1 * kMiB);
    WriteFile(patch_ + "/indexdb.txz", std::string(2 * kMiB, 'i'));
    WriteFile(patch_ + "/zorvhdpack_img.txz", "images");
    UPDTMoveUpgradePackages();
    EXPECT_TRUE(SyslogContains("mv indexdb.txz to /volume2/ZorvUpgradeIndexdb.txz fail."));
    EXPECT_FALSE(Exists(Staged("ZorvUpgradeIndexdb.txz")));
    // A failed move leaves the source whole. The next data file is still moved, so one failure
    // does not stop the others.
    EXPECT_EQ(ReadFile(patch_ + "/indexdb.txz"), std::string(2 * kMiB, 'i'));
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeZorvhdpackImg.txz")), "images");
}

TEST_F(PostAction, WhatStandsAtAStagedNameThatIsNoEarlierStagingIsSetAside) {
    // A directory at a data file's name, a file at the packages' name: no
    // staging of a run, whoever made them. They go aside whole, and the
    // moves take the names.
    WriteFile(patch_ + "/indexdb.txz", "index");
    WriteFile(patch_ + "/packages/a.spk", "package");
    // Both names are taken by the wrong kind of entry: a directory holding one file stands at a
    // data file's name, and a plain file stands at the packages' name.
    WriteFile(Staged("ZorvUpgradeIndexdb.txz/kept"), "a directory");
    WriteFile(Staged("ZorvUpgradePackages"), "a file");
    UPDTMoveUpgradePackages();
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "index");
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradePackages/a.spk")), "package");
    std::map<std::string, std::string> aside;
    for (const auto &e : std::filesystem::directory_iterator(volume_)) {
        const std::string name = e.path().filename();
        // Set-aside entries are keyed by the name before ".aside-". For a directory the content of
        // its "kept" file is compared, so the map shows both entries were kept whole.
        if (name.find(".aside-") != std::string::npos)
            aside[name.substr(0, name.find(".aside-"))] = e.is_directory() ? ReadFile(e.path() / "kept")
                                                                           : ReadFile(e.path());
    }
    EXPECT_EQ(aside, (std::map<std::string, std::string>{{"ZorvUpgradeIndexdb.txz", "a directory"},
                                                         {"ZorvUpgradePackages", "a file"}}));
}

TEST_F(PostAction, ShellCharactersInPathsAreNotShellSyntax) {
    const std::string odd = "/v 'o' $(touch x)`touch y`;z";
    // The odd path must fit the volume buffer, or this test would check truncation instead of
    // quoting.
    ASSERT_LT(odd.size(), sizeof(gszVolume));
    Use(odd, odd + "/upd@te \"$(touch w)\"", 64 * kMiB);
    Platform(true, false);
    for (bool decompress : {false, true}) {
        SCOPED_TRACE(decompress);
        std::string tar = Tarball();
        WriteFile(patch_ + "/packages/A.spk", "a");
        WriteFile(patch_ + "/indexdb.txz", "index");
        // Sizes 256 decompresses and Sizes 0 moves, so both code paths get the odd paths.
        ASSERT_EQ(Run(Sizes(decompress ? 256 : 0)), 0);
        if (decompress) {
            EXPECT_EQ(CksumOf(Staged("ZorvUpgrade.tar")), tar);
        }
        ExpectChecksumLineFor(decompress ? "ZorvUpgrade.tar" : "ZorvUpgrade.tar.gz");
        EXPECT_EQ(ReadFile(Staged("ZorvUpgradePackages/A.spk")), "a");
        EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "index");
        // None of the commands embedded in the paths may have run. The empty string checks the
        // file system root, where a shell started elsewhere could have written.
        for (const char *made : {"x", "y", "z", "w"})
            for (const std::string &dir : {patch_, volume_, std::string()})
                EXPECT_FALSE(Exists(dir + "/" + made)) << dir << "/" << made;
    }
}

// ---- Links and special files ---------------------------------------------

TEST_F(PostAction, WhatIsPlantedAtTheStagedNamesIsReplacedNeverFollowed) {
    Platform(true, false);
    const std::vector<std::string> names = {"ZorvUpgrade.tar",        "ZorvUpgrade.tar.gz",    "checksum.zorv",
                                            "ZorvUpgradePackages",    "ZorvUpgradeIndexdb.txz",
                                            "ZorvUpgradeZorvhdpackImg.txz"};
    std::vector<std::string> paths;
    for (const auto &n : names) paths.push_back(Staged(n));
    // Each planted kind is tried against both staging forms. Every staged name gets a planted
    // entry aimed at /tmp/elsewhere.
    for (planted::Kind kind : planted::kAllKinds) {
        for (bool decompress : {true, false}) {
            SCOPED_TRACE(planted::Name(kind) + (decompress ? " decompressed" : " moved"));
            std::string tar = Tarball();
            std::string tgz = ReadFile(patch_ + "/hda1.tgz");
            WriteFile(patch_ + "/packages/A.spk", "a");
            WriteFile(patch_ + "/indexdb.txz", "index");
            WriteFile(patch_ + "/zorvhdpack_img.txz", "images");
            auto entries = planted::PlantAll(kind, paths, "/tmp/elsewhere");
            ASSERT_EQ(Run(Sizes(decompress ? 256 : 0)), 0);

            std::string staged = decompress ? "ZorvUpgrade.tar" : "ZorvUpgrade.tar.gz";
            ExpectChecksumLineFor(staged);
            if (decompress) {
                EXPECT_EQ(CksumOf(Staged(staged)), tar);
            } else {
                EXPECT_EQ(ReadFile(Staged(staged)), tgz);
            }
            // The form not chosen must be gone even though something was planted at its name.
            EXPECT_FALSE(Exists(Staged(decompress ? "ZorvUpgrade.tar.gz" : "ZorvUpgrade.tar")));
            EXPECT_EQ(Names(Staged("ZorvUpgradePackages")), std::vector<std::string>{"A.spk"});
            EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "index");
            EXPECT_EQ(ReadFile(Staged("ZorvUpgradeZorvhdpackImg.txz")), "images");
            for (const auto &e : entries) {
                planted::ExpectElsewhereUntouched(e);
                // symlink_status does not follow links, so ZorvUpgradePackages must be a real
                // directory, not a link to one.
                if (e.path == Staged("ZorvUpgradePackages")) {
                    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(e.path)));
                } else if (Exists(e.path)) {
                    planted::ExpectOwnFile(e);
                }
            }
            // Clearing every staged name gives the next kind a clean volume.
            for (const auto &p : paths) RemoveAll(p);
        }
    }
}

TEST_F(PostAction, PatchEntriesThatAreNoFilesAreNotStaged) {
    // Staged by a move, a link would be staged as the link, and a FIFO or a
    // device as the node; decompressed, a FIFO would block the run.
    Platform(true, false);
    MakeDirs("/tmp/elsewhere");
    WriteSystemTarball("/tmp/elsewhere/hda1.tgz", 256 * kKiB);
    MakeDirs("/tmp/elsewhere/dir");
    const struct {
        const char *name;
        std::function<void(const std::string &)> plant;
    } kinds[] = {
        {"link to a tarball", [](const std::string &p) { symlink("/tmp/elsewhere/hda1.tgz", p.c_str()); }},
        {"link to no file", [](const std::string &p) { symlink("/tmp/elsewhere/none", p.c_str()); }},
        {"FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }},
        {"device", [](const std::string &p) { symlink("/dev/zero", p.c_str()); }},
        {"directory", [](const std::string &p) { MakeDirs(p); }},
    };
    for (const auto &k : kinds) {
        for (bool decompress : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (decompress ? " decompressed" : " moved"));
            RemoveAll(patch_ + "/hda1.tgz");
            k.plant(patch_ + "/hda1.tgz");
            // The inode is recorded before the run, so the check afterwards shows the planted
            // entry was neither replaced nor moved.
            struct stat before;
            ASSERT_EQ(lstat((patch_ + "/hda1.tgz").c_str(), &before), 0);
            SyslogClear();
            // Both forms fail with 26 and stage nothing, not even a checksum line.
            EXPECT_EQ(Run(Sizes(decompress ? 256 : 0)), 26);
            EXPECT_TRUE(SyslogContains(patch_ + "/hda1.tgz is not a regular file"));
            for (const char *staged : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "checksum.zorv"})
                EXPECT_FALSE(Exists(Staged(staged))) << staged;
            struct stat after;
            ASSERT_EQ(lstat((patch_ + "/hda1.tgz").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
    // The same entries in place of the package and data files are not
    // moved; only logged, as any failed move.
    RemoveAll(patch_ + "/hda1.tgz");
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        for (const char *source : {"packages", "indexdb.txz", "zorvhdpack_img.txz"}) RemoveAll(patch_ + "/" + source);
        // A directory at "packages" is what a real package set looks like, so it is not planted
        // there, and its move is expected not to be logged as failed.
        bool directory = std::string(k.name) == "directory";
        k.plant(patch_ + "/indexdb.txz");
        k.plant(patch_ + "/zorvhdpack_img.txz");
        if (!directory) k.plant(patch_ + "/packages");
        SyslogClear();
        // Failed package or data moves do not change the run's result of 0.
        ASSERT_EQ(Run(Sizes(256)), 0);
        EXPECT_TRUE(SyslogContains("mv indexdb.txz to /volume1/ZorvUpgradeIndexdb.txz fail."));
        EXPECT_TRUE(SyslogContains("mv zorvhdpack_img.txz to /volume1/ZorvUpgradeZorvhdpackImg.txz fail."));
        EXPECT_EQ(SyslogContains("mv packages to /volume1/ZorvUpgradePackages fail."), !directory);
        for (const char *staged : {"ZorvUpgradeIndexdb.txz", "ZorvUpgradeZorvhdpackImg.txz", "ZorvUpgradePackages"})
            EXPECT_FALSE(Exists(Staged(staged))) << staged;
        // Nothing the moves did may reach through a planted entry into /tmp/elsewhere.
        EXPECT_TRUE(std::filesystem::is_directory("/tmp/elsewhere/dir"));
    }
}

// ---- The whole step ------------------------------------------------------

TEST_F(PostAction, WithoutTarballNothingIsStagedButTheMovesRun) {
    Platform(true, false);
    WriteFile(patch_ + "/indexdb.txz", "index");
    ASSERT_EQ(Run(Sizes(256)), 0);
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar")));
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar.gz")));
    EXPECT_FALSE(Exists(Staged("checksum.zorv")));
    EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "index");
    // Even with nothing staged, the step ends by reporting 100 percent.
    EXPECT_EQ(ReadProgress(), "C:100:      ");
}

TEST_F(PostAction, SmallAndGroupUpdatesOnlyReportProgress) {
    Platform(false, true);  // a copy would fail with 61: none may be tried
    Tarball();
    WriteFile(patch_ + "/indexdb.txz", "index");
    for (bool group : {false, true}) {
        SCOPED_TRACE(group);
        // The group flag and the small-update argument are set opposite to each other, so each
        // condition is tried on its own.
        gblGroupUpdate = group ? 1 : 0;
        RemoveAll("/tmp/update.progress");
        EXPECT_EQ(Run(Sizes(256), false, /*small=*/!group), 0);
        EXPECT_EQ(ReadProgress(), "C:100:      ");
        // The tarball and the data file stay in the patch directory, and no "root partition" line
        // is logged.
        EXPECT_TRUE(Exists(patch_ + "/hda1.tgz"));
        EXPECT_TRUE(Exists(patch_ + "/indexdb.txz"));
        EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar")));
        EXPECT_FALSE(SyslogContains("root partition"));
    }
}

}  // namespace
