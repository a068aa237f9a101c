// The record of a killed run's backups, seen through whole update runs on
// the sample appliance: the layouts it is read in (this updater's and the
// two before it, which a killed run of an older patch leaves), the record a
// run cannot read or may not trust, and the installed system that tells
// whether the box has booted another since.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fifo_wait_watch.h"
#include "kept_backup_fixture.h"
#include "other_user.h"
#include "sample_update.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"
#include "updater_kept_record.h"

using namespace appliance;
using namespace update_run;

namespace {

using updt_kept::UPDT_KEPT_RECORD;

// The record as the updater before this one wrote it.
struct RecordV3 {
    char szMagic[8];
    uint64_t ullToken;
    uint32_t ulParts;
    uint32_t ulInstalledCrc;
    uint64_t ullInstalledSize;
    uint32_t ulCopyHandleBytes;
    int32_t iCopyHandleType;
    unsigned char rgCopyHandle[128];
    char szFlashPatchDir[256];
    char szBootVolume[256];
    char szStagingVolume[256];
    char szStagedName[32];
    uint64_t ullStagedSize;
    uint32_t ulStagedCrc;
    uint32_t ulReserved;
    char szStagedLine[256];
};
static_assert(sizeof(RecordV3) == 1240);

// And as the one before that.
struct RecordV2 {
    char szMagic[8];
    uint64_t ullToken;
    uint32_t ulParts;
    uint32_t ulInstalledCrc;
    uint32_t ulInstalledSize;  // UINT32_MAX: a system partition with no system yet
    uint32_t ulPatchCrc;
    uint32_t ulPatchSize;
    uint32_t ulCopyHandleBytes;
    int32_t iCopyHandleType;
    uint32_t ulReserved;
    unsigned char rgCopyHandle[128];
    char szPatchDir[256];
    char szBootVolume[256];
    char szStagingVolume[256];
};
static_assert(sizeof(RecordV2) == 944);

enum class Layout { kV3, kV2 };

template <typename T>
std::string Bytes(const T &t) {
    return std::string(reinterpret_cast<const char *>(&t), sizeof(t));
}

UPDT_KEPT_RECORD Parse(const std::string &bytes) {
    UPDT_KEPT_RECORD rec = {};
    EXPECT_EQ(bytes.size(), sizeof(rec));
    memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof(rec)));
    return rec;
}

// The fields every layout shares, from the record `now`.
template <typename Old>
Old Earlier(const char (&magic)[8], const UPDT_KEPT_RECORD &now) {
    Old old = {};
    memcpy(old.szMagic, magic, sizeof(magic));
    old.ullToken = now.ullToken;
    old.ulParts = now.ulParts;
    old.ulInstalledCrc = now.ulInstalledCrc;
    old.ulCopyHandleBytes = now.ulCopyHandleBytes;
    old.iCopyHandleType = now.iCopyHandleType;
    memcpy(old.rgCopyHandle, now.rgCopyHandle, sizeof(old.rgCopyHandle));
    memcpy(old.szBootVolume, now.szBootVolume, sizeof(old.szBootVolume));
    return old;
}

// The backups of the record `now` as an earlier updater wrote them.
std::string InLayout(Layout layout, const UPDT_KEPT_RECORD &now) {
    if (layout == Layout::kV3) {
        RecordV3 old = Earlier<RecordV3>("ZUKEPT3", now);
        old.ullInstalledSize = now.ullInstalledSize;
        memcpy(old.szFlashPatchDir, now.szFlashDir, sizeof(old.szFlashPatchDir));
        return Bytes(old);
    }
    RecordV2 old = Earlier<RecordV2>("ZUKEPT2", now);
    old.ulInstalledSize = now.ullInstalledSize == UINT64_MAX ? UINT32_MAX : static_cast<uint32_t>(now.ullInstalledSize);
    memcpy(old.szPatchDir, now.szFlashDir, sizeof(old.szPatchDir));
    return Bytes(old);
}

