// Test support for code running inside the appliance sandbox: fixture files,
// volumes, the installer environment, running programs (the updater among
// them) with a chosen answer to the kernel's system call 405, and the
// captured syslog.
//
// Everything here works on the sandbox's own root; outside the sandbox it
// refuses to run (see InSandbox).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "syscall_journal.h"

namespace appliance {

// True inside the appliance sandbox (its /sandbox/syslog exists).
bool InSandbox();

// Files. Parent directories are created; failures abort the test program.
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
std::string ReadFile(const std::string &path);
std::optional<std::string> ReadFileIfExists(const std::string &path);
bool Exists(const std::string &path);
void MakeDirs(const std::string &path, mode_t mode = 0755);
void RemoveAll(const std::string &path);

// A key=value file in the appliance's own format, one "key=value" per line.
void WriteKeyValues(const std::string &path, const std::vector<std::pair<std::string, std::string>> &kv);

// A tmpfs of `bytes` bytes mounted at `path`, so statfs and /proc/mounts see
// a real volume with real free space.
void MountVolume(const std::string &path, uint64_t bytes);
void Unmount(const std::string &path);

// Block devices of the appliance, simulated by loop devices over sparse files
// in the sandbox's /tmp. The node is made in the sandbox's own /dev under the
// name the case needs; the device goes away with the sandbox.
//
// A block device of `bytes` at `node`, e.g. "/dev/md0": its size is what
// BLKGETSIZE64 answers.
void MakeBlockDevice(const std::string &node, uint64_t bytes);
// The same over the new sparse file `image` instead, for a device whose
// writes must reach a real disk (a benchmark's, in a directory the sandbox
// shows writable); the caller removes the file, which the device keeps open
// until the sandbox ends.
void MakeBlockDeviceOver(const std::string &node, const std::string &image, uint64_t bytes);

// What a power cut leaves of a block device made by MakeBlockDevice: a copy
// of the bytes that have reached the device, without what the kernel still
// holds in its caches, attached as the block device `copyNode`. Mount it to
// see what a filesystem on the device had synced.
void SnapshotBlockDevice(const std::string &node, const std::string &copyNode);

// One partition of a simulated disk, in 512-byte sectors; `type` is the MBR
// type Id in hex ("83" Linux, "fd" RAID autodetect, "82" swap).
struct Partition {
    uint64_t start;
    uint64_t sectors;
    std::string type = "83";
};
// A disk of `sectors` sectors at `disk` (e.g. "/dev/sda") holding an MBR
// table with `parts` as partitions 1, 2, ...; partition i gets its own node
// `disk` + i ("/dev/sda1") over its sectors. Installs the sfdisk stand-in.
void MakeDisk(const std::string &disk, uint64_t sectors, const std::vector<Partition> &parts);

// Makes an ext4 filesystem on `device` holding `files` (absolute paths inside
// the filesystem, e.g. "/etc.defaults/VERSION", and their contents).
void FormatExt4(const std::string &device, const std::vector<std::pair<std::string, std::string>> &files = {});
// The same with an ext2 filesystem (the boot partitions' own).
void FormatExt2(const std::string &device, const std::vector<std::pair<std::string, std::string>> &files = {});

// Mounts `device` on `path` (created) with the real mount(2).
void MountDevice(const std::string &device, const std::string &path, const std::string &type,
                 const std::string &options = "");

// "/sbin/sfdisk" as the appliance has it: "sfdisk -l -uS -N<n> <disk>"
// prints partition n's line (device, start, end, sectors, Id, type name) of
// the disk's real partition table. This machine's own sfdisk stays usable as
// RealSfdisk().
void InstallSfdisk();
std::string RealSfdisk();

// Replaces the appliance program at `path` (e.g. "/usr/bin/xz") with the
// shell script `script`, for a case that needs the program to fail, stall or
// misbehave. The program that stood there (if any) is kept, once, at
// "/usr/libexec/ovx-sandbox/<name>"; that path is returned.
std::string InstallStandIn(const std::string &path, const std::string &script);

// Shows `table` as "/proc/mounts" to this process (not to the programs it
// runs), for filesystem types this kernel cannot mount ("aufs", options such
// as "corrupt"). Everything else should use real mounts.
void CraftMountTable(const std::string &table);

// The installer environment is the appliance without "/initrd".
void SetInstallerEnvironment(bool installer);

// How the kernel answers system call 405 for one argument value.
struct Sys405Answer {
    enum Kind { kEnosys, kSuccess, kErrno } kind = kEnosys;
    int error = 0;
    static Sys405Answer Enosys() { return {kEnosys, 0}; }
    static Sys405Answer Success() { return {kSuccess, 0}; }
    static Sys405Answer Errno(int e) { return {kErrno, e}; }
};

struct RunOptions {
    std::string argv0;              // empty: the program path
    std::string cwd;                // empty: the caller's
    Sys405Answer alloc;             // system call 405 with argument 1
    Sys405Answer release;           // system call 405 with argument 0
    bool stdinClosed = false;       // start with descriptor 0 closed
    bool sigchldIgnored = false;    // start with SIGCHLD ignored, which exec keeps
    std::vector<int> dropCapabilities;  // removed from the bounding set (e.g. CAP_DAC_OVERRIDE)
    bool noRenameat2 = false;       // as on a kernel older than renameat2 (ENOSYS), for it and its children
    unsigned journal = 0;           // JournalCalls of it and its children to journal (syscall_journal.h)
    std::optional<mode_t> umask;    // the file mode creation mask it starts with; none: the caller's
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
};

struct RunResult {
    int status = -1;                // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::vector<long> sys405;       // arguments of every system call 405, in order
    std::vector<JournalEntry> journal;  // the calls asked for by RunOptions::journal, in order
};

// Runs `argv` (argv[0] is the program path) and waits for it.
RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &opt = {});

// The updater program of this build.
std::string UpdaterPath();
RunResult RunUpdater(const std::vector<std::string> &args, const RunOptions &opt = {});

// One captured syslog message.
struct SyslogLine {
    int priority = -1;              // facility | level as sent
    std::string tag;
    std::string message;
};

// All messages logged so far, including those of programs that just ended.
std::vector<SyslogLine> Syslog();
bool SyslogContains(const std::string &needle);
// Forgets what was logged so far (later calls see only newer messages).
void SyslogClear();

// The progress line "/tmp/update.progress", read under its lock.
std::string ReadProgress();

// The text of the last line of the update log "/var/log/zorvupdate.log",
// without its time stamp; empty when there is none.
std::string LastUpdateLogLine();

}  // namespace appliance

// The simulated boot flash and board controller.
#include "flash_sim.h"

// The board controller's serial line as a pseudo-terminal.
#include "serial_line.h"
