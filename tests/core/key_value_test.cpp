// Key=value files: reading a key, rewriting a file through its temporary
// file, testing a value, and the line and string helpers beneath them.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appliance_support.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Directory for the key-value files; several tests remove and remake it so they can compare its
// whole listing afterwards.
constexpr const char *kDir = "/tmp/kv";
constexpr const char *kFile = "/tmp/kv/conf";

// Names of every entry in dir, used to show that no temporary file is left beside the target.
std::set<std::string> Entries(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// Lets tests that cap the address space skip themselves under AddressSanitizer.
bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

// Runs `fn` on a thread of its own whose fsync, fdatasync and rename calls
// are held by the kernel and shown to this thread before they go on: the
// journal lists them in order as "fsync PATH" and "rename FROM TO". Nothing
// fails; the calls are only watched.
std::vector<std::string> SyncAndRenameJournal(const std::function<void()> &fn) {
    // The system calls to watch; rename and renameat2 are added only where the platform defines
    // them.
    std::vector<int> watched = {__NR_fsync, __NR_fdatasync, __NR_renameat};
#ifdef __NR_rename
    watched.push_back(__NR_rename);
#endif
#ifdef __NR_renameat2
    watched.push_back(__NR_renameat2);
#endif
    // The program first loads the system call number into the accumulator.
    std::vector<sock_filter> code = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (int nr : watched) {
        // Jump offsets 0 and 1: on a match it falls into the next instruction, the notify return,
        // and otherwise it skips over it to the next test.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    // Every call that is not watched runs normally.
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};

    // The worker creates the listener, and the promise carries its descriptor to this thread,
    // which waits for it before it starts polling.
    std::promise<int> listenerPromise;
    std::future<int> listenerFuture = listenerPromise.get_future();
    // Set once fn has returned, so that a quiet listener can be read as a finished worker.
    std::atomic<bool> done = false;
    // The filter is the worker thread's alone and ends with it.
    std::thread worker([&] {
        int fd = -1;
        // PR_SET_NO_NEW_PRIVS must be set before a process without CAP_SYS_ADMIN may install a
        // filter. If either step fails, fd stays -1 and fn is not run.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            fd = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
        // The value is passed even when it is -1, so the waiting thread is never left blocked.
        listenerPromise.set_value(fd);
        if (fd >= 0) fn();
        done = true;
    });
    int listener = listenerFuture.get();
    std::vector<std::string> journal;
    // Without a listener nothing was watched; the journal comes back empty and the test fails
    // here.
    if (listener < 0) {
        worker.join();
        ADD_FAILURE() << "no seccomp listener: " << strerror(errno);
        return journal;
    }
    // Descriptors are shared by the whole process, so this thread can resolve the worker's
    // descriptor through /proc/self/fd. One that cannot be resolved is shown by its proc path.
    auto fdPath = [](uint64_t fd) {
        char link[PATH_MAX] = {};
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        return readlink(proc.c_str(), link, sizeof(link) - 1) > 0 ? std::string(link) : "fd " + proc;
    };
    // Path arguments point into the worker's memory, which is this process's memory too, so they
    // can be read directly.
    auto text = [](uint64_t p) { return std::string(reinterpret_cast<const char *>(p)); };
    for (;;) {
        pollfd pfd = {listener, POLLIN, 0};
        // The 100 ms timeout gives the loop a chance to notice done.
        int n = poll(&pfd, 1, 100);
        if (n == 0) {
            if (done) break;
            continue;
        }
        // An error, or a wake-up without data, ends the watch.
        if (n < 0 || (pfd.revents & POLLIN) == 0) break;  // the worker is gone
        seccomp_notif req = {};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
        const auto &a = req.data.args;
        if (req.data.nr == __NR_fsync || req.data.nr == __NR_fdatasync) {
            journal.push_back("fsync " + fdPath(a[0]));
        } else if (req.data.nr == __NR_renameat
#ifdef __NR_renameat2
                   || req.data.nr == __NR_renameat2
#endif
        ) {
            // renameat and renameat2 take the old path and the new path as arguments 1 and 3,
            // while plain rename takes them as 0 and 1.
            journal.push_back("rename " + text(a[1]) + " " + text(a[3]));
        } else {
            journal.push_back("rename " + text(a[0]) + " " + text(a[1]));
        }
        seccomp_notif_resp resp = {};
        resp.id = req.id;
        // CONTINUE lets the held call run exactly as the worker made it, so the watched code sees
        // no difference.
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
    worker.join();
    close(listener);
    return journal;
}

// The journal with the random part of a temporary name of `file` replaced.
std::vector<std::string> WithTempNamed(std::vector<std::string> journal, const std::string &file) {
    const std::string prefix = file + ".";
    for (auto &line : journal) {
        // Every occurrence of "FILE." is checked, and only a suffix of exactly six characters
        // before the next blank is masked. For example, "/tmp/kv/conf.Ab3dEf" becomes
        // "/tmp/kv/conf.XXXXXX".
        for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
            size_t end = at + prefix.size();
            while (end < line.size() && line[end] != ' ') ++end;
            if (end - at - prefix.size() == 6) line.replace(at + prefix.size(), 6, "XXXXXX");
        }
    }
    return journal;
}

struct GetCase {
    const char *name;
    std::string file;
    const char *key;
    int flags;
    // The count of the value's bytes plus its NUL, with 0 for no value: "hello world" gives 12 and
    // "Zürich", 7 bytes in UTF-8, gives 8.
    int result;
    std::string value;  // what the buffer holds afterwards
};

}  // namespace

