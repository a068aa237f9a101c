// What a power cut finds depends on what was synced before the next step,
// which no kill shows: whole runs of the updater program with a journal of
// their system calls (syncs, renames, removals, creations, flash erases and
// writes), checked for the order that makes each step durable before the one
// that relies on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sample_run.h"
#include "sample_update.h"

using namespace appliance;

namespace {

constexpr unsigned kAllCalls = kJournalSyncs | kJournalRenames | kJournalRemovals | kJournalCreations | kJournalFlash;

bool Under(const std::string &path, const std::string &dir) {
    return path == dir || (path.rfind(dir, 0) == 0 && path.size() > dir.size() && path[dir.size()] == '/');
}

std::string Parent(const std::string &path) { return std::filesystem::path(path).parent_path().string(); }

// The mount point of the file system that holds `path`, by the mounts of
// this sandbox.
std::string MountOf(const std::string &path) {
    std::ifstream mounts("/proc/mounts");
    std::string line, best = "/";
    while (std::getline(mounts, line)) {
        std::istringstream f(line);
        std::string device, point;
        f >> device >> point;
        if (Under(path, point) && point.size() > best.size()) best = point;
    }
    return best;
}

// A run's journal, and what each of its calls made durable.
class Journal {
public:
    explicit Journal(std::vector<JournalEntry> entries) : e_(std::move(entries)) {}

    size_t size() const { return e_.size(); }
    const JournalEntry &operator[](size_t i) const { return e_[i]; }

    // Is what `path` names (its data, or a directory's entries) on disk
    // after call i? An fsync or fdatasync of it, a syncfs of its file
    // system, or a sync.
    bool Syncs(size_t i, const std::string &path) const {
        const JournalEntry &e = e_[i];
        if (e.call == "sync") return true;
        if (e.call == "fsync" || e.call == "fdatasync") return e.paths[0] == path;
        return e.call == "syncfs" && MountOf(e.paths[0]) == MountOf(path);
    }
    // A call in (after, before) that syncs `path`.
    bool SyncedBetween(const std::string &path, size_t after, size_t before) const {
        for (size_t i = after + 1; i < before; ++i)
            if (Syncs(i, path)) return true;
        return false;
    }
    // The first call from `from` on that matches, if any.
    template <typename Match>
    std::optional<size_t> First(Match match, size_t from = 0) const {
        for (size_t i = from; i < e_.size(); ++i)
            if (match(e_[i])) return i;
        return std::nullopt;
    }
    // The last call before `before` that made `path` (a creating open or a
    // mkdir), if any.
    std::optional<size_t> LastMade(const std::string &path, size_t before) const {
        std::optional<size_t> last;
        for (size_t i = 0; i < before; ++i)
            if ((e_[i].call == "create" || e_[i].call == "mkdir") && e_[i].paths[0] == path) last = i;
        return last;
    }
    // The last rename before `before` that put an entry at `name` (made under
    // another name, and put there whole), if any.
    std::optional<size_t> LastPutAt(const std::string &name, size_t before) const {
        std::optional<size_t> last;
        for (size_t i = 0; i < before; ++i)
            if ((e_[i].call == "rename" || e_[i].call == "exchange") && e_[i].paths.size() == 2 &&
                e_[i].paths[1] == name)
                last = i;
        return last;
    }
    // The last call before `before` that made an entry directly in `dir`.
    std::optional<size_t> LastMadeIn(const std::string &dir, size_t before) const {
        std::optional<size_t> last;
        for (size_t i = 0; i < before; ++i)
            if ((e_[i].call == "create" || e_[i].call == "mkdir") && Parent(e_[i].paths[0]) == dir) last = i;
        return last;
    }
    // The call that makes the data of regular file `path`, or the entries of
    // directory `path`, what they are at `before`: the last creation of it
    // or, for a directory, of an entry in it.
    std::optional<size_t> Written(const std::string &path, bool directory, size_t before) const {
        std::optional<size_t> made = LastMade(path, before);
        if (directory) {
            std::optional<size_t> inside = LastMadeIn(path, before);
            if (inside && (!made || *inside > *made)) made = inside;
        }
        return made;
    }

