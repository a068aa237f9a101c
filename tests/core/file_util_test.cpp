// File utilities: directory listing into a list, the regular-file test and
// touch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appliance_support.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;

namespace {

// Directory that MakeFixture and the listing tests fill with entries.
constexpr const char *kDir = "/tmp/enum";
// One-letter aliases keep the case tables short: D and R choose entry kinds, and P, S and C shape
// the pattern match.
constexpr int D = VLIBC_FILE_ENUM_DIR, R = VLIBC_FILE_ENUM_REGULAR, P = VLIBC_FILE_MATCH_PREFIX,
              S = VLIBC_FILE_MATCH_SUFFIX, C = VLIBC_FILE_MATCH_CASELESS;

// A directory, files, links to each, a dangling link, a FIFO, a socket, a
// device node and a link to the FIFO.
void MakeFixture() {
    // MakeDirs creates kDir together with "sub", so the fixture paths below exist.
    MakeDirs(std::string(kDir) + "/sub");
    WriteFile(std::string(kDir) + "/file.cfg", "x");
    WriteFile(std::string(kDir) + "/other.CFG", "");
    // A name that starts with '#' looks like a comment line to the pattern match.
    WriteFile(std::string(kDir) + "/#notes", "");
    ASSERT_EQ(symlink("sub", "/tmp/enum/link_dir"), 0);
    ASSERT_EQ(symlink("file.cfg", "/tmp/enum/link_file"), 0);
    ASSERT_EQ(symlink("missing", "/tmp/enum/dangling"), 0);
    ASSERT_EQ(mkfifo("/tmp/enum/fifo", 0600), 0);
    ASSERT_EQ(symlink("fifo", "/tmp/enum/link_fifo"), 0);
    // A character device node, a kind that neither the listing nor FileExist may take for a
    // regular file.
    ASSERT_EQ(mknod("/tmp/enum/null", S_IFCHR | 0600, makedev(1, 3)), 0);
    // Binding a Unix socket leaves a socket entry in the directory; the descriptor itself is not
    // needed afterwards.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/tmp/enum/sock");
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    close(fd);
}

// Owns the list for one case. Growing the list can replace p, so the destructor frees whatever p
// holds at the end.
struct List {
    VLIBC_LIST *p = VLIBCListAlloc(0);
    ~List() { VLIBCListFree(p); }
};

// Collects items from index from onward, so items a test appended before the listing can be
// skipped.
std::set<std::string> Names(const VLIBC_LIST *p, int from = 0) {
    std::set<std::string> names;
    for (int i = from; i < p->nItem; ++i) names.insert(VLIBCListGet(p, i));
    return names;
}

}  // namespace

TEST(FileEnumDir, KindsAndPatterns) {
    MakeFixture();
    // With no kind flags, directories and regular files are listed, and links count as what they
    // name. The dangling link, the FIFO, its link, the device and the socket never appear.
    const std::set<std::string> all = {"sub", "file.cfg", "other.CFG", "#notes", "link_dir", "link_file"};
    const struct {
        const char *name;
        int flags;
        const char *pattern;
        std::set<std::string> names;
    } cases[] = {
        {"no flags: directories and regular files, links as their targets", 0, nullptr, all},
        {"both flags", D | R, nullptr, all},
        {"directories", D, nullptr, {"sub", "link_dir"}},
        {"regular files", R, nullptr, {"file.cfg", "other.CFG", "#notes", "link_file"}},
        {"suffix", S, ".cfg", {"file.cfg"}},
        {"caseless suffix", S | C, ".cfg", {"file.cfg", "other.CFG"}},
        {"an empty pattern still refuses comment-like names", 0, "",
         {"sub", "file.cfg", "other.CFG", "link_dir", "link_file"}},
        {"prefix", P, "link", {"link_dir", "link_file"}},
        {"prefix among directories", D | P, "link", {"link_dir"}},
        {"anywhere", R, ".", {"file.cfg", "other.CFG"}},
        {"no match", 0, "zzz", {}},
    };
    // A fresh list per case; here the return value equals the number of names found, because the
    // list starts empty.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        EXPECT_EQ(VLIBCFileEnumDir(kDir, c.pattern, &l.p, c.flags), (int)c.names.size());
        EXPECT_EQ(Names(l.p), c.names);
        EXPECT_EQ(l.p->nItem, (int)c.names.size());  // no name twice
    }
}

