// A staging of the system tarball that fails over an earlier update's, not
// booted yet, seen through whole update runs on the sample appliance: the
// earlier tarball, of either form, is kept whole while the run stages its
// own and goes back at its name when the staging fails, so that the
// rollback leaves the earlier update's box, its staged system verifying.
// Where it cannot go back, the run says that the box is not whole; a run
// killed once it left its name loses it.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fault_env.h"
#include "kept_backup_fixture.h"
#include "sample_run.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"

using namespace appliance;
using namespace update_run;

namespace {

// The form of a tarball on the volume: decompressed ("ZorvUpgrade.tar")
// where the volume has room, else moved ("ZorvUpgrade.tar.gz").
enum class Form { kDecompressed, kMoved };

// Where the staging of the newer update fails.
enum class Step {
    kMove,              // the rename of "hda1.tgz" onto the volume
    kMovedSync,         // the sync of the moved tarball
    kMovedLine,         // the write of the checksum line of the moved tarball
    kDecompression,     // xz
    kDecompressedLine,  // the write of the checksum line of the decompressed tarball
};

Form FormOf(Step step) {
    return step == Step::kMove || step == Step::kMovedSync || step == Step::kMovedLine ? Form::kMoved
                                                                                          : Form::kDecompressed;
}

std::string Name(Form form) { return form == Form::kMoved ? "ZorvUpgrade.tar.gz" : "ZorvUpgrade.tar"; }

struct FailedStaging {
    std::string label;
    Form earlier;
    Step step;
};

void PrintTo(const FailedStaging &c, std::ostream *os) { *os << c.label; }

// The names in the volume's top directory: no scratch directory of a run
// may stay behind one that put everything back.
std::set<std::string> TopNames(const std::string &volume) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(volume)) names.insert(e.path().filename());
    return names;
}

class StagingOverAnEarlierUpdate : public KeptBackupRun {
protected:
    // An earlier update completed, its tarball staged in the form `earlier`,
    // and the volume then left with room for `next` only: the box that a
    // failed staging of the sample must give back.
    Box EarlierUpdateStaged(Form earlier, Form next) {
        MakeBoard(false);
        if (earlier == Form::kMoved) FillVolume();
        CompleteAnEarlierUpdate();
        if (next == Form::kMoved && earlier == Form::kDecompressed) FillVolume();
        if (next == Form::kDecompressed && earlier == Form::kMoved) RemoveAll(Staged("filler"));
        const Box box = Snapshot();
        EXPECT_EQ(box.staged.count(Name(earlier)), 1u);
        EXPECT_EQ(box.staged.count(Name(earlier == Form::kMoved ? Form::kDecompressed : Form::kMoved)), 0u);
        EXPECT_EQ(box.stagedVerifies, 0);
        EXPECT_EQ(box.recovery.check, 0);
        return box;
    }
    // The faults that fail `step`.
    std::vector<std::string> FaultsOf(Step step) {
        const std::string line = Staged("checksum.zorv.zorvpart.*");
        switch (step) {
            case Step::kMove:
                return FaultEnv(Fault(Fault::kRename).Path("hda1.tgz").Error(EIO));
            case Step::kMovedSync:
                return FaultEnv(Fault(Fault::kSync).Path(Staged("ZorvUpgrade.tar.gz")).Error(EIO));
            case Step::kMovedLine:
            case Step::kDecompressedLine:
                return FaultEnv(Fault(Fault::kWrite).Path(line).Count(0).Error(ENOSPC));
            case Step::kDecompression:
                DecompressionFails(true);
                return {};
        }
        return {};
    }
};

class FailedStagingOverAnEarlierUpdate : public StagingOverAnEarlierUpdate,
                                         public ::testing::WithParamInterface<FailedStaging> {};