    // Of `paths` (each with whether it is a directory), those not made
    // before call `before`, and those not synced between their writing and
    // that call.
    struct Undurable {
        std::vector<std::string> unmade, unsynced;
    };
    Undurable NotDurableBefore(const std::vector<std::pair<std::string, bool>> &paths, size_t before) const {
        Undurable u;
        for (const auto &[path, directory] : paths) {
            auto written = Written(path, directory, before);
            if (!written)
                u.unmade.push_back(path);
            else if (!SyncedBetween(path, *written, before))
                u.unsynced.push_back(path);
        }
        return u;
    }

    // One line a call, a run of equal lines (the chunks of a flash write)
    // as one.
    std::string Text() const {
        std::string text;
        for (size_t i = 0, n; i < e_.size(); i += n) {
            const std::string line = e_[i].comm + ": " + e_[i].Line();
            for (n = 1; i + n < e_.size() && e_[i + n].comm + ": " + e_[i + n].Line() == line;) ++n;
            text += line + (n > 1 ? " (" + std::to_string(n) + " times)" : "") + "\n";
        }
        return text;
    }

private:
    std::vector<JournalEntry> e_;
};

struct Move {
    std::string source, target;  // in the patch directory, on the volume
};

class SyncOrder : public ::testing::Test {
protected:
    SampleUpdate sample_;

    RunResult RunJournaled(const std::vector<std::string> &args = {}) {
        RunOptions opt;
        opt.journal = kAllCalls;
        return sample_run::Run(sample_, args, Sys405Answer::Success(), opt);
    }
};

// The regular files and directories of the tree at `root` (itself
// included), by their paths below it ("" for the root), and whether each is
// a directory.
std::vector<std::pair<std::string, bool>> Tree(const std::string &root) {
    std::vector<std::pair<std::string, bool>> tree = {{"", std::filesystem::is_directory(root)}};
    if (tree[0].second)
        for (const auto &e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_directory() || e.is_regular_file())
                tree.emplace_back(e.path().lexically_relative(root).string(), e.is_directory());
    return tree;
}

// A move to another file system: the copy under its own name in
// "<target>.zorvpart.<16 random characters>", each regular file and directory
// of it synced after it
// was written and before the rename into place; then the directory that
// names the target synced before the source goes (removed, or renamed
// aside).
void ExpectDurableMove(const Journal &j, const Move &m) {
    SCOPED_TRACE(m.source + " -> " + m.target);
    const std::string name = std::filesystem::path(m.target).filename().string();
    auto rename = j.First([&](const JournalEntry &e) {
        return e.call == "rename" && e.paths.size() == 2 && e.paths[1] == m.target &&
               e.paths[0].rfind(m.target + ".zorvpart.", 0) == 0 && e.paths[0].ends_with("/" + name) &&
               e.paths[0].size() == m.target.size() + std::string(".zorvpart.").size() + 16 + 1 + name.size();
    });
    ASSERT_TRUE(rename) << "no rename of the copy into place";
    const std::string partial = j[*rename].paths[0];
    std::vector<std::pair<std::string, bool>> copy;
    for (const auto &[rel, directory] : Tree(m.target))
        copy.emplace_back(rel.empty() ? partial : partial + "/" + rel, directory);
    const Journal::Undurable u = j.NotDurableBefore(copy, *rename);
    EXPECT_EQ(u.unmade, std::vector<std::string>{}) << "not made under the copy's name";
    EXPECT_EQ(u.unsynced, std::vector<std::string>{}) << "not synced after they were written, before the rename";
    auto gone = j.First(
        [&](const JournalEntry &e) {
            return ((e.call == "unlink" || e.call == "rmdir" || e.call == "rename") && Under(e.paths[0], m.source));
        },
        *rename + 1);
    ASSERT_TRUE(gone) << "the source never goes";
    EXPECT_TRUE(j.SyncedBetween(Parent(m.target), *rename, *gone))
        << "the staged name is not synced before the source goes: " << j[*gone].Line();
    // A directory source is set aside in one rename, which is on disk before
    // any of it is removed: a power cut in the removal must not bring a cut
    // part back under the source's name.
    if (j[*gone].call != "rename") return;
    const std::string aside = j[*gone].paths[1];
    auto removed = j.First(
        [&](const JournalEntry &e) { return (e.call == "unlink" || e.call == "rmdir") && Under(e.paths[0], aside); },
        *gone + 1);
    ASSERT_TRUE(removed) << "the source set aside is never removed";
    EXPECT_TRUE(j.SyncedBetween(Parent(m.source), *gone, *removed))
        << "the source's setting aside is not synced before its removal: " << j[*removed].Line();
}

}  // namespace

