// A journal of chosen system calls of a program and of every process it
// starts, as RunProgram keeps it (RunOptions::journal): the order in which
// syncs, renames, removals, creations and flash writes were asked for, which
// a kill never shows but a power cut does.
//
// Each call is journaled when it is made, before it runs, and then goes on
// untouched: a call that fails (a rename across file systems, EXDEV) is in
// the journal all the same. Paths are as the caller names them, made
// absolute with its working directory or the directory descriptor of an
// *at call; a descriptor is named by what /proc shows for it.
#pragma once

#include <seccomp.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace appliance {

// The families of calls to journal, or-ed together.
enum JournalCalls : unsigned {
    kJournalSyncs = 1u << 0,      // "fsync P", "fdatasync P", "syncfs P" (P: what the descriptor names), "sync"
    kJournalRenames = 1u << 1,    // "rename FROM TO" (rename, renameat, renameat2), "exchange A B"
    kJournalRemovals = 1u << 2,   // "unlink P", "rmdir P" (unlinkat with AT_REMOVEDIR too)
    kJournalCreations = 1u << 3,  // "create P" (open, openat or creat with O_CREAT, whether or not P was
                                  // there), "mkdir P"
    kJournalFlash = 1u << 4,      // "erase D" (MEMERASE, MEMERASE64), "write D" (write, pwrite64, writev,
                                  // pwritev, pwritev2): D a "/dev/mtd..." device; other writes are not kept
};

// One journaled call.
struct JournalEntry {
    pid_t pid = 0;
    std::string comm;                // the caller's name ("updater", "cp", "dd")
    std::string call;                // "fsync", "rename", "erase", ...
    std::vector<std::string> paths;  // none for "sync"; two for "rename" and "exchange"

    // "call path ...", e.g. "rename /volume2/a.zorvpart /volume2/a".
    std::string Line() const;
};

namespace journal_detail {

// In the child, before its exec: the rules that hand the calls of `calls` to
// the listener of the filter being built. Without renameat2 (it fails with
// ENOSYS then) that call is left out. False when a rule cannot be added.
bool AddRules(scmp_filter_ctx ctx, unsigned calls, bool noRenameat2);

// In the parent, for a notification that is not system call 405: the entry
// it makes, read from the caller while it waits; nullopt when it is no call
// to keep (a write to anything but a flash device) or the caller is gone.
// The caller goes on either way (see Continue).
std::optional<JournalEntry> Read(int nfd, const seccomp_notif &req);

// Lets the notified call run as the caller made it.
void Continue(int nfd, const seccomp_notif &req);

}  // namespace journal_detail

}  // namespace appliance
