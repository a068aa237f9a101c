// The decompression child as the staging runs it: its progress formula, the
// progress file written while xz runs, and every way it can end (a corrupt
// tarball, xz failing or killed, a full volume, a status lost to SIGCHLD
// ignored) failing the post-action with 26 and nothing of it left staged.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <climits>
#include <string>

#include "post_action_fixture.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;
using namespace post_action;

namespace {

// A stand-in for "/usr/bin/xz" that writes `bytes` to the tarball and then
// kills the decompression child: the nearest ancestor that has the same
// name as its own parent (the updater's fork of itself).
std::string KillingXz(uint64_t bytes) {
    return "#!/bin/sh\nhead -c " + std::to_string(bytes) +
           " /dev/zero\n"
           "p=$PPID\n"
           "while [ \"$p\" -gt 1 ]; do\n"
           "  pp=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)\n"
           "  if [ \"$(cat /proc/$p/comm)\" = \"$(cat /proc/$pp/comm)\" ]; then kill -KILL $p; exit 0; fi\n"
           "  p=$pp\n"
           "done\n"
           "exit 3\n";
}

// ---- Progress formula ----------------------------------------------------

TEST(DecompressProgress, SeventyAtTheExpectedSize) {
    struct Case {
        int64_t written, extractKB;
        int value;
    } cases[] = {
        {512 * static_cast<int64_t>(kMiB), 1048576, 35},  // half of 1 GiB
        {0, 1048576, 0},
        {1048576, 1024, 70},
        {2 * 1048576, 1024, 140},                          // larger than expected: capped when written
        {1048576, 0, 0},                                   // no expected size: no division by zero
        {1048576, -8, 0},
        {INT64_MAX / 2, 1, static_cast<int>(INT_MAX * 0.7)},  // never wraps into a negative value
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + "/" + std::to_string(c.extractKB));
        EXPECT_EQ(UPDTDecompressProgress(c.written, c.extractKB), c.value);
    }
}

// ---- The decompression child --------------------------------------------

TEST_F(PostAction, DecompressionOnRequestFailsOnAFullVolume) {
    Use("/volume2", "/tmp/upd@te", 1 * kMiB);
    Platform(true, false);
    Tarball(4 * kMiB);
    EXPECT_EQ(Run(Sizes(4096), /*decompress=*/true), 26);
    EXPECT_TRUE(SyslogContains("Decompress hda1.tgz to ZorvUpgrade.tar"));
    EXPECT_TRUE(SyslogContains("Fail to move/extract hda1 and packages!!"));
    EXPECT_FALSE(Exists(Staged("ZorvUpgrade.tar")));
    EXPECT_TRUE(Exists(patch_ + "/hda1.tgz"));
    EXPECT_EQ(ReadProgress().substr(0, 2), "C:");
}

TEST_F(PostAction, FailingDecompressionIs26WithItsStagedFilesRemoved) {
    Platform(true, false);
    struct Case {
        std::string name, xz, logged;
    } cases[] = {
        {"corrupt tarball", "", "UPDTExecute("},
        {"xz exits with 1", "#!/bin/sh\nhead -c 70000 /dev/zero\nexit 1\n", "UPDTExecute("},
        {"child killed by a signal", KillingXz(70000), "the decompression was killed by signal 9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.xz.empty()) {
            WriteFile(patch_ + "/hda1.tgz", "not xz at all");
        } else {
            Tarball();
            InstallStandIn("/usr/bin/xz", c.xz);
        }
        WriteFile(patch_ + "/packages/old.spk", "a package");
        WriteFile(Staged("ZorvUpgradeIndexdb.txz"), "staged by an earlier run");
        SyslogClear();
        EXPECT_EQ(Run(Sizes(256), true), 26);
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_TRUE(SyslogContains("Fail to move/extract hda1 and packages!!"));
        for (const char *staged : {"ZorvUpgrade.tar", "ZorvUpgrade.tar.gz", "ZorvUpgradePackages", "checksum.zorv"})
            EXPECT_FALSE(Exists(Staged(staged))) << staged;
        // Only what this run staged goes.
        EXPECT_EQ(ReadFile(Staged("ZorvUpgradeIndexdb.txz")), "staged by an earlier run");
        EXPECT_TRUE(Exists(patch_ + "/packages/old.spk"));  // no moves after a failure
        EXPECT_TRUE(Exists(patch_ + "/hda1.tgz"));
    }
}

TEST_F(PostAction, LostChildStatusFailsInsteadOfPollingForever) {
    Platform(true, false);
    Tarball();
    // With SIGCHLD ignored the kernel discards the child's status.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    UPDT_PATCH_INFO sizes = Sizes(256);
    auto start = std::chrono::steady_clock::now();
    int rc = UPDTStageHda1(&sizes, 1);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(SyslogContains("failed to wait for the decompression"));
}

TEST_F(PostAction, ProgressWhileDecompressing) {
    Platform(true, false);
    // The stand-in writes 1 MiB, waits past the next poll, notes the
    // progress line, and does the same for a second MiB.
    InstallStandIn("/usr/bin/xz",
                   "#!/bin/sh\n"
                   "for i in 1 2; do\n"
                   "  head -c 1048576 /dev/zero\n"
                   "  sleep 1.5\n"
                   "  cut -d: -f1-2 /tmp/update.progress >> /tmp/seen\n"
                   "done\n");
    struct Case {
        int64_t extractKB;
        std::string seen;
    } cases[] = {
        {2048, "C:35\nC:70\n"},
        {1024, "C:70\nC:100\n"},  // more than expected: capped at 100
        {0, "C:0\nC:0\n"},        // nothing to scale by; the child's status decides
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extractKB);
        WriteFile(patch_ + "/hda1.tgz", "stand-in input");
        RemoveAll("/tmp/seen");
        UPDT_PATCH_INFO sizes = Sizes(c.extractKB);
        ASSERT_EQ(UPDTStageHda1(&sizes, 1), 0);
        EXPECT_EQ(ReadFile("/tmp/seen"), c.seen);
        EXPECT_EQ(ReadFile(Staged("ZorvUpgrade.tar")).size(), 2 * kMiB);
    }
}

}  // namespace