// Staging onto another file system (-v): the tarball (moved, as the volume
// has no room to decompress it), the packages and the two data files are
// copied, and a power cut after a source went must find the whole copy at
// the staged name.
TEST_F(SyncOrder, MovesToAnotherFileSystemAreOnDiskBeforeTheirSourcesGo) {
    sample_ = MakeSampleUpdate();
    // A directory inside the packages: its entries count as much as the files.
    WriteFile(sample_.options.patchDir + "/packages/extra/sample-package-3.spk", std::string(4096, '3'));
    // Room for the flash backup and the staged files, too little to decompress.
    MountVolume("/volume2", 20 << 20);
    RunResult r = RunJournaled({"-v", "/volume2"});
    ASSERT_EQ(r.status, 0) << r.err;
    Journal j(r.journal);
    const std::string &patch = sample_.options.patchDir;
    const Move moves[] = {
        {patch + "/hda1.tgz", "/volume2/ZorvUpgrade.tar.gz"},
        {patch + "/packages", "/volume2/ZorvUpgradePackages"},
        {patch + "/indexdb.txz", "/volume2/ZorvUpgradeIndexdb.txz"},
        {patch + "/zorvhdpack_img.txz", "/volume2/ZorvUpgradeZorvhdpackImg.txz"},
    };
    for (const auto &m : moves) {
        ExpectDurableMove(j, m);
        EXPECT_FALSE(Exists(m.source)) << m.source;
    }
    EXPECT_EQ(ReadFile("/volume2/ZorvUpgrade.tar.gz"), sample_.tgz);
    EXPECT_EQ(ReadFile("/volume2/ZorvUpgradePackages/extra/sample-package-3.spk"), std::string(4096, '3'));
    if (HasFailure()) ADD_FAILURE() << j.Text();
}

// The flash is first erased or written only once the backup that a rollback
// or the next run restores from is on disk: every saved image, made under a
// fresh name beside "b@ckup" and synced there before that directory takes
// its name, the name itself, and the mark that tells the backup complete.
TEST_F(SyncOrder, FlashBackupAndItsMarkAreOnDiskBeforeTheFlashIsFirstChanged) {
    sample_ = MakeSampleUpdate();
    RunResult r = RunJournaled();
    ASSERT_EQ(r.status, 0) << r.err;
    Journal j(r.journal);
    auto first = j.First([](const JournalEntry &e) {
        return (e.call == "erase" || e.call == "write") && e.paths[0].rfind("/dev/mtd", 0) == 0;
    });
    ASSERT_TRUE(first) << "the flash was never changed";
    const std::string volume = sample_.options.volume, backup = volume + "/b@ckup";
    auto placed = j.LastPutAt(backup, *first);
    ASSERT_TRUE(placed) << "b@ckup never takes its name before the flash is changed";
    const std::string build = j[*placed].paths[0];
    EXPECT_EQ(build.rfind(backup + ".zorvpart.", 0), 0u) << build;
    std::vector<std::pair<std::string, bool>> images;
    for (const auto &part : sample_.options.flash.parts)
        if (part.inFis) images.emplace_back(build + "/mtd_" + part.name, false);
    images.emplace_back(build, true);
    const Journal::Undurable u = j.NotDurableBefore(images, *placed);
    EXPECT_EQ(u.unmade, std::vector<std::string>{}) << "not saved before the backup takes its name";
    EXPECT_EQ(u.unsynced, std::vector<std::string>{}) << "not synced after they were saved, before it takes its name";
    EXPECT_TRUE(j.SyncedBetween(volume, *placed, *first)) << "b@ckup's own entry is not synced";

    const std::string mark = backup + "/.complete";
    auto marked = j.LastMade(mark, *first);
    ASSERT_TRUE(marked) << "no mark before the flash is changed";
    EXPECT_TRUE(j.SyncedBetween(mark, *marked, *first)) << "the mark is not synced";
    EXPECT_TRUE(j.SyncedBetween(backup, *marked, *first)) << "b@ckup is not synced after the mark";
    if (HasFailure()) ADD_FAILURE() << j.Text();
}