TEST(FileEnumDir, AppendsToWhatTheListHeldAndGrowsIt) {
    MakeDirs(kDir);
    // Forty long names make the list outgrow its first block, which the cbSize check then shows.
    for (int i = 0; i < 40; ++i) WriteFile(std::string(kDir) + "/entry-with-a-long-name-" + std::to_string(i), "");
    List l;
    for (const char *s : {"a", "b", "c"}) VLIBCListAppend(&l.p, s);
    // The return counts every item in the list, not only the new ones: 3 items appended beforehand
    // plus 40 entries give 43.
    EXPECT_EQ(VLIBCFileEnumDir(kDir, nullptr, &l.p, 0), 43);
    EXPECT_GT(l.p->cbSize, 512);
    // Earlier items stay first and in order; the listing only appends.
    EXPECT_STREQ(VLIBCListGet(l.p, 0), "a");
    EXPECT_STREQ(VLIBCListGet(l.p, 2), "c");
    EXPECT_EQ(Names(l.p, 3).size(), 40u);

    List two;
    VLIBCListAppend(&two.p, "x");
    VLIBCListAppend(&two.p, "y");
    VLIBCListAppend(&two.p, "z");
    MakeDirs("/tmp/two/d");
    WriteFile("/tmp/two/f", "");
    // The same count rule with one directory and one file: 3 + 2 = 5.
    EXPECT_EQ(VLIBCFileEnumDir("/tmp/two", nullptr, &two.p, 0), 5);
}

TEST(FileEnumDir, NamesBeyondTheLongestJoinedPathAreExaminedWhole) {
    // A directory whose path leaves no room for its entries' names in a
    // 4096-byte path: each entry must still be told by its own kind.
    std::string dir = "/tmp";
    while (dir.size() < 3900) dir += "/" + std::string(200, 'd');
    // dir grows by 201 bytes from "/tmp" until it reaches 3900. Twenty steps give 4024 bytes, so
    // dir plus "/" plus a 250-byte name is 4275 bytes.
    MakeDirs(dir);
    const std::string file(250, 'f'), sub(250, 's');
    // The entries are made relative to a directory descriptor because their full paths are longer
    // than PATH_MAX.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    int fd = openat(dfd, file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mkdirat(dfd, sub.c_str(), 0755), 0);
    close(dfd);
    ASSERT_GT(dir.size() + 1 + file.size(), 4096u);
    List l;
    // Only the regular file passes R and only the subdirectory passes D, even though neither can
    // be named by its full path.
    EXPECT_EQ(VLIBCFileEnumDir(dir.c_str(), nullptr, &l.p, R), 1);
    EXPECT_EQ(Names(l.p), std::set<std::string>{file});
    // Clears the list so the second listing's names are compared on their own.
    VLIBCListClear(l.p);
    EXPECT_EQ(VLIBCFileEnumDir(dir.c_str(), nullptr, &l.p, D), 1);
    EXPECT_EQ(Names(l.p), std::set<std::string>{sub});
}

