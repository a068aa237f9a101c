// A failing disk or a power cut at an exact call of a program the test
// starts: the environment entries that preload the fault library
// (sandbox/fault) into it (append them to RunOptions.env; the entries of
// several faults go together in one environment).
//
// A fault stands on one family of calls of one program: by default the
// updater's own process, not the programs it starts (cp, xz, sh: the name of
// the file a process runs tells them apart) nor its forks (the
// decompression child). Among those calls it counts the ones that match its
// path, in that process, and faults the `nth` and the `count - 1` after it
// (count 0: every one from the `nth` on).
//
// Only calls made through the C library's own functions are seen: not the
// C library's calls inside itself (stdio's writes and closes, mkstemp's
// open, remove's unlink).
#pragma once

#include <errno.h>

#include <string>
#include <vector>

namespace appliance {

// A fault, made from its family and changed by the calls that follow, e.g.
// Fault(Fault::kRename).Path("/tmp/a").Nth(2).Count(0).Error(ENOSPC).
struct Fault {
    enum Call {
        kSync,    // fsync, fdatasync, syncfs (path: what the descriptor names), sync (no path)
        kRename,  // rename, renameat, renameat2 (an exchange included); path and `to`
        kWrite,   // write, pwrite, writev (path: what the descriptor names)
        kCreate,  // open, openat, creat with O_CREAT (and their 64-bit and checked forms), mkdir, mkdirat
        kUnlink,  // unlink, unlinkat (AT_REMOVEDIR too), rmdir
        kClose,   // close (path: what the descriptor names); a failed close leaves it open
        kOpen,    // open, openat without O_CREAT (and their 64-bit and checked forms)
        kStat,    // lstat, fstatat (and their 64-bit forms): the examination of a name
    };
    enum Action {
        kFail,        // fails with `error`, and nothing is done
        kKillBefore,  // SIGKILL just before the call: nothing is done
        kKillAfter,   // SIGKILL right after the call succeeded (only those count)
    };

    explicit Fault(Call c) : call(c) {}
    Fault &Path(const std::string &p) { return path = p, *this; }
    Fault &To(const std::string &t) { return to = t, *this; }
    Fault &Nth(int n) { return nth = n, *this; }
    Fault &Count(int k) { return count = k, *this; }
    Fault &Error(int e) { return error = e, *this; }
    Fault &Do(Action a) { return action = a, *this; }
    Fault &Program(const std::string &name) { return program = name, *this; }
    Fault &WithForks() { return forks = true, *this; }

    Call call;
    // As the program names it; a path from a directory descriptor is that
    // directory's path, a slash and the name. A final '*' matches every path
    // that starts with what comes before it. Empty: any.
    std::string path;
    std::string to;  // a rename's new name, the same way
    int nth = 1;
    int count = 1;  // 0: every one from the nth on
    int error = EIO;
    Action action = kFail;
    std::string program = "updater";  // the name of the file the process runs; empty: any
    bool forks = false;               // its forks too
};

std::vector<std::string> FaultEnv(const Fault &fault);

// The program's `nth` unlink of `path` fails with `error` and removes
// nothing.
std::vector<std::string> UnlinkFaultEnv(const std::string &path, int nth = 1, int error = EIO);
// The same unlink kills the program (SIGKILL) instead, before it removes
// anything.
std::vector<std::string> UnlinkKillEnv(const std::string &path, int nth = 1);
// Every unlink of `path` fails with EIO.
std::vector<std::string> UnlinkAlwaysFailsEnv(const std::string &path);
// The program is killed (SIGKILL) right after its `nth` successful rename of
// `from` to `to`.
std::vector<std::string> RenameCutEnv(const std::string &from, const std::string &to, int nth = 1);

}  // namespace appliance