// Staging on the patch directory's own file system: each move is a rename,
// whose two directories are synced after it before the run ends, so that a
// power cut after the run told of its success finds the moves made.
TEST_F(SyncOrder, RenamesOnOneFileSystemAreOnDiskBeforeTheRunEnds) {
    sample_ = MakeSampleUpdate();
    RunResult r = RunJournaled();
    ASSERT_EQ(r.status, 0) << r.err;
    Journal j(r.journal);
    const std::string &patch = sample_.options.patchDir;
    const Move moves[] = {
        {patch + "/packages", "/volume1/ZorvUpgradePackages"},
        {patch + "/indexdb.txz", "/volume1/ZorvUpgradeIndexdb.txz"},
        {patch + "/zorvhdpack_img.txz", "/volume1/ZorvUpgradeZorvhdpackImg.txz"},
    };
    for (const auto &m : moves) {
        SCOPED_TRACE(m.source);
        auto rename = j.First([&](const JournalEntry &e) {
            return e.call == "rename" && e.paths == std::vector<std::string>{m.source, m.target};
        });
        ASSERT_TRUE(rename);
        EXPECT_TRUE(j.SyncedBetween(Parent(m.target), *rename, j.size())) << "the staged name is not synced";
        EXPECT_TRUE(j.SyncedBetween(Parent(m.source), *rename, j.size())) << "the source's removal is not synced";
    }
    if (HasFailure()) ADD_FAILURE() << j.Text();
}

// On an eMMC board the boot partition is first changed only once the backup
// that a restore puts back is on disk: each file saved into a directory
// made under a fresh name beside "zorvb@ckup" on the volume, before the mark
// that tells the backup complete, then the mark and its directory; then that
// directory takes the backup's name, and the volume's entries are synced.
// Only what the run wrote is synced: a sync of the whole volume would wait
// for the data of every other writer to it.
TEST_F(SyncOrder, BootFileBackupAndItsMarkAreOnDiskBeforeTheBootPartitionIsFirstChanged) {
    SampleOptions options;
    options.emmcBoot = true;
    sample_ = MakeSampleUpdate(options);
    RunResult r = RunJournaled();
    ASSERT_EQ(r.status, 0) << r.err;
    Journal j(r.journal);
    const std::string &volume = sample_.options.volume;
    const std::string backup = volume + "/zorvb@ckup";
    // The install begins with its checksum lines gathered in /tmp, then
    // copies the images into the partition (cp rewrites a file that is there
    // in place, which the journal does not show).
    auto first = j.First([](const JournalEntry &e) {
        static const char *const changes[] = {"create", "mkdir", "rename", "exchange", "unlink", "rmdir"};
        return std::find(std::begin(changes), std::end(changes), e.call) != std::end(changes) &&
               std::any_of(e.paths.begin(), e.paths.end(), [](const std::string &p) {
                   return p.rfind("/tmp/bootmnt/", 0) == 0 || p.rfind("/tmp/checksum.zorv.tmp", 0) == 0;
               });
    });
    ASSERT_TRUE(first) << "the boot partition was never changed";
    auto placed = j.LastPutAt(backup, *first);
    ASSERT_TRUE(placed) << "zorvb@ckup never takes its name before the boot partition is changed";
    const std::string build = j[*placed].paths[0], mark = build + "/.complete";
    EXPECT_EQ(build.rfind(backup + ".zorvpart.", 0), 0u) << build;
    auto marked = j.LastMade(mark, *placed);
    ASSERT_TRUE(marked) << "no mark before the backup takes its name";
    std::vector<std::pair<std::string, bool>> saved = {{build, true}};
    for (const auto &[name, content] : sample_.oldBootFiles) saved.emplace_back(build + "/" + name, false);
    const Journal::Undurable u = j.NotDurableBefore(saved, *marked);
    EXPECT_EQ(u.unmade, std::vector<std::string>{}) << "not saved before the mark";
    EXPECT_EQ(u.unsynced, std::vector<std::string>{}) << "not synced after they were saved, before the mark";
    EXPECT_TRUE(j.SyncedBetween(mark, *marked, *placed)) << "the mark is not synced";
    EXPECT_TRUE(j.SyncedBetween(build, *marked, *placed)) << "the backup is not synced after the mark";
    EXPECT_TRUE(j.SyncedBetween(volume, *placed, *first)) << "zorvb@ckup's own entry is not synced";
    auto whole = j.First([&](const JournalEntry &e) { return e.call == "syncfs" && MountOf(e.paths[0]) == volume; });
    EXPECT_FALSE(whole) << "the whole volume is synced: " << j[*whole].Line();
    if (HasFailure()) ADD_FAILURE() << j.Text();
}

