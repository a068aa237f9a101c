// Whole update runs after a run killed part way, on the sample appliance:
// while the killed run's record lists backups, only a full update run may
// change the box; the others end with 15 before they change anything, and
// the record stays for the full run, which goes back to the box of before
// the kill when it fails late, whatever its patch or patch directory. The
// record ends when a run completes or the box boots another system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kept_backup_fixture.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"

using namespace appliance;
using namespace update_run;

namespace {

constexpr const char *kCutShort =
    "extramsg=\"An update was cut short: that update must be run again first, as a full update.\"\n";

// A run that is not a full update: its patch and its command line.
struct NotFullRun {
    std::string what;
    SampleUpdate patch;
    std::vector<std::string> args;
};

class KilledRunGate : public KeptBackupRun {
protected:
    // A patch of its own in `dir`, a newer build, that brings no kernel.
    SampleUpdate PatchWithoutAKernel(const std::string &dir, int build) {
        SampleOptions o = sample_.options;
        o.patchDir = dir;
        o.patchBuild = build;
        o.withZImage = false;
        return MakeSamplePatch(o);
    }
    // Another patch in `dir` whose flash stage is skipped: "noflashupdate"
    // is one of its files, listed in its checksum file.
    SampleUpdate PatchWithoutAFlashStage(const std::string &dir, int build) {
        SampleUpdate s = OtherPatch(dir, build);
        WriteFile(dir + "/noflashupdate", "");
        WriteFile(dir + "/checksum.zorv", ReadFile(dir + "/checksum.zorv") + ChecksumLine(dir, "noflashupdate"));
        return s;
    }
    // A group update of a patch without a kernel, a patch whose flash stage
    // is skipped, and a small update of the killed run's patch.
    std::vector<NotFullRun> NotFullRuns(const SampleUpdate &killed) {
        return {{"a group update", PatchWithoutAKernel("/volume1/upd@te-g", 7322), {"-g"}},
                {"a patch with noflashupdate", PatchWithoutAFlashStage("/volume1/upd@te-n", 7323), {}},
                {"a small update", killed, {"-r", killed.options.volume}}};
    }
    // Each run ends with 15 at its start, its message asks for the cut
    // update again, and nothing changed: no operation that changes the
    // flash, the box as the kill left it, the record as it was.
    void ExpectEachStoppedAndNothingChanged(const std::vector<NotFullRun> &runs, const Box &killed) {
        const std::string record = ReadFile(UPDT_KEPT_RECORD_FILE);
        for (const NotFullRun &p : runs) {
            SCOPED_TRACE(p.what);
            ClearFlashJournal();
            ExpectFailedIn(RunOf(p.patch, p.args), 'A', 15);
            EXPECT_EQ(ReadFile("/tmp/update.message"), kCutShort);
            EXPECT_TRUE(SyslogContains("the box is not whole since a run was killed"));
            EXPECT_EQ(FlashChangingOps(), std::vector<std::string>{});
            ExpectBox(Snapshot(), killed);
            EXPECT_EQ(ReadFileIfExists(UPDT_KEPT_RECORD_FILE).value_or(""), record);
            SyslogClear();
        }
    }
};

class RunsThatAreNotFullAfterAKill : public KilledRunGate, public ::testing::WithParamInterface<int> {};

// Killed in its kernel write: the box is not whole. A group update, a patch
// whose flash stage is skipped and a small update would neither go back to
// the killed run's backups nor make the flash whole: each ends with 15 and
// changes nothing. The record stays, so a full run that then fails late
// (in its flash write, or in its staging) puts back the box of before the
// kill: flash, boot files verifying, the earlier update's staging and
// migration copy.
TEST_P(RunsThatAreNotFullAfterAKill, InTheKernelWriteAreStoppedAndTheRecordStays) {
    const Box before = BoardAfterAnEarlierUpdate(true);
    const SampleUpdate a = sample_;
    const std::vector<NotFullRun> runs = NotFullRuns(a);
    KillInTheKernelWrite(a);
    const Box killed = Snapshot();
    ASSERT_FALSE(killed.chip == before.chip);
    ExpectEachStoppedAndNothingChanged(runs, killed);

    RunFailingLate(a, GetParam());
    EXPECT_TRUE(SyslogContains("left are kept: boot files, flash"));
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
    EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
}

// Killed in its decompression, its flash stage complete and its migration
// copy already in the place of the earlier update's: a small update ends
// with 15 and changes nothing. The next full run that fails late puts back
// the box of before the kill, the earlier update's migration copy with it,
// which the recovery check accepts.
TEST_P(RunsThatAreNotFullAfterAKill, InTheDecompressionAreStoppedAndTheRecordStays) {
    const Box before = BoardAfterAnEarlierUpdate(true);
    const SampleUpdate a = sample_;
    KillInTheDecompression(a);
    const Box killed = Snapshot();
    ASSERT_FALSE(killed.chip == before.chip);
    ASSERT_NE(killed.recovery.zorv.at("patch/VERSION"), before.recovery.zorv.at("patch/VERSION"));
    ExpectEachStoppedAndNothingChanged({{"a small update", a, {"-r", a.options.volume}}}, killed);

    RunFailingLate(a, GetParam());
    EXPECT_TRUE(SyslogContains("left are kept: boot files, flash, migration copy"));
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
    EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
}

INSTANTIATE_TEST_SUITE_P(LateFailures, RunsThatAreNotFullAfterAKill, ::testing::Values(20, 26), LateFailureName);

// ---- What comes after a kill in the kernel write --------------------------

enum class Then {
    kNewPatchInTheKilledRunsDirectoryFailsLate,  // unpacked where the killed patch was, with `code`
    kAnotherPatchCompletes,
    kGroupUpdateAfterABootIntoAnotherSystem,
};

struct AfterTheKill {
    std::string label;
    bool emmc;
    Then then;
    int code;  // the late failure: 20 in the flash write, 26 in the staging
};

void PrintTo(const AfterTheKill &c, std::ostream *os) { *os << c.label; }

class AfterAKillInTheKernelWrite : public KilledRunGate, public ::testing::WithParamInterface<AfterTheKill> {
protected:
    // The box boots another system: its installed "VERSION" is another.
    static void BootAnotherSystem() {
        std::string version = ReadFile("/etc.defaults/VERSION");
        const size_t at = version.find("\"7300\"");
        ASSERT_NE(at, std::string::npos);
        WriteFile("/etc.defaults/VERSION", version.replace(at, 6, "\"7310\""));
    }
    void ExpectNoMarks() {
        EXPECT_FALSE(Exists(Staged("b@ckup/.complete")));
        if (emmc_) {
            EXPECT_FALSE(Exists(Staged("zorvb@ckup/.complete")));
        }
    }
};

// A killed in its kernel write, then:
// - the next patch unpacked into A's directory, removed whole and made
//   anew as a download does, fails late: the flash backup lies on the
//   volume and outlives the directory, so the box of before the kill comes
//   back (flash, boot files verifying, staging and migration copy);
// - another patch completes: the record ends with it, no mark is left, and
//   the box is the new one, verifying;
// - the box boots another system: the record no longer stands, and a group
//   update is let through; it writes what it brings over what the kill left.
TEST_P(AfterAKillInTheKernelWrite, TheRecordStandsUntilARunCompletesOrAnotherSystemBoots) {
    const AfterTheKill &c = GetParam();
    const Box before = BoardAfterAnEarlierUpdate(c.emmc);
    const SampleUpdate a = sample_;
    KillInTheKernelWrite(a);
    const Box killed = Snapshot();
    ASSERT_FALSE(killed.chip == before.chip);
    ASSERT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));

    switch (c.then) {
    case Then::kNewPatchInTheKilledRunsDirectoryFailsLate: {
        RemoveAll(a.options.patchDir);
        const SampleUpdate next = OtherPatch(a.options.patchDir, 7322);
        RunFailingLate(next, c.code);
        EXPECT_TRUE(SyslogContains(c.emmc ? "left are kept: boot files, flash" : "left are kept: flash"));
        ExpectBox(Snapshot(), before);
        if (c.emmc) {
            EXPECT_EQ(BootVerifies(), 0);
        }
        EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
        break;
    }
    case Then::kAnotherPatchCompletes: {
        const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
        RunResult r = RunOf(b);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadProgress(), "R:0:        ");
        const Box now = Snapshot();
        ExpectTheCompletedBox(b, before, now);
        EXPECT_EQ(now.stagedVerifies, 0);
        if (c.emmc) {
            EXPECT_EQ(BootVerifies(), 0);
        }
        EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
        ExpectNoMarks();
        break;
    }
    case Then::kGroupUpdateAfterABootIntoAnotherSystem: {
        BootAnotherSystem();
        const SampleUpdate g = PatchWithoutAKernel("/volume1/upd@te-g", 7323);
        RunResult r = RunOf(g, {"-g"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(SyslogContains("the box has booted another system since"));
        EXPECT_NE(ReadFileIfExists("/tmp/update.message").value_or(""), kCutShort);
        EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));
        ExpectTheCompletedBox(g, killed, Snapshot());
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kills, AfterAKillInTheKernelWrite,
    ::testing::Values(
        AfterTheKill{"ANewPatchInItsDirectoryOnAnMtdBoardThenItsFlashWriteFails", false,
                     Then::kNewPatchInTheKilledRunsDirectoryFailsLate, 20},
        AfterTheKill{"ANewPatchInItsDirectoryOnAnMtdBoardThenItsStagingFails", false,
                     Then::kNewPatchInTheKilledRunsDirectoryFailsLate, 26},
        AfterTheKill{"ANewPatchInItsDirectoryOnAnEmmcBoardThenItsFlashWriteFails", true,
                     Then::kNewPatchInTheKilledRunsDirectoryFailsLate, 20},
        AfterTheKill{"ANewPatchInItsDirectoryOnAnEmmcBoardThenItsStagingFails", true,
                     Then::kNewPatchInTheKilledRunsDirectoryFailsLate, 26},
        AfterTheKill{"AnotherPatchCompletes", true, Then::kAnotherPatchCompletes, 0},
        AfterTheKill{"AGroupUpdateAfterABootIntoAnotherSystem", false, Then::kGroupUpdateAfterABootIntoAnotherSystem,
                     0}),
    [](const ::testing::TestParamInfo<AfterTheKill> &info) { return info.param.label; });

}  // namespace
