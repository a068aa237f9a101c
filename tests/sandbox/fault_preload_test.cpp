// The fault preload: the Nth call of a family of one program fails with a
// chosen errno, or the program is killed just before or right after it;
// the programs it starts and its forks are left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "appliance_support.h"
#include "fault_env.h"

using namespace appliance;
namespace fs = std::filesystem;

namespace {

// Tests the fault preload by running the fault_probe program in a fresh fixture directory, with
// the environment that FaultEnv builds from each Case's faults, then comparing its exit status,
// its output lines and the directory left behind. Check rebuilds the fixture before every case, so
// no case sees another's renames, creations or writes. Listing and Joined flatten the directory
// and the probe's stdout into space-separated strings that the Case tables spell out. Four tests
// cover the call families, counts and paths, kills, and which processes a fault reaches. kKilled
// is the status the kill cases expect.
constexpr int kKilled = 128 + 9;
// The probe runs with this as its working directory, so relative names in steps and Path patterns
// resolve here; cases that spell out /tmp/f must change along with it.
const char kDir[] = "/tmp/f";
// What every case starts from, as Listing shows it.
const char kFixture[] = "a:0 b:2 c1:0 c2:0 c3:0 e1/ e2/ e3/";

// Fields are filled in this order by aggregate initialisation, so cases may leave off after and
// status and get the fixture and 0.
struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::vector<std::string> steps;  // as fault_probe takes them, run in kDir
    std::string out;                 // its lines, joined by spaces
    // The default fits cases whose steps leave no mark on the listing, such as fsync, close or two
    // exchanges.
    std::string after = kFixture;    // the directory as it is left
    int status = 0;
};

// A fault on the probe's own process.
Fault Probe(Fault::Call call) { return Fault(call).Program("fault_probe"); }

// Removing the whole directory first clears what an earlier case left, such as m1, n1 or a grown
// a; the files made here must match kFixture.
void MakeFixture() {
    RemoveAll(kDir);
    WriteFile(std::string(kDir) + "/a", "");
    WriteFile(std::string(kDir) + "/b", "bb");
    for (const char *name : {"c1", "c2", "c3"}) WriteFile(std::string(kDir) + "/" + name, "");
    for (const char *name : {"e1", "e2", "e3"}) MakeDirs(std::string(kDir) + "/" + name);
}

// "name:size" of each file, "name/" of each directory, in order.
std::string Listing() {
    // The set sorts the entries, so the listing does not depend on iteration order; for example
    // "e3/" comes before "m1:0" and "n1/".
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(kDir)) {
        std::string name = e.path().filename().string();
        names.insert(e.is_directory() ? name + "/" : name + ":" + std::to_string(e.file_size()));
    }
    std::string listing;
    // A space goes only between entries, so there is no leading space to match.
    for (const auto &n : names) listing += (listing.empty() ? "" : " ") + n;
    return listing;
}

// Drops one trailing newline, then turns the others into spaces: "ok\nEIO\nok\n" becomes "ok EIO
// ok", while empty output stays "", as in the kill cases.
std::string Joined(const std::string &out) {
    std::string joined = out;
    if (!joined.empty() && joined.back() == '\n') joined.pop_back();
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    return joined;
}

// All three expectations run, so a wrong status still reports the output and listing; r.err is
// shown only with the status.
void Check(const Case &c) {
    SCOPED_TRACE(c.name);
    MakeFixture();
    std::vector<std::string> argv = {std::string(OVX_BINARY_DIR) + "/tests/sandbox/fault_probe"};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    RunOptions opt;
    opt.cwd = kDir;
    // Every fault's entries go into one environment, which lets one run carry several faults that
    // each count their own calls.
    for (const Fault &f : c.faults)
        for (const auto &e : FaultEnv(f)) opt.env.push_back(e);
    RunResult r = RunProgram(argv, opt);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Joined(r.out), c.out);
    EXPECT_EQ(Listing(), c.after);
}

}  // namespace