class KilledRunsRecord : public KeptBackupRun {
protected:
    // Every kind of run (a full run of another patch, a group update, a
    // small update) ends with 15 at its start and changes nothing: no
    // operation that changes the flash, the box and the record as found.
    void ExpectEveryRunStopped(const SampleUpdate &other, const Box &found, const std::string &why) {
        const std::string record = ReadFileIfExists(UPDT_KEPT_RECORD_FILE).value_or("");
        const struct {
            const char *what;
            std::vector<std::string> args;
        } runs[] = {{"a full run", {}}, {"a group update", {"-g"}}, {"a small update", {"-r", other.options.volume}}};
        for (const auto &run : runs) {
            SCOPED_TRACE(run.what);
            ClearFlashJournal();
            ExpectFailedIn(RunOf(other, run.args), 'A', 15);
            EXPECT_TRUE(SyslogContains(why));
            EXPECT_EQ(FlashChangingOps(), std::vector<std::string>{});
            ExpectBox(Snapshot(), found);
            EXPECT_EQ(ReadFileIfExists(UPDT_KEPT_RECORD_FILE).value_or(""), record);
            SyslogClear();
        }
    }
};

// ---- Layouts ---------------------------------------------------------------

// A record this updater cannot read may be all that is left of the last
// whole box: whatever its size (this layout's, an earlier one's, none),
// every run ends with 15 and changes nothing, the record left as it is.
// Put back, the killed run's own record still serves: a late failure goes
// back to the box of before the kill.
TEST_F(KilledRunsRecord, OneOfAnUnknownLayoutStopsEveryRunAndChangesNothing) {
    MakeBoard(true);
    const Box before = Snapshot();
    const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
    KillInTheKernelWrite(sample_);
    const std::string record = ReadFile(UPDT_KEPT_RECORD_FILE);
    ASSERT_EQ(record.size(), sizeof(UPDT_KEPT_RECORD));
    std::string otherMagic = record, earlierSize = record.substr(0, sizeof(RecordV3));
    memcpy(otherMagic.data(), "ZUKEPT9", 8);
    const struct {
        const char *what;
        std::string bytes;
    } unknown[] = {
        {"this layout's size, another magic", otherMagic},
        {"the earlier layout's size, this layout's magic", earlierSize},
        {"the layout before's size, no magic", std::string(sizeof(RecordV2), 'x')},
    };
    for (const auto &u : unknown) {
        SCOPED_TRACE(u.what);
        WriteFile(UPDT_KEPT_RECORD_FILE, u.bytes, 0600);
        ExpectEveryRunStopped(b, Snapshot(), "is of a layout this updater cannot read");
    }

    WriteFile(UPDT_KEPT_RECORD_FILE, record, 0600);
    RunFailingLate(b, 20);
    EXPECT_TRUE(SyslogContains("left are kept: boot files, flash"));
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
}

struct EarlierLayout {
    std::string label;
    Layout layout;
    int code;  // how the run after the kill fails late
};

void PrintTo(const EarlierLayout &e, std::ostream *os) { *os << e.label; }

class EarlierLayoutRecord : public KilledRunsRecord, public ::testing::WithParamInterface<EarlierLayout> {};

// A patch brings its own updater: the run killed (here in its
// decompression, its migration copy in place of the earlier update's) may
// have been of an updater before this one, whose record has that layout.
// This updater reads it as such and keeps every backup it lists: another
// patch that fails late goes back to the box of before the kill, the boot
// files verifying and the earlier update's migration copy, which the
// recovery check accepts.
TEST_P(EarlierLayoutRecord, IsReadAndTheKilledRunsBackupsAreKept) {
    const EarlierLayout &e = GetParam();
    const Box before = BoardAfterAnEarlierUpdate(true);
    const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
    KillInTheDecompression(sample_);
    const UPDT_KEPT_RECORD now = Parse(ReadFile(UPDT_KEPT_RECORD_FILE));
    ASSERT_NE(now.ulParts & updt_kept::kPreviousCopy, 0u);
    WriteFile(UPDT_KEPT_RECORD_FILE, InLayout(e.layout, now), 0600);

    RunFailingLate(b, e.code);
    EXPECT_TRUE(SyslogContains("left are kept: boot files, flash, migration copy"));
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EarlierLayoutRecord,
                         ::testing::Values(EarlierLayout{"ThirdThenAFlashWriteFails", Layout::kV3, 20},
                                           EarlierLayout{"ThirdThenAStagingFails", Layout::kV3, 26},
                                           EarlierLayout{"SecondThenAFlashWriteFails", Layout::kV2, 20},
                                           EarlierLayout{"SecondThenAStagingFails", Layout::kV2, 26}),
                         [](const ::testing::TestParamInfo<EarlierLayout> &info) { return info.param.label; });