// A newer update's staging fails at `step`, over an earlier update's
// tarball of the same form or of the other: the run fails with 26 ("C:-26:",
// the box put back whole) and its rollback leaves exactly the earlier
// update's box: its flash, its migration copy, and its staged files, the
// earlier tarball among them at its name and verifying by the volume's
// "checksum.zorv". The newer patch keeps its "hda1.tgz" for the next run,
// and no scratch directory of the run stays on the volume.
TEST_P(FailedStagingOverAnEarlierUpdate, LeavesTheEarlierUpdatesStagingVerifying) {
    const FailedStaging &c = GetParam();
    const Box before = EarlierUpdateStaged(c.earlier, FormOf(c.step));
    const std::set<std::string> names = TopNames(sample_.options.volume);

    RunResult r = RunOf(sample_, {}, FaultsOf(c.step));
    DecompressionFails(false);
    ExpectFailedIn(r, 'C', 26);
    const Box now = Snapshot();
    ExpectBox(now, before);
    EXPECT_EQ(now.staged.count(Name(c.earlier)), 1u) << "the earlier update's tarball is gone";
    EXPECT_EQ(now.stagedVerifies, 0);
    EXPECT_EQ(ReadFile(Patch() + "/hda1.tgz"), sample_.tgz);
    EXPECT_EQ(TopNames(sample_.options.volume), names);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStagingOverAnEarlierUpdate,
    ::testing::Values(FailedStaging{"MoveFailsOverADecompressedOne", Form::kDecompressed, Step::kMove},
                      FailedStaging{"MoveFailsOverAMovedOne", Form::kMoved, Step::kMove},
                      FailedStaging{"SyncOfTheMovedFailsOverADecompressedOne", Form::kDecompressed, Step::kMovedSync},
                      FailedStaging{"SyncOfTheMovedFailsOverAMovedOne", Form::kMoved, Step::kMovedSync},
                      FailedStaging{"LineOfTheMovedFailsOverADecompressedOne", Form::kDecompressed, Step::kMovedLine},
                      FailedStaging{"LineOfTheMovedFailsOverAMovedOne", Form::kMoved, Step::kMovedLine},
                      FailedStaging{"DecompressionFailsOverADecompressedOne", Form::kDecompressed,
                                    Step::kDecompression},
                      FailedStaging{"DecompressionFailsOverAMovedOne", Form::kMoved, Step::kDecompression},
                      FailedStaging{"LineOfTheDecompressedFailsOverADecompressedOne", Form::kDecompressed,
                                    Step::kDecompressedLine},
                      FailedStaging{"LineOfTheDecompressedFailsOverAMovedOne", Form::kMoved,
                                    Step::kDecompressedLine}),
    [](const ::testing::TestParamInfo<FailedStaging> &info) { return info.param.label; });

// What keeps the earlier update's tarball from going back at its name.
enum class Stuck {
    kEarlierCannotLeaveTheScratch,  // every rename out of the scratch directory fails
    kNewerCannotLeaveTheName,       // the moved tarball, the only copy, cannot go back to the patch
};

struct UndoFailure {
    std::string label;
    Stuck stuck;
};

void PrintTo(const UndoFailure &c, std::ostream *os) { *os << c.label; }

class FailedStagingThatCannotBeUndone : public StagingOverAnEarlierUpdate,
                                        public ::testing::WithParamInterface<UndoFailure> {};