// Each call of each family: the 2nd fails and does nothing, the 1st and
// 3rd go through.
TEST(FaultPreload, EachCallFailsAtTheNthAndNotBefore) {
    // Fails the probe's 2nd call of the family with EIO unless another errno is given, with the
    // default count of one call.
    auto Second = [](Fault::Call call, int error = EIO) { return std::vector<Fault>{Probe(call).Nth(2).Error(error)}; };
    const Case cases[] = {
        {"fsync", Second(Fault::kSync), {"fsync a", "fsync a", "fsync a"}, "ok EIO ok"},
        {"fdatasync", Second(Fault::kSync), {"fdatasync a", "fdatasync a", "fdatasync a"}, "ok EIO ok"},
        {"syncfs", Second(Fault::kSync, EROFS), {"syncfs a", "syncfs a", "syncfs a"}, "ok EROFS ok"},
        {"rename",
         Second(Fault::kRename, ENOSPC),
         {"rename c1 m1", "rename c2 m2", "rename c3 m3"},
         "ok ENOSPC ok",
         "a:0 b:2 c2:0 e1/ e2/ e3/ m1:0 m3:0"},
        {"renameat",
         Second(Fault::kRename),
         {"renameat . c1 m1", "renameat . c2 m2", "renameat . c3 m3"},
         "ok EIO ok",
         "a:0 b:2 c2:0 e1/ e2/ e3/ m1:0 m3:0"},
        // Two exchanges done: back as it was; a third would swap a and b.
        {"exchange", Second(Fault::kRename), {"exchange a b", "exchange a b", "exchange a b"}, "ok EIO ok"},
        {"write",
         Second(Fault::kWrite, ENOSPC),
         {"write a", "write a", "write a"},
         "ok ENOSPC ok",
         "a:2 b:2 c1:0 c2:0 c3:0 e1/ e2/ e3/"},
        {"pwrite",
         Second(Fault::kWrite),
         {"pwrite a", "pwrite a", "pwrite a"},
         "ok EIO ok",
         "a:2 b:2 c1:0 c2:0 c3:0 e1/ e2/ e3/"},
        {"writev",
         Second(Fault::kWrite),
         {"writev a", "writev a", "writev a"},
         "ok EIO ok",
         "a:2 b:2 c1:0 c2:0 c3:0 e1/ e2/ e3/"},
        {"open",
         Second(Fault::kCreate),
         {"open n1", "open n2", "open n3"},
         "ok EIO ok",
         kFixture + std::string(" n1:0 n3:0")},
        {"open64",
         Second(Fault::kCreate),
         {"open64 n1", "open64 n2", "open64 n3"},
         "ok EIO ok",
         kFixture + std::string(" n1:0 n3:0")},
        {"openat",
         Second(Fault::kCreate),
         {"openat . n1", "openat . n2", "openat . n3"},
         "ok EIO ok",
         kFixture + std::string(" n1:0 n3:0")},
        {"creat",
         Second(Fault::kCreate, EDQUOT),
         {"creat n1", "creat n2", "creat n3"},
         "ok EDQUOT ok",
         kFixture + std::string(" n1:0 n3:0")},
        {"mkdir",
         Second(Fault::kCreate),
         {"mkdir n1", "mkdir n2", "mkdir n3"},
         "ok EIO ok",
         kFixture + std::string(" n1/ n3/")},
        {"mkdirat",
         Second(Fault::kCreate),
         {"mkdirat . n1", "mkdirat . n2", "mkdirat . n3"},
         "ok EIO ok",
         kFixture + std::string(" n1/ n3/")},
        {"an open without O_CREAT makes nothing",
         Second(Fault::kCreate),
         {"openr a", "open n1", "open n2"},
         "ok ok EIO",
         kFixture + std::string(" n1:0")},
        {"an open without O_CREAT", Second(Fault::kOpen, EMFILE), {"openr a", "openr b", "openr a"}, "ok EMFILE ok"},
        {"a creation is no plain open",
         Second(Fault::kOpen),
         {"openr a", "open n1", "openr b"},
         "ok ok EIO",
         kFixture + std::string(" n1:0")},
        {"unlink",
         Second(Fault::kUnlink),
         {"unlink c1", "unlink c2", "unlink c3"},
         "ok EIO ok",
         "a:0 b:2 c2:0 e1/ e2/ e3/"},
        {"unlinkat",
         Second(Fault::kUnlink),
         {"unlinkat . c1", "unlinkat . c2", "unlinkat . c3"},
         "ok EIO ok",
         "a:0 b:2 c2:0 e1/ e2/ e3/"},
        {"rmdir",
         Second(Fault::kUnlink),
         {"rmdir e1", "rmdir e2", "rmdir e3"},
         "ok EIO ok",
         "a:0 b:2 c1:0 c2:0 c3:0 e2/"},
        {"unlinkat AT_REMOVEDIR",
         Second(Fault::kUnlink),
         {"rmdirat . e1", "rmdirat . e2", "rmdirat . e3"},
         "ok EIO ok",
         "a:0 b:2 c1:0 c2:0 c3:0 e2/"},
        {"close", Second(Fault::kClose, EINTR), {"close a", "close a", "close a"}, "ok EINTR ok"},
    };
    // Each case gets its own fixture through Check.
    for (const auto &c : cases) Check(c);
}

