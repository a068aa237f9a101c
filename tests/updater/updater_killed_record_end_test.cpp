// When the record of a killed run's backups ends, seen through whole update
// runs on the sample appliance: its removal is on disk before the marks of
// the backups go, and only the run's own staging, whole, as the record
// identifies it, tells that the killed run's system was staged complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fault_env.h"
#include "kept_backup_fixture.h"
#include "other_user.h"
#include "sample_run.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"
#include "updater_kept_record.h"

using namespace appliance;
using namespace update_run;

namespace {

// ---- The record goes before the marks ---------------------------------------

// How the run that ends the record ends.
enum class Ending { kCompletes, kRollsBackAKilledRunsBackups };

std::string EndingName(const ::testing::TestParamInfo<Ending> &info) {
    return info.param == Ending::kCompletes ? "ARunThatCompletes" : "ARollbackFromAKilledRunsBackups";
}

void PrintTo(Ending e, std::ostream *os) { *os << (e == Ending::kCompletes ? "completes" : "rolls back"); }

class RecordAndMarks : public KeptBackupRun, public ::testing::WithParamInterface<Ending> {};

bool IsMark(const std::string &path) {
    return path == "/volume1/b@ckup/.complete" || path == "/volume1/zorvb@ckup/.complete";
}

// A mark outlives a power cut that the record's change does not: a later run
// would then find a record that still lists a backup whose mark holds, and
// put back a box that is no longer the last whole one. Before each mark
// goes, the record has changed (rewritten without that backup, or removed),
// and that change is on disk: its directory synced in between. Once all
// marks are gone, so is the record.
TEST_P(RecordAndMarks, TheRecordsChangeIsOnDiskBeforeAMarkGoes) {
    MakeBoard(true);
    if (GetParam() == Ending::kRollsBackAKilledRunsBackups) {
        KillInTheKernelWrite(sample_);
        DecompressionFails(true);
    }
    RunOptions opt;
    opt.journal = kJournalSyncs | kJournalRenames | kJournalRemovals | kJournalCreations;
    RunResult r = sample_run::Run(sample_, {}, Sys405Answer::Success(), opt);
    DecompressionFails(false);
    ASSERT_EQ(r.status, GetParam() == Ending::kCompletes ? 0 : 26) << r.err;
    const std::string file = UPDT_KEPT_RECORD_FILE;
    std::vector<std::string> lines;
    for (const auto &e : r.journal) lines.push_back(e.Line());
    size_t marks = 0;
    std::optional<size_t> lastChange;
    for (size_t i = 0; i < lines.size(); ++i) {
        const JournalEntry &e = r.journal[i];
        if ((e.call == "rename" && e.paths.size() == 2 && e.paths[1] == file) ||
            (e.call == "unlink" && e.paths[0] == file)) {
            lastChange = i;
            continue;
        }
        // An unlink that clears the name for a mark about to be written
        // releases nothing.
        if (e.call != "unlink" || !IsMark(e.paths[0]) ||
            std::find(lines.begin() + static_cast<ptrdiff_t>(i), lines.end(), "create " + e.paths[0]) != lines.end())
            continue;
        SCOPED_TRACE(lines[i]);
        ++marks;
        ASSERT_TRUE(lastChange) << "the record never changed before the mark went";
        bool synced = false;
        for (size_t j = *lastChange + 1; j < i; ++j) synced = synced || lines[j] == "fsync " UPDT_KEPT_RECORD_DIR;
        EXPECT_TRUE(synced) << "the record's change is not on disk before the mark goes: " << lines[*lastChange];
    }
    EXPECT_GE(marks, 2u);
    ASSERT_TRUE(lastChange);
    EXPECT_EQ(lines[*lastChange], "unlink " + file);
    EXPECT_FALSE(Exists(file));
    if (HasFailure()) {
        std::string journal;
        for (const std::string &line : lines) journal += line + "\n";
        ADD_FAILURE() << "the run's journal:\n" << journal;
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, RecordAndMarks,
                         ::testing::Values(Ending::kCompletes, Ending::kRollsBackAKilledRunsBackups), EndingName);

// ---- A staging that is not the killed run's ----------------------------------

// What the volume holds after a run killed just before its record went, its
// staging complete (its tarball and line on disk, and the record naming
// them), when the next run starts.
enum class Spoiled {
    kTarballRewrittenInPlace,  // the same file, of the recorded size, other bytes
    kTheirLine,                // another user's "checksum.zorv" with exactly the recorded line
};

struct SpoiledCase {
    std::string label;
    Spoiled spoiled;
    int code;  // how the next run fails late
};

void PrintTo(const SpoiledCase &c, std::ostream *os) { *os << c.label; }

class SpoiledStaging : public KeptBackupRun, public ::testing::WithParamInterface<SpoiledCase> {
protected:
    static updt_kept::UPDT_KEPT_RECORD Record() {
        const std::string bytes = ReadFile(UPDT_KEPT_RECORD_FILE);
        updt_kept::UPDT_KEPT_RECORD rec = {};
        EXPECT_EQ(bytes.size(), sizeof(rec));
        memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof(rec)));
        return rec;
    }
    // Other bytes over the middle of the file, through the file itself.
    static void RewriteInPlace(const std::string &path) {
        struct stat was, is;
        ASSERT_EQ(stat(path.c_str(), &was), 0);
        const std::string cksum = CksumOf(path);
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string other(64u << 10, 'Z');
        EXPECT_EQ(pwrite(fd, other.data(), other.size(), was.st_size / 2), static_cast<ssize_t>(other.size()));
        EXPECT_EQ(close(fd), 0);
        ASSERT_EQ(stat(path.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino);
        EXPECT_EQ(is.st_size, was.st_size);
        EXPECT_NE(CksumOf(path), cksum);
    }
    // On the volume, sticky now, the name is free for a moment: the other
    // user takes it with a file of their own holding the recorded line.
    void TheirLineAtTheFreeName(const std::string &line) {
        ASSERT_EQ(chmod(sample_.options.volume.c_str(), 01777), 0);
        RemoveAll(Staged("checksum.zorv"));
        ASSERT_TRUE(other_user::Does([&] { return other_user::WriteNewFile(Staged("checksum.zorv"), line); }));
    }
    // Theirs still: never used, emptied, removed, or taken over.
    void ExpectTheirLine(const std::string &line) {
        struct stat st;
        ASSERT_EQ(lstat(Staged("checksum.zorv").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, other_user::kUid);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadFile(Staged("checksum.zorv")), line);
    }
};

// Only the run's own staging, whole, ends the record: the tarball the record
// identifies holding the recorded CRC, and root's own "checksum.zorv" with
// the recorded line. The same file rewritten in place to other bytes of the
// recorded size, or another user's file that holds exactly the recorded
// line, is no staging of the killed run's: the next run keeps its backups,
// and its late failure puts back the box of before the killed run (flash,
// boot files verifying, the earlier update's migration copy), leaving the
// volume as it found it.
TEST_P(SpoiledStaging, DoesNotEndTheKilledRunsRecord) {
    const SpoiledCase &c = GetParam();
    const Box before = BoardAfterAnEarlierUpdate(true);
    RunResult r = RunOf(sample_, {}, UnlinkKillEnv(UPDT_KEPT_RECORD_FILE));
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    ASSERT_EQ(ChecksumDirVerify(sample_.options.volume.c_str()), 0);
    const updt_kept::UPDT_KEPT_RECORD rec = Record();
    ASSERT_NE(rec.ulParts & updt_kept::kStaged, 0u);
    const std::string line = ReadFile(Staged("checksum.zorv"));
    ASSERT_EQ(line, std::string(rec.szStagedLine) + "\n");
    SyslogClear();
    if (c.spoiled == Spoiled::kTarballRewrittenInPlace)
        RewriteInPlace(Staged(rec.szStagedName));
    else
        TheirLineAtTheFreeName(line);
    if (HasFatalFailure()) return;
    const Box found = Snapshot();

    RunFailingLate(sample_, c.code);
    EXPECT_FALSE(SyslogContains("staged its system whole"));
    EXPECT_TRUE(SyslogContains("left are kept: boot files, flash, migration copy"));
    Box expected = before;
    expected.staged = found.staged;
    expected.stagedVerifies = found.stagedVerifies;
    ExpectBox(Snapshot(), expected);
    EXPECT_EQ(BootVerifies(), 0);
    if (c.spoiled == Spoiled::kTheirLine) ExpectTheirLine(line);
}

INSTANTIATE_TEST_SUITE_P(
    Stagings, SpoiledStaging,
    ::testing::Values(SpoiledCase{"TarballRewrittenInPlaceThenAFlashWriteFails", Spoiled::kTarballRewrittenInPlace, 20},
                      SpoiledCase{"TarballRewrittenInPlaceThenAStagingFails", Spoiled::kTarballRewrittenInPlace, 26},
                      SpoiledCase{"AnotherUsersLineThenAFlashWriteFails", Spoiled::kTheirLine, 20},
                      SpoiledCase{"AnotherUsersLineThenAStagingFails", Spoiled::kTheirLine, 26}),
    [](const ::testing::TestParamInfo<SpoiledCase> &info) { return info.param.label; });

}  // namespace