// The moved tarball's line cannot be written over an earlier update's moved
// tarball, and that one cannot go back at its name: the run keeps its code
// (26) but reports the box not whole ("N:-26:", and the message to run the
// update again), its flash rolled back to the earlier update's. Nothing
// that is the only copy of a system is removed: a newer tarball that could
// not leave the volume is still staged whole. The same update run again
// completes, its staging verifying.
TEST_P(FailedStagingThatCannotBeUndone, ReportsTheBoxNotWholeAndTheRetryCompletes) {
    const UndoFailure &c = GetParam();
    const Box before = EarlierUpdateStaged(Form::kMoved, Form::kMoved);
    std::vector<std::string> env = FaultsOf(Step::kMovedLine);
    const std::vector<std::string> stuck =
        c.stuck == Stuck::kEarlierCannotLeaveTheScratch
            ? FaultEnv(Fault(Fault::kRename).Path(Staged("ZorvUpgrade.tar.zorvkeep.*")).Count(0).Error(EIO))
            : FaultEnv(Fault(Fault::kRename).To("hda1.tgz").Count(0).Error(EIO));
    env.insert(env.end(), stuck.begin(), stuck.end());

    RunResult r = RunOf(sample_, {}, env);
    ExpectNotWhole(r, 26);
    EXPECT_TRUE(SyslogContains("the staged system could not be put back"));
    EXPECT_TRUE(FlashChipImage() == before.chip) << "the flash is not the earlier update's";
    if (c.stuck == Stuck::kNewerCannotLeaveTheName) {
        EXPECT_EQ(ReadFile(Staged("ZorvUpgrade.tar.gz")), sample_.tgz);
    } else {
        EXPECT_EQ(ReadFile(Patch() + "/hda1.tgz"), sample_.tgz);
    }

    SyslogClear();
    RunResult again = RunOf(sample_);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(ReadProgress(), "R:0:        ");
    EXPECT_EQ(ReadFile(Staged("ZorvUpgrade.tar.gz")), sample_.tgz);
    EXPECT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    ExpectTheCompletedBox(sample_, before, Snapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Undo, FailedStagingThatCannotBeUndone,
    ::testing::Values(UndoFailure{"TheEarlierCannotLeaveTheScratchDirectory", Stuck::kEarlierCannotLeaveTheScratch},
                      UndoFailure{"TheNewerCannotLeaveItsName", Stuck::kNewerCannotLeaveTheName}),
    [](const ::testing::TestParamInfo<UndoFailure> &info) { return info.param.label; });

// Where a newer update's run is killed: just before or just after the
// earlier update's tarball leaves its name for the newer one's.
struct KillAtTheEarlierTarball {
    std::string label;
    Fault::Action action;
};

void PrintTo(const KillAtTheEarlierTarball &c, std::ostream *os) { *os << c.label; }

class KilledAsTheEarlierTarballLeavesItsName : public StagingOverAnEarlierUpdate,
                                               public ::testing::WithParamInterface<KillAtTheEarlierTarball> {};

// An earlier update E completed, its system staged and verifying; a newer
// update A, its flash written and its tarball decompressed whole, is killed
// as E's tarball leaves its name for A's. The staging is not A's: the retry
// keeps A's backups, and its failed flash write puts back E's flash. Killed
// before the rename, E's staging is there as it was, verifying. Killed
// after it, E's tarball lay in A's scratch directory, which the retry
// removes: E's other staged files and its line stay, and the volume no
// longer verifies (the update must run again before the box restarts).
TEST_P(KilledAsTheEarlierTarballLeavesItsName, TheRetryKeepsTheBackupAndPutsBackTheEarlierFlash) {
    const KillAtTheEarlierTarball &c = GetParam();
    const Box afterE = EarlierUpdateStaged(Form::kDecompressed, Form::kDecompressed);
    RunResult r = RunOf(sample_, {}, FaultEnv(Fault(Fault::kRename).Path(Staged("ZorvUpgrade.tar")).Do(c.action)));
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    const Box killed = Snapshot();
    ASSERT_FALSE(killed.chip == afterE.chip);
    SyslogClear();

    RunFailingTheFlashWrite(sample_);
    EXPECT_TRUE(SyslogContains("left are kept"));
    Box expected = afterE;
    if (c.action == Fault::kKillAfter) {
        expected.staged.erase("ZorvUpgrade.tar");
        EXPECT_NE(killed.stagedVerifies, 0);
        expected.stagedVerifies = killed.stagedVerifies;
    }
    ExpectBox(Snapshot(), expected);
    for (const std::string &name : TopNames(sample_.options.volume))
        EXPECT_EQ(name.find(".zorvkeep."), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledAsTheEarlierTarballLeavesItsName,
    ::testing::Values(KillAtTheEarlierTarball{"JustBefore", Fault::kKillBefore},
                      KillAtTheEarlierTarball{"JustAfter", Fault::kKillAfter}),
    [](const ::testing::TestParamInfo<KillAtTheEarlierTarball> &info) { return info.param.label; });

}  // namespace