// The faulted calls from the Nth: one, several, or every one; faults put
// together; and the path they stand on.
TEST(FaultPreload, CountsAndPaths) {
    // Count(0) faults every call from the Nth on; with no Nth, the 1st call fails. In "two
    // faults", unlink c3 gets EIO, the first unlink c1 gets ENOSPC, the second goes through
    // because that fault's one call is used, and the last unlink c3 gets EIO again. "c*" matches a
    // path's start; To limits a rename fault to calls whose new name matches too. In "sync names
    // no path", sync and fsync b go through, and only fsync a kills the probe.
    const Case cases[] = {
        {"two from the 2nd",
         {Probe(Fault::kUnlink).Nth(2).Count(2)},
         {"unlink c1", "unlink c2", "unlink c3", "rmdir e1"},
         "ok EIO EIO ok",
         "a:0 b:2 c2:0 c3:0 e2/ e3/"},
        {"every one from the 2nd",
         {Probe(Fault::kUnlink).Nth(2).Count(0)},
         {"unlink c1", "unlink c2", "unlink c3", "rmdir e1"},
         "ok EIO EIO EIO",
         "a:0 b:2 c2:0 c3:0 e1/ e2/ e3/"},
        {"a retry after one failure",
         {Probe(Fault::kWrite)},
         {"write a", "write a"},
         "EIO ok",
         "a:1 b:2 c1:0 c2:0 c3:0 e1/ e2/ e3/"},
        {"two faults, each counting its own calls",
         {Probe(Fault::kUnlink).Path("c1").Error(ENOSPC), Probe(Fault::kUnlink).Path("c3").Count(0)},
         {"unlink c3", "unlink c1", "unlink c1", "unlink c3"},
         "EIO ENOSPC ok EIO",
         "a:0 b:2 c2:0 c3:0 e1/ e2/ e3/"},
        {"only the path's calls count",
         {Probe(Fault::kUnlink).Path("c2")},
         {"unlink c1", "unlink c2", "unlink c3"},
         "ok EIO ok",
         "a:0 b:2 c2:0 e1/ e2/ e3/"},
        {"a path as named, not made absolute",
         {Probe(Fault::kUnlink).Path("c2")},
         {"unlink /tmp/f/c2", "unlink c3"},
         "ok ok",
         "a:0 b:2 c1:0 e1/ e2/ e3/"},
        {"from a directory descriptor, the directory's path and the name",
         {Probe(Fault::kUnlink).Path("/tmp/f/c2")},
         {"unlinkat . c1", "unlinkat /tmp c2", "unlinkat . c2"},
         "ok ENOENT EIO",
         "a:0 b:2 c2:0 c3:0 e1/ e2/ e3/"},
        {"a descriptor by the path it names",
         {Probe(Fault::kWrite).Path("/tmp/f/b").Count(0), Probe(Fault::kClose).Path("/tmp/f/a").Error(EBADF)},
         {"write a", "write b", "close b", "close a"},
         "ok EIO ok EBADF",
         "a:1 b:2 c1:0 c2:0 c3:0 e1/ e2/ e3/"},
        {"a path's start",
         {Probe(Fault::kUnlink).Path("/tmp/f/c*").Count(0)},
         {"rmdir /tmp/f/e1", "unlink /tmp/f/c1", "unlinkat . c2"},
         "ok EIO EIO",
         "a:0 b:2 c1:0 c2:0 c3:0 e2/ e3/"},
        {"a rename's two names",
         {Probe(Fault::kRename).Path("c*").To("m2").Count(0)},
         {"rename c1 m1", "rename c2 m2", "rename c3 m2", "rename c3 m3"},
         "ok EIO EIO ok",
         "a:0 b:2 c2:0 e1/ e2/ e3/ m1:0 m3:0"},
        {"sync names no path",
         {Probe(Fault::kSync).Path("/tmp/f/a").Do(Fault::kKillBefore)},
         {"sync", "fsync b", "fsync a"},
         "ok ok",
         kFixture,
         kKilled},
    };
    // Check resets the directory between these cases.
    for (const auto &c : cases) Check(c);
}