// In the installer environment, on a system partition with no system yet,
// the updater before this one recorded the installed system by a size no
// file has (UINT32_MAX in its layout). With the partition still without a
// "VERSION", that is the same box, not a boot into another system: the
// retry keeps the killed run's flash backup, and its late failure puts back
// the flash of before the kill.
TEST_F(KilledRunsRecord, OneOfTheLayoutBeforeOnAPartitionWithNoSystemYetIsKept) {
    MakeBoard(false);
    SetInstallerEnvironment(true);
    MountDevice("/dev/sda1", "/mnt/system", "ext4");
    RemoveAll("/mnt/system/etc.defaults/VERSION");
    Unmount("/mnt/system");
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    if (Mounted("/tmpRoot")) Unmount("/tmpRoot");
    MountDevice("/dev/sda1", "/mnt/system", "ext4");
    const std::string path = std::string("/mnt/system") + UPDT_KEPT_RECORD_FILE;
    const UPDT_KEPT_RECORD now = Parse(ReadFile(path));
    ASSERT_EQ(now.ullInstalledSize, UINT64_MAX);
    const std::string v2 = InLayout(Layout::kV2, now);
    ASSERT_EQ(reinterpret_cast<const RecordV2 *>(v2.data())->ulInstalledSize, UINT32_MAX);
    WriteFile(path, v2, 0600);
    Unmount("/mnt/system");
    // The reboot into the installer: its own file system starts empty.
    RemoveAll(UPDT_KEPT_RECORD_DIR);

    RunFailingLate(sample_, 20);
    EXPECT_FALSE(SyslogContains("booted another system"));
    EXPECT_TRUE(SyslogContains("left are kept: flash"));
    ExpectBox(Snapshot(), before);
}

// ---- A record that may not be trusted, a box that cannot be told -----------

struct RecordDir {
    std::string label;
    uid_t owner;
    mode_t mode;
};

void PrintTo(const RecordDir &d, std::ostream *os) { *os << d.label; }

class UntrustedRecordDirectory : public KilledRunsRecord, public ::testing::WithParamInterface<RecordDir> {
protected:
    static void SetRecordDirectory(uid_t owner, mode_t mode) {
        MakeDirs(UPDT_KEPT_RECORD_DIR, mode);
        ASSERT_EQ(chmod(UPDT_KEPT_RECORD_DIR, mode), 0);
        ASSERT_EQ(chown(UPDT_KEPT_RECORD_DIR, owner, owner), 0);
    }
};