// The staging is complete once its tarball and checksum line are on disk,
// and the record that a later run decides by says so: the tarball takes its
// name whole and on disk before the record names it with its line, the line
// takes its name after that, on disk, and the record goes only then. A power
// cut anywhere finds a record that tells the truth about the volume.
TEST_F(SyncOrder, TheStagingIsOnDiskBeforeTheRecordSaysSoAndGoes) {
    sample_ = MakeSampleUpdate();
    RunResult r = RunJournaled();
    ASSERT_EQ(r.status, 0) << r.err;
    Journal j(r.journal);
    const std::string record = "/var/lib/zorvupdate/backup", tarball = "/volume1/ZorvUpgrade.tar",
                      line = "/volume1/checksum.zorv";
    auto linePut = j.LastPutAt(line, j.size());
    ASSERT_TRUE(linePut) << "no checksum line";
    auto tarPut = j.LastPutAt(tarball, *linePut);
    ASSERT_TRUE(tarPut) << "no tarball before the line";
    const std::string lineMade = j[*linePut].paths[0], tarMade = j[*tarPut].paths[0];
    auto made = j.LastMade(lineMade, *linePut);
    ASSERT_TRUE(made);
    // The last time the record was put in place before the line was made.
    std::optional<size_t> recorded;
    for (size_t i = 0; i < *made; ++i)
        if (j[i].call == "rename" && j[i].paths.size() == 2 && j[i].paths[1] == record) recorded = i;
    ASSERT_TRUE(recorded) << "the staging is not recorded before its line";
    EXPECT_LT(*tarPut, *recorded);
    EXPECT_TRUE(j.SyncedBetween(tarball, *tarPut, *recorded) ||
                j.SyncedBetween(tarMade, *j.LastMade(tarMade, *tarPut), *tarPut))
        << "the tarball is not on disk before the record";
    EXPECT_TRUE(j.SyncedBetween("/volume1", *tarPut, *recorded)) << "the tarball's name is not on disk";
    auto gone = j.First([&](const JournalEntry &e) { return e.call == "unlink" && e.paths[0] == record; }, *linePut);
    ASSERT_TRUE(gone) << "the record never goes";
    EXPECT_TRUE(j.SyncedBetween(lineMade, *made, *linePut)) << "the line is not on disk before it takes its name";
    EXPECT_TRUE(j.SyncedBetween("/volume1", *linePut, *gone)) << "the line's name is not on disk before the record goes";
    if (HasFailure()) ADD_FAILURE() << j.Text();
}