// A kill before the call leaves it undone, one after it leaves it done;
// a kill after counts only the calls that succeeded.
TEST(FaultPreload, KillsBeforeOrAfterTheCall) {
    // Kills on the probe's own nth call of the family, by default the 1st.
    auto Kill = [](Fault::Call call, Fault::Action action, int nth = 1) {
        return std::vector<Fault>{Probe(call).Nth(nth).Do(action)};
    };
    // After a kill no line is printed for the faulted step, so out holds only the steps before it.
    // In "after the nth successful rename", rename x y fails with ENOENT and is not counted, so
    // the kill follows c2 to m2, leaving m1 and m2 and an unrenamed c3. Each write adds one byte,
    // so a kill before the 2nd leaves a:1, and a kill after it leaves a:2.
    const Case cases[] = {
        {"before a rename", Kill(Fault::kRename, Fault::kKillBefore), {"rename c1 m1"}, "", kFixture, kKilled},
        {"after a rename",
         Kill(Fault::kRename, Fault::kKillAfter),
         {"rename c1 m1"},
         "",
         "a:0 b:2 c2:0 c3:0 e1/ e2/ e3/ m1:0",
         kKilled},
        {"after the nth successful rename",
         Kill(Fault::kRename, Fault::kKillAfter, 2),
         {"rename x y", "rename c1 m1", "rename c2 m2", "rename c3 m3"},
         "ENOENT ok",
         "a:0 b:2 c3:0 e1/ e2/ e3/ m1:0 m2:0",
         kKilled},
        {"before a creation", Kill(Fault::kCreate, Fault::kKillBefore), {"open n1"}, "", kFixture, kKilled},
        {"after a creation",
         Kill(Fault::kCreate, Fault::kKillAfter),
         {"mkdir n1"},
         "",
         kFixture + std::string(" n1/"),
         kKilled},
        {"before an unlink", Kill(Fault::kUnlink, Fault::kKillBefore), {"unlink c1"}, "", kFixture, kKilled},
        {"after an unlink",
         Kill(Fault::kUnlink, Fault::kKillAfter),
         {"unlink c1"},
         "",
         "a:0 b:2 c2:0 c3:0 e1/ e2/ e3/",
         kKilled},
        {"before a write",
         Kill(Fault::kWrite, Fault::kKillBefore, 2),
         {"write a", "write a"},
         "ok",
         "a:1 b:2 c1:0 c2:0 c3:0 e1/ e2/ e3/",
         kKilled},
        {"after a write",
         Kill(Fault::kWrite, Fault::kKillAfter, 2),
         {"write a", "write a", "write a"},
         "ok",
         "a:2 b:2 c1:0 c2:0 c3:0 e1/ e2/ e3/",
         kKilled},
        {"before a sync", Kill(Fault::kSync, Fault::kKillBefore, 2), {"sync", "sync", "sync"}, "ok", kFixture, kKilled},
        {"after a close", Kill(Fault::kClose, Fault::kKillAfter), {"close a"}, "", kFixture, kKilled},
        {"after the nth open that succeeded",
         Kill(Fault::kOpen, Fault::kKillAfter, 2),
         {"openr x", "openr a", "openr b", "openr a"},
         "ENOENT ok",
         kFixture,
         kKilled},
    };
    // Each case starts from a fresh fixture.
    for (const auto &c : cases) Check(c);
}

// The programs a program starts inherit the library: the name of the file
// they run picks the one a fault stands on. Forks count only when asked.
TEST(FaultPreload, OnlyTheNamedProgramAndItsForksWhenAsked) {
    // A probe fault leaves rm alone, so rm removes c1 and only the probe's own unlink c2 fails. A
    // fault named for rm makes rm exit 1 and leaves c1. A fault with no program does not reach the
    // probe at all. A forked child's unlink is faulted only with WithForks, and then both unlinks
    // fail and the fixture is left intact.
    const Case cases[] = {
        {"not in a program it starts",
         {Probe(Fault::kUnlink).Count(0)},
         {"run rm c1", "unlink c2"},
         "ok EIO",
         "a:0 b:2 c2:0 c3:0 e1/ e2/ e3/"},
        {"in the program named",
         {Fault(Fault::kUnlink).Count(0).Program("rm")},
         {"run rm c1 2>/dev/null", "unlink c2"},
         "exit 1 ok",
         "a:0 b:2 c1:0 c3:0 e1/ e2/ e3/"},
        {"by default in the updater only",
         {Fault(Fault::kUnlink).Count(0)},
         {"unlink c1"},
         "ok",
         "a:0 b:2 c2:0 c3:0 e1/ e2/ e3/"},
        {"not in its forks",
         {Probe(Fault::kUnlink).Count(0)},
         {"fork unlink c1", "unlink c2"},
         "ok EIO",
         "a:0 b:2 c2:0 c3:0 e1/ e2/ e3/"},
        {"in its forks when asked",
         {Probe(Fault::kUnlink).Count(0).WithForks()},
         {"fork unlink c1", "unlink c2"},
         "EIO EIO",
         kFixture},
    };
    // Check rebuilds the fixture for each case.
    for (const auto &c : cases) Check(c);
}