// The record decides what a later run puts back, and tells which backups
// stand: in a directory that another user owns or may write, anyone could
// plant or remove it; in one others may read, anyone could learn the token
// that every mark carries. With no record yet, and with a killed run's
// record in it, every run ends with 15 before it changes anything, and no
// record is written or removed there. Made root-only again, the killed
// run's record serves the next run, whose late failure puts back the box of
// before the kill.
TEST_P(UntrustedRecordDirectory, StopsEveryRunBeforeAnythingChanges) {
    const RecordDir &d = GetParam();
    MakeBoard(true);
    const SampleUpdate b = OtherPatch("/volume1/upd@te-b", 7322);
    SetRecordDirectory(d.owner, d.mode);
    ExpectEveryRunStopped(sample_, Snapshot(), "[" UPDT_KEPT_RECORD_DIR "] is");
    EXPECT_FALSE(Exists(UPDT_KEPT_RECORD_FILE));

    SetRecordDirectory(0, 0700);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    ASSERT_TRUE(Exists(UPDT_KEPT_RECORD_FILE));
    SetRecordDirectory(d.owner, d.mode);
    ExpectEveryRunStopped(b, Snapshot(), "[" UPDT_KEPT_RECORD_DIR "] is");

    SetRecordDirectory(0, 0700);
    RunFailingLate(b, 26);
    ExpectBox(Snapshot(), before);
    EXPECT_EQ(BootVerifies(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dirs, UntrustedRecordDirectory,
                         ::testing::Values(RecordDir{"OpenToReading", 0, 0755},
                                           RecordDir{"OwnedByAnotherUser", other_user::kUid, 0700},
                                           RecordDir{"OpenToEveryUser", 0, 0777}),
                         [](const ::testing::TestParamInfo<RecordDir> &info) { return info.param.label; });

// What stands at the installed system's "VERSION" in place of the file.
enum class NotAFile { kDirectory, kFifo };

struct UnreadableVersion {
    std::string label;
    NotAFile at;
    bool installer;  // in the installer environment, on the system partition
    bool group;      // the run is a group update, else a full run
    int code;        // how it ends
};

void PrintTo(const UnreadableVersion &u, std::ostream *os) { *os << u.label; }

class UnreadableInstalledVersion : public KilledRunsRecord,
                                   public ::testing::WithParamInterface<UnreadableVersion> {
protected:
    std::string Version() const {
        return GetParam().installer ? "/mnt/system/etc.defaults/VERSION" : "/etc.defaults/VERSION";
    }
    void Reach() const {
        if (GetParam().installer) MountDevice("/dev/sda1", "/mnt/system", "ext4");
    }
    void Leave() const {
        if (GetParam().installer) Unmount("/mnt/system");
    }
    // The record where it lies: in the installer environment, on the
    // system partition.
    std::string RecordOnDisk() const {
        Reach();
        const std::string root = GetParam().installer ? "/mnt/system" : "";
        const std::string bytes = ReadFileIfExists(root + UPDT_KEPT_RECORD_FILE).value_or("");
        Leave();
        return bytes;
    }
};

// Without the installed system's "VERSION" the box cannot be told: the run
// that reaches the record (a group update on the installed system; in the
// installer environment a full run too, whose analysis passes over a disk
// without a readable system) ends with 15, changes nothing, never waits at
// a FIFO there, and keeps the record rather than take the box for another
// system's. A full run on the installed system reads the file in its
// analysis first, and ends there with its code for an unreadable system
// (6), as unchanged. With the file back, the next run's late failure puts
// back the box of before the kill.
TEST_P(UnreadableInstalledVersion, StopsTheRunAndKeepsTheRecord) {
    const UnreadableVersion &u = GetParam();
    MakeBoard(false);
    SetInstallerEnvironment(u.installer);
    const SampleUpdate g = OtherPatch("/volume1/upd@te-g", 7322);
    const Box before = Snapshot();
    KillInTheKernelWrite(sample_);
    if (Mounted("/tmpRoot")) Unmount("/tmpRoot");
    const std::string record = RecordOnDisk();
    ASSERT_NE(record, "");
    Reach();
    const std::string version = ReadFile(Version());
    RemoveAll(Version());
    if (u.at == NotAFile::kDirectory) {
        MakeDirs(Version(), 0755);
    } else {
        ASSERT_EQ(mkfifo(Version().c_str(), 0644), 0);
    }
    Leave();
    const Box killed = Snapshot();

    {
        FifoWaitWatch watch(u.installer ? "/tmpRoot/etc.defaults/VERSION" : Version());
        ClearFlashJournal();
        ExpectFailedIn(RunOf(u.group ? g : sample_, u.group ? std::vector<std::string>{"-g"}
                                                            : std::vector<std::string>{}),
                       'A', u.code);
        EXPECT_FALSE(watch.Waited()) << "the run waited at the FIFO in the place of VERSION";
    }
    if (Mounted("/tmpRoot")) Unmount("/tmpRoot");
    EXPECT_EQ(SyslogContains("fail to read the installed system's VERSION"), u.code == 15);
    EXPECT_FALSE(SyslogContains("booted another system"));
    EXPECT_EQ(FlashChangingOps(), std::vector<std::string>{});
    ExpectBox(Snapshot(), killed);
    EXPECT_EQ(RecordOnDisk(), record);

    Reach();
    RemoveAll(Version());
    WriteFile(Version(), version);
    Leave();
    RunFailingLate(sample_, 20);
    EXPECT_TRUE(SyslogContains("left are kept: flash"));
    ExpectBox(Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, UnreadableInstalledVersion,
    ::testing::Values(
        UnreadableVersion{"ADirectoryOnTheInstalledSystemThenAGroupUpdate", NotAFile::kDirectory, false, true, 15},
        UnreadableVersion{"AFifoOnTheInstalledSystemThenAGroupUpdate", NotAFile::kFifo, false, true, 15},
        UnreadableVersion{"ADirectoryOnTheInstalledSystemThenAFullRun", NotAFile::kDirectory, false, false, 6},
        UnreadableVersion{"ADirectoryOnTheInstallersSystemPartitionThenAFullRun", NotAFile::kDirectory, true, false,
                          15},
        UnreadableVersion{"AFifoOnTheInstallersSystemPartitionThenAFullRun", NotAFile::kFifo, true, false, 15}),
    [](const ::testing::TestParamInfo<UnreadableVersion> &info) { return info.param.label; });

}  // namespace