TEST(KeyValueGet, LineFormat) {
    // A value of blanks only still counts as found, with a count of 1 and empty text. Only "key="
    // with nothing after it, or a line with no '=', counts as missing.
    const GetCase cases[] = {
        {"nothing after '='", "key=\n", "key", 0, 0, ""},
        {"a blank after '='", "key= \n", "key", 0, 1, ""},
        {"two quotes", "key=\"\"\n", "key", 0, 1, ""},
        {"no '=' at all", "key\n", "key", 0, 0, ""},
        {"blanks and quotes around", "  key  =  \"hello world\" \n", "key", 0, 12, "hello world"},
        {"further '=' belong to the value", "key=a=b\n", "key", 0, 4, "a=b"},
        {"quoted key", "\"key\"=v\n", "key", 0, 2, "v"},
        {"leading '=' passed over", "==key=v\n", "key", 0, 2, "v"},
        {"carriage return trimmed", "key=\tv\r\n", "key", 0, 2, "v"},
        {"inner quotes stay", "key=a \"b\" c\n", "key", 0, 8, "a \"b\" c"},
        {"lone quote stays", "key=\"a\n", "key", 0, 3, "\"a"},
        {"vertical tab and form feed stay", "key=\vv\f\n", "key", 0, 4, "\vv\f"},
        {"last line without line feed", "x=1\nkey=v", "key", 0, 2, "v"},
        {"UTF-8 passes through", "name=Zürich\n", "name", 0, 8, "Zürich"},
        {"empty file", "", "key", 0, 0, ""},
        {"letter case of the key matters", "Key=1\n", "key", 0, 0, ""},
        {"keys differing in case", "KEY=1\nkey=2\n", "key", 0, 2, "2"},
        {"comment with '#'", "#a=1\n", "a", 0, 0, ""},
        {"comment with ';'", ";a=1\n", "a", 0, 0, ""},
        {"a blank before '#' is no comment", " #a=1\n", "#a", 0, 2, "1"},
        {"first match", "a=1\na=2\n", "a", 0, 2, "1"},
        {"last match", "a=1\na=2\n", "a", VLIBC_FILE_LAST_MATCH, 2, "2"},
        {"first has the value", "a=1\na=\n", "a", 0, 2, "1"},
        {"a later line without value keeps it", "a=1\na=\n", "a", VLIBC_FILE_LAST_MATCH, 2, "1"},
        {"first match without value ends the search", "a=\na=2\n", "a", 0, 0, ""},
        {"last match passes over it", "a=\na=2\n", "a", VLIBC_FILE_LAST_MATCH, 2, "2"},
        {"other bits ignored", "a=1\n", "a", 0x1000 | VLIBC_FILE_MATCH_PREFIX, 2, "1"},
        {"NUL ends a line", "a=1\0tail\n"s, "a", 0, 2, "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kFile, c.file);
        // A zeroed buffer, so that a row that finds nothing shows an empty string.
        char buf[64] = {};
        // Resetting the record lets each row check that a found value leaves 0 and a miss records
        // KEY_NOT_FOUND.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileGetKeyValue(kFile, c.key, buf, sizeof(buf), c.flags), c.result);
        EXPECT_EQ(std::string(buf), c.value);
        EXPECT_EQ(VLIBCErrorGet(), c.result == 0 ? VLIBC_ERR_KEY_NOT_FOUND : 0);
        // A null buffer of size 0 only measures, and it must give the same count as the real
        // lookup.
        EXPECT_EQ(VLIBCFileGetKeyValue(kFile, c.key, nullptr, 0, c.flags), c.result);  // measuring
    }
}

TEST(KeyValueGet, BufferBoundaries) {
    // Two copies of "last" let the LAST_MATCH row show that an earlier value is copied before a
    // later one turns out too long.
    WriteFile(kFile, "k=abcd\nlast=1\nlast=12345\n");
    const struct {
        const char *key;
        int flags, cbBuf, result, error;
        std::string buf;
    } cases[] = {
        {"k", 0, 5, 5, 0, "abcd"},
        {"k", 0, 4, -1, VLIBC_ERR_BUFFER_TOO_SMALL, "####"},
        {"k", 0, 1, -1, VLIBC_ERR_BUFFER_TOO_SMALL, "#"},
        // The first value was copied before the last one did not fit.
        {"last", VLIBC_FILE_LAST_MATCH, 3, -1, VLIBC_ERR_BUFFER_TOO_SMALL, "1"},
        // A key without value leaves the buffer as it was.
        {"absent", 0, 4, 0, VLIBC_ERR_KEY_NOT_FOUND, "####"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in " + std::to_string(c.cbBuf));
        // One '#' per byte of the buffer plus a final NUL, so the text afterwards shows exactly
        // which bytes the call wrote.
        std::vector<char> buf(c.cbBuf + 1, '#');
        buf[c.cbBuf] = '\0';
        VLIBCErrorSet(0, nullptr, 0);
        // "abcd" needs 4 bytes plus a NUL, so a 5-byte buffer returns 5 and a 4-byte one fails
        // with all four '#' left. "12345" needs 6 bytes, so the 3-byte buffer keeps the "1" from
        // the first line.
        EXPECT_EQ(VLIBCFileGetKeyValue(kFile, c.key, buf.data(), c.cbBuf, c.flags), c.result);
        EXPECT_EQ(VLIBCErrorGet(), c.error);
        EXPECT_EQ(std::string(buf.data()), c.buf);
    }
}

TEST(KeyValueGet, FailuresAndDirectories) {
    WriteFile(kFile, "k=v\n");
    const char *kFifo = "/tmp/kv/fifo";
    char buf[8];
    const struct {
        const char *name, *file, *key;
        char *buf;
        int cbBuf, flags, result, error;
    } cases[] = {
        {"no file name", nullptr, "k", buf, 8, 0, -1, VLIBC_ERR_BAD_PARAMETER},
        {"no key", kFile, nullptr, buf, 8, 0, -1, VLIBC_ERR_BAD_PARAMETER},
        {"negative flags", kFile, "k", buf, 8, -1, -1, VLIBC_ERR_BAD_PARAMETER},
        {"no buffer for a size", kFile, "k", nullptr, 8, 0, -1, VLIBC_ERR_BAD_PARAMETER},
        {"negative size", kFile, "k", buf, -1, 0, -1, VLIBC_ERR_BAD_PARAMETER},
        {"missing file", "/tmp/kv/missing", "k", buf, 8, 0, -1, VLIBC_ERR_OPEN},
        {"a directory: its first read fails", kDir, "k", buf, 8, 0, 0, VLIBC_ERR_KEY_NOT_FOUND},
        // Neither holds the caller: no writer would ever come to the FIFO.
        {"a FIFO", kFifo, "k", buf, 8, 0, -1, VLIBC_ERR_OPEN},
        {"a device", "/dev/zero", "k", buf, 8, 0, -1, VLIBC_ERR_OPEN},
    };
    // The FIFO is made only now; the table holds just its path, and no writer ever opens it.
    ASSERT_EQ(mkfifo(kFifo, 0644), 0);
    alarm(20);  // a regression fails the case instead of holding the suite
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        // A directory opens, but its first read fails; this is treated as finding nothing, so the
        // result is 0 with KEY_NOT_FOUND, not -1.
        EXPECT_EQ(VLIBCFileGetKeyValue(c.file, c.key, c.buf, c.cbBuf, c.flags), c.result);
        EXPECT_EQ(VLIBCErrorGet(), c.error);
    }
    alarm(0);
}

TEST(KeyValueGet, ALineTooLongToHoldFailsTheCallInsteadOfHidingTheRest) {
    if (UnderAddressSanitizer()) GTEST_SKIP() << "an address-space cap does not work with the sanitizer's shadow";
    // A 64 MiB line of 'x' comes before the key, so the reader must hold that whole line before it
    // can reach k=v.
    WriteFile(kFile, std::string(64u << 20, 'x') + "\nk=v\n");
    int status = StatusInChild([] {
        // A 16 MiB cap is far below that line's size; status 90 marks a cap that could not be set.
        if (!CapAddressSpace(16u << 20)) return 90;
        char buf[8] = {};
        int r = VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0);
        // Returning 0 with KEY_NOT_FOUND would hide k=v, so the call must fail with OUT_OF_MEMORY
        // instead.
        return r == -1 && VLIBCErrorGet() == VLIBC_ERR_OUT_OF_MEMORY ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

struct SetCase {
    const char *name;
    std::optional<std::string> before;  // nullopt: no file
    const char *key, *value, *format;
    std::string after;
};

TEST(KeyValueSet, Rewrites) {
    const SetCase cases[] = {
        {"missing file: exactly one line", std::nullopt, "key", "v", nullptr, "key=v\n"},
        {"duplicate key replaced, second copy dropped", "# c\na=1\nb=2\na=3\n", "a", "9", nullptr, "# c\na=9\nb=2\n"},
        {"absent key after a last line without line feed", "a=1", "b", "2", nullptr, "a=1\nb=2\n"},
        {"absent key after a complete last line", "a=1\n", "b", "2", nullptr, "a=1\nb=2\n"},
        {"empty file", "", "b", "2", nullptr, "b=2\n"},
        {"key text as written", " key = 1\n", "key", "2", nullptr, " key =2\n"},
        {"quoted key as written", "\"key\" = 1\n", "key", "2", nullptr, "\"key\" =2\n"},
        {"line without '='", "key\n", "key", "2", nullptr, "key=2\n"},
        {"last line without '=' or line feed", "a=1\nkey", "key", "2", nullptr, "a=1\nkey=2\n"},
        {"matching last line without line feed", "a=1\nk=1", "k", "2", nullptr, "a=1\nk=2\n"},
        {"leading '=' of the line", "==k=1\n", "k", "2", nullptr, "k=2\n"},
        {"message format", "", "extramsg", "Please reboot.", "%s=\"%s\"\n", "extramsg=\"Please reboot.\"\n"},
        {"other lines byte for byte", "x=1\r\n#k=1\n;k=1\n\n  \nbin\0ary\n Key=0\nz"s, "k", "2", nullptr,
         "x=1\r\n#k=1\n;k=1\n\n  \nbin\0ary\n Key=0\nz\nk=2\n"s},
        {"value with blanks and quotes", "k=1\n", "k", " \"a\" ", nullptr, "k= \"a\" \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing and remaking the directory lets the check below demand that "conf" is its only
        // entry.
        RemoveAll(kDir);
        MakeDirs(kDir);
        if (c.before) WriteFile(kFile, *c.before);
        VLIBCErrorSet(0, nullptr, 0);
        // Each successful rewrite returns 1 and leaves the error record at 0.
        EXPECT_EQ(VLIBCFileSetKeyValue(kFile, c.key, c.value, c.format), 1);
        // The text before '=' is kept as written, so " key = 1" becomes " key =2". A later line
        // with the same key is dropped. A missing key is appended, after a line feed is added to a
        // last line that lacks one.
        EXPECT_EQ(ReadFile(kFile), c.after);
        EXPECT_EQ(Entries(kDir), std::set<std::string>{"conf"});  // no temporary file left
        EXPECT_EQ(VLIBCErrorGet(), 0);
    }
    char buf[32] = {};
    // The last row left "k= \"a\" " in the file. Reading it back trims the blanks and the quote
    // pair, which gives "a" and a count of 2.
    EXPECT_EQ(VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0), 2);  // read back trimmed
    EXPECT_STREQ(buf, "a");
}

TEST(KeyValueSet, TheNewFileKeepsOwnerGroupAndModeButIsANewInode) {
    const struct {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } cases[] = {{0, 0, 0644}, {1, 2, 0640}, {2, 1, 04755}, {0, 3, 02640}, {1, 1, 01600}, {0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        WriteFile(kFile, "a=1\n");
        ASSERT_EQ(chown(kFile, c.uid, c.gid), 0);
        ASSERT_EQ(chmod(kFile, c.mode), 0);
        struct stat before, after;
        ASSERT_EQ(stat(kFile, &before), 0);
        EXPECT_EQ(VLIBCFileSetKeyValue(kFile, "a", "2", nullptr), 1);
        ASSERT_EQ(stat(kFile, &after), 0);
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(after.st_gid, c.gid);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        // A different inode shows that a new file was renamed over the old one, not rewritten in
        // place.
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(ReadFile(kFile), "a=2\n");
    }
}

TEST(KeyValueSet, ASymbolicLinkIsReplacedByARegularFile) {
    MakeDirs(kDir);
    WriteFile("/tmp/kv/target", "a=1\n");
    ASSERT_EQ(symlink("target", kFile), 0);
    // The link itself is replaced by a regular file that holds the new lines, and the file it
    // pointed at keeps its old contents.
    EXPECT_EQ(VLIBCFileSetKeyValue(kFile, "a", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(lstat(kFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(kFile), "a=2\n");
    EXPECT_EQ(ReadFile("/tmp/kv/target"), "a=1\n");
}

TEST(KeyValueSet, AnotherUsersLinkIsReplacedNeverFollowed) {
    // What a link that another user left in /tmp names is never read: its
    // lines would be copied, with its owner and mode, where that user can
    // read them (a file of mode 0644 in a closed directory, a set-id
    // program), and nothing of it is refused or changed either.
    MakeDirs("/root/closed");
    ASSERT_EQ(chmod("/root/closed", 0700), 0);
    WriteFile("/root/closed/secret", "secret=1\n");
    ASSERT_EQ(chmod("/root/closed/secret", 0644), 0);
    WriteFile("/root/closed/program", "a=1\n");
    ASSERT_EQ(chmod("/root/closed/program", 04755), 0);
    MakeDirs("/root/closed/directory");
    ASSERT_EQ(mkfifo("/root/closed/fifo", 0644), 0);
    // The targets are a readable file, a set-user-id file, a directory, a FIFO and a path that
    // does not exist.
    for (const char *target : {"/root/closed/secret", "/root/closed/program", "/root/closed/directory",
                               "/root/closed/fifo", "/root/closed/none"}) {
        SCOPED_TRACE(target);
        RemoveAll(kDir);
        MakeDirs(kDir);
        ASSERT_EQ(symlink(target, kFile), 0);
        // lchown changes the owner of the link itself, not of its target.
        ASSERT_EQ(lchown(kFile, 1000, 1000), 0);
        struct stat before = {};
        // For a target that does not exist, before stays zeroed and so must after; the comparisons
        // below rely on this.
        bool exists = lstat(target, &before) == 0;
        // The result must be a fresh file owned by the caller, with no set-id bits and only the
        // new line, because nothing was read through the link.
        EXPECT_EQ(VLIBCFileSetKeyValue(kFile, "a", "2", nullptr), 1);
        struct stat st;
        ASSERT_EQ(lstat(kFile, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07000, 0u);
        EXPECT_EQ(ReadFile(kFile), "a=2\n");
        EXPECT_EQ(Entries(kDir), std::set<std::string>{"conf"});
        struct stat after = {};
        EXPECT_EQ(lstat(target, &after) == 0, exists);
        // Neither the target's mode nor its modification time may change.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
    EXPECT_EQ(ReadFile("/root/closed/secret"), "secret=1\n");
}

TEST(KeyValueSet, LinksAndSpecialFilesAtTheNameAreNeverWrittenThrough) {
    // A link that names no file is replaced like any link, never made to
    // create its target; what cannot be read as a file is refused at once
    // instead of blocking (a FIFO) or being read for ever (a device).
    const struct {
        const char *name;
        std::function<void()> plant;
        int result, error;
    } cases[] = {
        {"link to no file", [] { symlink("/tmp/kv/target", kFile); }, 1, 0},
        {"link into a missing directory", [] { symlink("/tmp/kv/none/target", kFile); }, 1, 0},
        {"FIFO", [] { mkfifo(kFile, 0644); }, -1, VLIBC_ERR_OPEN},
        {"link to a FIFO", [] { mkfifo("/tmp/kv/target", 0644), symlink("target", kFile); }, -1, VLIBC_ERR_OPEN},
        {"link to a device", [] { symlink("/dev/zero", kFile); }, -1, VLIBC_ERR_OPEN},
        {"link to a directory", [] { MakeDirs("/tmp/kv/target"), symlink("target", kFile); }, -1, VLIBC_ERR_OPEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll(kDir);
        MakeDirs(kDir);
        // Each plant lambda sets up the entry at kFile, and the comma operator runs its two calls
        // in order. Their results are not checked here; the lstat below asserts that the entry
        // exists.
        c.plant();
        struct stat before;
        ASSERT_EQ(lstat(kFile, &before), 0);
        // The listing taken before the call, which the refused cases must still match afterwards.
        std::set<std::string> entries = Entries(kDir);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileSetKeyValue(kFile, "a", "2", nullptr), c.result);
        EXPECT_EQ(VLIBCErrorGet(), c.error);
        struct stat after;
        ASSERT_EQ(lstat(kFile, &after), 0);
        // A replaced link leaves a regular file and no other entry; a refused special file keeps
        // the same inode and type.
        if (c.result == 1) {
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(ReadFile(kFile), "a=2\n");
            EXPECT_EQ(Entries(kDir), std::set<std::string>{"conf"});  // no target made, no temporary left
        } else {
            EXPECT_EQ(after.st_mode, before.st_mode);  // left as it was
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(Entries(kDir), entries);
        }
    }
}

TEST(KeyValueSet, RefusedArgumentsTouchNothing) {
    // A temporary name made from this path plus "." and six characters would need 4097 bytes with
    // its NUL, one byte more than PATH_MAX.
    const std::string longName = "/tmp/kv/" + std::string(4081, 'n');  // 4089 bytes
    const std::string longFormat = std::string(4088, ' ') + "%s=%s\n";   // 4094 bytes
    const struct {
        const char *name, *file, *key, *value, *format;
    } cases[] = {
        {"no file", nullptr, "k", "v", nullptr},
        {"no key", kFile, nullptr, "v", nullptr},
        {"no value", kFile, "k", nullptr, nullptr},
        {"value with a line feed", kFile, "k", "v\nroot=1", nullptr},
        {"value ending in a line feed", kFile, "k", "v\n", nullptr},
        {"key with a line feed", kFile, "x\nk", "v", nullptr},
        {"name too long for its temporary name", longName.c_str(), "k", "v", nullptr},
        {"format too long", kFile, "k", "v", longFormat.c_str()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A line feed in the key or value would let one call write a second line, such as root=1,
        // so these are refused like the null arguments.
        WriteFile(kFile, "k=1\n");
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileSetKeyValue(c.file, c.key, c.value, c.format), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
        // The old file and its directory stay as they were: the same contents and no temporary.
        EXPECT_EQ(ReadFile(kFile), "k=1\n");
        EXPECT_EQ(Entries(kDir), std::set<std::string>{"conf"});
    }
}

TEST(KeyValueSet, TheLongestNameFitsItsTemporaryName) {
    // Nested directories, so that every component stays within NAME_MAX.
    std::string dir = "/tmp";
    while (4088 - dir.size() - 1 > 250) dir += "/" + std::string(200, 'd');
    MakeDirs(dir);
    std::string file = dir + "/" + std::string(4088 - dir.size() - 1, 'f');
    ASSERT_EQ(file.size(), 4088u);
    // The temporary name is 4088 + 7 = 4095 bytes; with its NUL it exactly fills PATH_MAX.
    EXPECT_EQ(VLIBCFileSetKeyValue(file.c_str(), "k", "1", nullptr), 1);  // created
    // The file exists now, so this call goes through the temporary file and the rename.
    EXPECT_EQ(VLIBCFileSetKeyValue(file.c_str(), "k", "2", nullptr), 1);  // rewritten
    EXPECT_EQ(ReadFile(file), "k=2\n");
    // The temporary was renamed, not left beside the file.
    EXPECT_EQ(Entries(dir).size(), 1u);
}

TEST(KeyValueSet, FailedRewritesKeepTheOldFileAndLeaveNoTemporary) {
    struct Case {
        const char *name;
        std::function<std::string()> setUp;  // returns the file to set
        int error;
    };
    // More than 16 KiB, so that writing the copy needs space the filled volume no longer has.
    const std::string old = "a=1\n# keep\n" + std::string(16 << 10, 'x') + "\n";
    const Case cases[] = {
        {"a directory", [] { MakeDirs("/tmp/kv/dir"); return std::string("/tmp/kv/dir"); }, VLIBC_ERR_OPEN},
        {"cannot be opened (a symbolic link loop)",
         [] {
             symlink("loop", "/tmp/kv/loop");
             return std::string("/tmp/kv/loop");
         },
         VLIBC_ERR_OPEN},
        {"missing directory", [] { return std::string("/tmp/kv/none/conf"); }, VLIBC_ERR_OPEN},
        {"read-only filesystem: no temporary file",
         [&] {
             MountVolume("/tmp/kv/ro", 1 << 20);
             WriteFile("/tmp/kv/ro/conf", old);
             // The volume is remounted read-only after the file is written, so the temporary file
             // cannot be created.
             mount(nullptr, "/tmp/kv/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
             return std::string("/tmp/kv/ro/conf");
         },
         VLIBC_ERR_OPEN},
        {"full filesystem: the copy cannot be written",
         [&] {
             MountVolume("/tmp/kv/full", 256 << 10);
             WriteFile("/tmp/kv/full/conf", old);
             FILE *fp = fopen("/tmp/kv/full/filler", "w");
             std::string block(4096, 'f');
             // Writes 4 KiB blocks until a write or flush fails, that is, until the volume refuses
             // more data.
             while (fwrite(block.data(), 1, block.size(), fp) == block.size() && fflush(fp) == 0) {
             }
             fclose(fp);
             return std::string("/tmp/kv/full/conf");
         },
         VLIBC_ERR_WRITE},
        {"a mount point cannot be renamed over",
         [&] {
             WriteFile("/tmp/kv/bound", old);
             WriteFile("/tmp/kv/source", old);
             // A bind mount over the target makes the final rename fail after the copy has been
             // written.
             mount("/tmp/kv/source", "/tmp/kv/bound", nullptr, MS_BIND, nullptr);
             return std::string("/tmp/kv/bound");
         },
         VLIBC_ERR_RENAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MakeDirs(kDir);
        std::string file = c.setUp();
        // The parent directory, listed before and after the call, so a temporary left behind would
        // show.
        std::string dir = fs::path(file).parent_path();
        std::optional<std::string> before = ReadFileIfExists(file);
        // A missing directory has no entries to compare.
        std::set<std::string> entries = fs::exists(dir) ? Entries(dir) : std::set<std::string>{};
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr), -1);
        EXPECT_EQ(VLIBCErrorGet(), c.error);
        // ReadFileIfExists gives nullopt for a missing file, so when no file existed this also
        // checks that none was made.
        EXPECT_EQ(ReadFileIfExists(file), before);
        if (fs::exists(dir)) {
            EXPECT_EQ(Entries(dir), entries);
        }
    }
}

TEST(KeyValueSet, ARewriteIsSyncedThenRenamedAndTheDirectorySyncedLast) {
    // Without the last sync a power cut could bring back the old file after
    // the call reported the new one written.
    const struct {
        const char *name;
        std::optional<std::string> before;
        std::vector<std::string> journal;
    } cases[] = {
        {"existing file",
         "a=1\n",
         {"fsync /tmp/kv/conf.XXXXXX", "rename /tmp/kv/conf.XXXXXX /tmp/kv/conf", "fsync /tmp/kv"}},
        {"missing file", std::nullopt, {"fsync /tmp/kv/conf", "fsync /tmp/kv"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll(kDir);
        MakeDirs(kDir);
        if (c.before) WriteFile(kFile, *c.before);
        int result = 0;
        // Runs the rewrite on the watched thread and collects its syncs and renames in order.
        auto journal = SyncAndRenameJournal([&] { result = VLIBCFileSetKeyValue(kFile, "a", "2", nullptr); });
        EXPECT_EQ(result, 1);
        // An existing file is copied to a temporary, which is synced and renamed over the name,
        // and then the directory is synced. A missing file is written directly under its name, so
        // no rename appears.
        EXPECT_EQ(WithTempNamed(journal, kFile), c.journal);
        EXPECT_EQ(ReadFile(kFile), "a=2\n");
    }
}

TEST(KeyValueSet, ALineTooLongToHoldFailsInsteadOfAppendingADuplicate) {
    if (UnderAddressSanitizer()) GTEST_SKIP() << "an address-space cap does not work with the sanitizer's shadow";
    // The long line comes first, so the key line cannot be reached without holding it.
    const std::string old = std::string(64u << 20, 'x') + "\nk=1\n";
    WriteFile(kFile, old);
    int status = StatusInChild([] {
        if (!CapAddressSpace(16u << 20)) return 90;
        int r = VLIBCFileSetKeyValue(kFile, "k", "2", nullptr);
        // Failing, instead of treating k as absent, keeps the call from appending a second k line.
        // The file must come back unchanged, with no temporary.
        return r == -1 && VLIBCErrorGet() == VLIBC_ERR_OUT_OF_MEMORY ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(kFile), old);
    EXPECT_EQ(Entries(kDir), std::set<std::string>{"conf"});
}

TEST(KeyValueCheck, ComparesIgnoringAsciiCase) {
    const struct {
        const char *name;
        std::optional<std::string> file;
        const char *value;
        // fDefault is returned when the key is missing or has no value, but a failed read gives 0
        // whatever fDefault is.
        int fDefault, result;
    } cases[] = {
        {"equal", "k=yes\n", "yes", 0, 1},
        {"stored in capitals", "k=YES\n", "yes", 0, 1},
        {"different", "k=no\n", "yes", 1, 0},
        {"absent key gives the default", "x=1\n", "yes", 7, 7},
        {"key without value gives the default", "k=\n", "yes", 1, 1},
        {"the longest value that fits", "k=" + std::string(511, 'a') + "\n", "", 0, 0},
        {"a value of 512 bytes is a failure", "k=" + std::string(512, 'a') + "\n", "", 1, 0},
        {"missing file is a failure, not the default", std::nullopt, "yes", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll(kFile);
        if (c.file) WriteFile(kFile, *c.file);
        EXPECT_EQ(VLIBCFileCheckKeyValue(kFile, "k", c.value, c.fDefault), c.result);
    }
    // 511 bytes plus a NUL is the longest value the check holds, while 512 bytes is a failure that
    // gives 0 even with a default of 1.
    WriteFile(kFile, "k=" + std::string(511, 'a') + "\n");
    // The comparison ignores ASCII case: 511 'A' match 511 'a'.
    EXPECT_EQ(VLIBCFileCheckKeyValue(kFile, "k", std::string(511, 'A').c_str(), 0), 1);
    // Null arguments also give 0 rather than the default, and a null file records BAD_PARAMETER.
    EXPECT_EQ(VLIBCFileCheckKeyValue(nullptr, "k", "v", 1), 0);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCFileCheckKeyValue(kFile, "k", nullptr, 1), 0);
}

TEST(KeyValueCheck, AFailedReadIsLoggedAtDebugLevel) {
    SyslogClear();
    EXPECT_EQ(VLIBCFileCheckKeyValue("/tmp/kv/missing", "support_x", "yes", 1), 0);
    bool found = false;
    for (const auto &l : Syslog()) {
        // The line must start with the check's own source location and carry the inner read's
        // failure, with its code and source file.
        if (l.message.find("file_check_key_value.cpp:") == 0 &&
            l.message.find(" VLIBCFileGetKeyValue(support_x) failed [0x0900 file_get_key_value.cpp:") !=
                std::string::npos) {
            found = true;
            EXPECT_EQ(l.priority & LOG_PRIMASK, LOG_DEBUG);
        }
    }
    EXPECT_TRUE(found);
}

TEST(LineKeyMatch, MatchesTheKeyTextAndCutsTheLine) {
    const struct {
        const char *line, *key;
        int result;
        const char *after;  // the line read from its start afterwards
    } cases[] = {
        {"key=1", "key", 1, "key"},
        {"  key  = 1", "key", 1, "  key  "},
        {"\"key\"=1", "key", 1, "\"key\""},
        {"key", "key", 1, "key"},
        {"key\n", "key", 1, "key\n"},
        {"==key=1", "key", 1, ""},
        {"Key=1", "key", 0, "Key"},
        {"keys=1", "key", 0, "keys"},
        {"#key=1", "#key", 0, "#key=1"},
        {";key=1", ";key", 0, ";key=1"},
        {"", "", 0, ""},
        {"===", "", 0, ""},
        {" =1", "", 1, " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        EXPECT_EQ(VLIBCFileLineKeyMatch(line.data(), c.key), c.result);
        // The line is cut after its key text, blanks and quotes included, and 1 means the trimmed
        // key matched. Leading '=' are passed over when matching, yet "==key=1" is cut at its
        // first byte. Lines starting with '#' or ';' never match and are left whole.
        EXPECT_STREQ(line.c_str(), c.after);
    }
    char line[] = "k=1";
    VLIBCErrorSet(0, nullptr, 0);
    // A null line or a null key answers 0 and records BAD_PARAMETER.
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileLineKeyMatch(line, nullptr), 0);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(LineMatch, PrefixSuffixAnywhereAndCaseless) {
    constexpr int P = VLIBC_FILE_MATCH_PREFIX, S = VLIBC_FILE_MATCH_SUFFIX, C = VLIBC_FILE_MATCH_CASELESS;
    const struct {
        const char *line, *pattern;
        int flags, result;
    } cases[] = {
        {"abc", "", 0, 1},
        {"abc", "", P, 1},
        {"abc", "", S, 1},
        {"", "", 0, 1},
        {"#abc", "", 0, 0},
        {";abc", "a", 0, 0},
        {" #abc", "#", 0, 1},
        {"xabcx", "abc", 0, 1},
        {"xabx", "abc", 0, 0},
        {"abc", "ab", P, 1},
        {"abc", "bc", P, 0},
        {"abc\n", "bc", S, 1},
        {"abc\n", "c\n", S, 0},
        {"a\nbc\n", "bc", S, 1},
        {"bc", "abc", S, 0},
        {"abc", "bc", P | S, 0},  // only the prefix test is made
        {"abc", "ab", P | S, 1},
        {"Straße", "STRASSE", C, 1},
        {"Straße", "STRASSE", 0, 0},
        {"config.Cfg", ".CFG", S | C, 1},
        {"ABC", "abc", P | C, 1},
        {"\u1FB3", "\u0391\u0399", C, 1},          // alpha with subscript iota
        {"x\u1FB3\n", "\u0399", S | C, 1},          // its whole upper-case form
        {"\u0390", "\u0399\u0308\u0301", P | C, 1},  // one character, three in upper case
        {"abc", "abc", 0x1000, 1},
    };
    // An empty pattern matches any line except a comment. SUFFIX ignores the line's final line
    // feed, and PREFIX wins when both are set. CASELESS compares full Unicode case forms, so ß
    // matches SS. Unknown bits such as 0x1000 are ignored.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + c.pattern + " / " + std::to_string(c.flags));
        EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result);
    }
}

TEST(LineMatch, Failures) {
    const struct {
        const char *name, *line, *pattern;
        int flags, error;
    } cases[] = {
        {"no line", nullptr, "a", 0, VLIBC_ERR_BAD_PARAMETER},
        {"no pattern", "a", nullptr, 0, VLIBC_ERR_BAD_PARAMETER},
        {"negative flags", "a", "a", -1, VLIBC_ERR_BAD_PARAMETER},
        {"invalid line in caseless mode", "a\x80", "a", VLIBC_FILE_MATCH_CASELESS, VLIBC_ERR_UNICODE},
        {"invalid pattern in caseless mode", "a", "\xC3", VLIBC_FILE_MATCH_CASELESS, VLIBC_ERR_UNICODE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        // Every failure answers 0, like a line that does not match; only the record tells the two
        // apart.
        EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), 0);
        EXPECT_EQ(VLIBCErrorGet(), c.error);
    }
    // Byte comparison does not care about UTF-8.
    EXPECT_EQ(VLIBCFileLineMatch("a\x80", "\x80", 0), 1);
}

TEST(StringTrimSpace, WhiteSpaceThenOnePairOfQuotes) {
    const struct {
        const char *src, *result;
    } cases[] = {
        {" \t\r\n ", ""},   {"", ""},           {"  x  ", "x"},       {"\"a\"", "a"},
        {"\"\"", ""},       {"\"", "\""},       {"\"a", "\"a"},       {"\" a b \"", " a b "},
        {"\va\f", "\va\f"}, {" \"q\" ", "q"},   {"\"\"\"\"", "\"\""}, {"a \"b\"", "a \"b\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        // Three copies try the call in place with no destination, with the source as its own
        // destination, and into a separate buffer, which must leave the source untouched.
        std::string inPlace = c.src, same = c.src, separate = c.src;
        std::vector<char> dst(separate.size() + 1, '#');
        // The return is the trimmed length. Space, tab, CR and LF are trimmed, then a single pair
        // of quotes, so four quotes keep the inner two, and \v and \f stay.
        EXPECT_EQ(VLIBCStringTrimSpace(inPlace.data(), nullptr), (int)strlen(c.result));
        EXPECT_STREQ(inPlace.c_str(), c.result);
        EXPECT_EQ(VLIBCStringTrimSpace(same.data(), same.data()), (int)strlen(c.result));
        EXPECT_STREQ(same.c_str(), c.result);
        EXPECT_EQ(VLIBCStringTrimSpace(separate.data(), dst.data()), (int)strlen(c.result));
        EXPECT_STREQ(dst.data(), c.result);
        EXPECT_EQ(separate, c.src);
    }
}

TEST(StringTrimSpace, ADestinationInsideTheSourceIsRefused) {
    char buf[16] = " abc ";  // 5 bytes and a NUL, then room
    // Offsets 1 and 3 fall inside " abc ", and 5 is its NUL; a destination at any of them would
    // overlap the source being trimmed.
    for (int offset : {1, 3, 5}) {
        SCOPED_TRACE(offset);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCStringTrimSpace(buf, buf + offset), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_STREQ(buf, " abc ");
    }
    // Offset 6 is the first byte after the NUL, so there is no overlap, and "abc" is written
    // there.
    EXPECT_EQ(VLIBCStringTrimSpace(buf, buf + 6), 3);  // just past the NUL
    EXPECT_STREQ(buf + 6, "abc");
    EXPECT_EQ(VLIBCStringTrimSpace(nullptr, buf), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(StrSep, PassesOverEmptyTokens) {
    const struct {
        const char *text, *delim;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b", ",", {"a", "b"}},
        {",,,", ",", {}},
        {"a", ",", {"a"}},
        {"", ",", {}},
        {"k=v=w\n", "=", {"k", "v", "w\n"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        char *cursor = text.data();
        std::vector<std::string> got;
        while (char *tok = VLIBCStrSep(&cursor, c.delim)) got.push_back(tok);
        EXPECT_EQ(got, c.tokens);
        // At the end the cursor is set to null, and later calls keep returning null.
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(VLIBCStrSep(&cursor, c.delim), nullptr);
    }
    char text[] = "a";
    char *cursor = text;
    // A null cursor address or a null delimiter set returns null and leaves the cursor where it
    // was.
    EXPECT_EQ(VLIBCStrSep(nullptr, ","), nullptr);
    EXPECT_EQ(VLIBCStrSep(&cursor, nullptr), nullptr);
    EXPECT_EQ(cursor, text);
}