TEST(FileEnumDir, RefusedArguments) {
    MakeDirs(kDir);
    List l;
    VLIBC_LIST *none = nullptr;
    const struct {
        const char *name, *dir;
        VLIBC_LIST **pp;
        int flags, error;
    } cases[] = {
        {"no directory", nullptr, &l.p, 0, VLIBC_ERR_BAD_PARAMETER},
        {"no list address", kDir, nullptr, 0, VLIBC_ERR_BAD_PARAMETER},
        // Refused before the directory is opened: a missing one does not matter.
        {"no list", "/tmp/missing", &none, 0, VLIBC_ERR_BAD_PARAMETER},
        {"negative flags", kDir, &l.p, -1, VLIBC_ERR_BAD_PARAMETER},
        {"missing directory", "/tmp/missing", &l.p, 0, VLIBC_ERR_OPEN},
        {"a file is no directory", "/etc/passwd", &l.p, 0, VLIBC_ERR_OPEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the record first means each row's expected code cannot come from an earlier
        // row.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileEnumDir(c.dir, nullptr, c.pp, c.flags), -1);
        EXPECT_EQ(VLIBCErrorGet(), c.error);
    }
    // None of the refused calls added anything to the list.
    EXPECT_EQ(l.p->nItem, 0);
}

TEST(FileEnumDir, AnEntryThatCannotBeAppendedFailsTheCall) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space cap does not work with the sanitizer's shadow";
#endif
    MakeDirs(kDir);
    WriteFile(std::string(kDir) + "/entry", "");
    // The whole case runs in a child, so the address-space cap and the large list stay out of the
    // test process.
    int status = StatusInChild([] {
        // A 16 MiB list with no room left: the entry needs a 32 MiB block.
        VLIBC_LIST *p = VLIBCListAlloc(16 << 20);
        // The filler takes all of the free space except a pointer, a NUL and four bytes, so
        // "entry" no longer fits and the listing must grow the list.
        std::string filler(p->cbFree - sizeof(char *) - 1 - 4, 'x');
        if (VLIBCListAppend(&p, filler.c_str()) != 0) return 10;
        // With an 8 MiB cap, the larger block that growth needs cannot be obtained.
        if (!CapAddressSpace(8u << 20)) return 11;
        VLIBC_LIST *before = p;
        if (VLIBCFileEnumDir(kDir, nullptr, &p, 0) != -1) return 1;
        if (VLIBCErrorGet() != VLIBC_ERR_OUT_OF_MEMORY) return 2;
        // On failure the caller's pointer is unchanged and the list still holds only the filler.
        if (p != before || p->nItem != 1) return 3;  // the list is intact
        // Statuses 10 and 11 separate a failed setup from failures 1 to 3 of the listing itself.
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Links count as what they name. A link to a file gives 1, while a link to a directory or to
// nothing gives 0, as does a null path.
TEST(FileExist, OnlyRegularFilesLinksFollowed) {
    MakeFixture();
    const struct {
        const char *path;
        int result;
    } cases[] = {
        {"/tmp/enum/file.cfg", 1}, {"/tmp/enum/link_file", 1}, {"/tmp/enum/sub", 0},
        {"/tmp/enum/link_dir", 0}, {"/tmp/enum/dangling", 0},  {"/tmp/enum/fifo", 0},
        {"/tmp/enum/null", 0},     {"/tmp/enum/missing", 0},   {nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "NULL");
        EXPECT_EQ(VLIBCFileExist(c.path), c.result);
    }
}

// An existing regular file keeps its times and its contents, so touch only creates what is
// missing.
TEST(FileTouch, LeavesARegularFileAloneAndCreatesAMissingOne) {
    MakeFixture();
    struct timeval old[2] = {{1000000, 0}, {1000000, 0}};
    // Both times are set back to 1000000 seconds, so any update to them would show.
    ASSERT_EQ(utimes("/tmp/enum/file.cfg", old), 0);
    EXPECT_EQ(VLIBCFileTouch("/tmp/enum/file.cfg"), 0);
    struct stat st;
    ASSERT_EQ(stat("/tmp/enum/file.cfg", &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000);
    EXPECT_EQ(st.st_atime, 1000000);
    EXPECT_EQ(ReadFile("/tmp/enum/file.cfg"), "x");

    // A missing file is created empty.
    EXPECT_EQ(VLIBCFileTouch("/tmp/enum/new"), 0);
    EXPECT_EQ(ReadFileIfExists("/tmp/enum/new"), "");
}

// A dangling link in a shared directory would choose where the caller, root
// as a rule, makes a file: nothing is made through it.
TEST(FileTouch, MakesNothingThroughADanglingLink) {
    MakeFixture();
    SyslogClear();
    // The call fails with the text of EEXIST in the log, and the link's target is still absent
    // afterwards.
    EXPECT_EQ(VLIBCFileTouch("/tmp/enum/dangling"), -1);
    EXPECT_EQ(VLIBCFileExist("/tmp/enum/missing"), 0);
    EXPECT_TRUE(SyslogContains(" file exist: /tmp/enum/dangling, errno=File exists"));
}

TEST(FileTouch, FailuresAreLogged) {
    MakeFixture();
    const struct {
        const char *name, *path, *reason;
    } cases[] = {
        {"a directory", "/tmp/enum/sub", "File exists"},
        {"a missing directory", "/tmp/enum/none/file", "No such file or directory"},
        // Neither hangs on a FIFO without reader nor takes a device for a file.
        {"a FIFO", "/tmp/enum/fifo", "File exists"},
        {"a device", "/tmp/enum/null", "File exists"},
    };
    // Each of these failures returns -1 and is only logged; the error record keeps the 0 set just
    // before the call.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogClear();
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileTouch(c.path), -1);
        EXPECT_EQ(VLIBCErrorGet(), 0);  // nothing recorded
        EXPECT_TRUE(SyslogContains(std::string(" file exist: ") + c.path + ", errno=" + c.reason));
        EXPECT_TRUE(SyslogContains("file_touch.cpp:"));
    }
    SyslogClear();
    // A null path is the one failure that also goes to the error record.
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(SyslogContains(" Bad parameters"));
}
