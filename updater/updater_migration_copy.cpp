// The system-migration copy: the patch files, with their lines of the
// patch's checksum file, copied to "/.zorv/patch" on the system partition.
// The copy is built beside the previous one and takes its place only when
// complete; the previous one is kept aside until the run ends, to be put
// back on a rollback. And the recovery check (-a) of the copy.
#include "updater.h"
#include "updater_checksum_lines.h"
#include "updater_file.h"
#include "updater_kept_backup.h"
#include "updater_move.h"
#include "updater_place.h"
#include "updater_retry.h"
#include "updater_system_partition.h"
#include "vlibc_raii.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The system-migration copy on the system partition, mounted on "/tmpRoot".
// A new copy is built beside it and takes its place only once complete; the
// previous one stays aside until the run can no longer roll back.
constexpr const char *kMigrationDir = UPDT_ROOT_MOUNT "/.zorv/patch";
constexpr const char *kMigrationBuild = UPDT_ROOT_MOUNT "/.zorv/patch.new";
constexpr const char *kMigrationPrevious = UPDT_ROOT_MOUNT "/.zorv/patch.old";
constexpr const char *kChecksumFile = "checksum.zorv";
constexpr const char *kCollectedFile = "/tmp/checksum.zorv.recover";
// The copies run in the patch directory: everything of 0xBB but the chdir.
constexpr int kCopyFlags = 0xAB;
constexpr int kPatchFileSlots = 32;
constexpr int kCommandBytes = 1024;
using File = vlibc::File;
using updt::kPathBytes;

}  // namespace

namespace updt {

// Field 3 of a checksum file line: the path relative to its directory.
std::string_view PathField(std::string_view line) {
    size_t pos = 0;
    auto next = [&]() {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\n') ++pos;
        return line.substr(start, pos - start);
    };
    next();
    next();
    return next();
}

// The file lines of the patch's checksum file, each with its line feed.
bool ReadChecksumLines(std::vector<std::string> &lines) {
    // A FIFO in its place would hold the run here for ever.
    File fp(updt::OpenRegularStream(kChecksumFile, true));
    if (!fp) return false;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, fp.get())) > 0) {
        std::string line(buf, static_cast<size_t>(n));
        if (line[0] == '#') continue;  // the trailer names no file
        if (line.back() != '\n') line += '\n';
        lines.push_back(std::move(line));
    }
    free(buf);
    return !ferror(fp.get());
}

}  // namespace updt

namespace {

using updt::PathField;
using updt::ReadChecksumLines;

// Appends to the collected file the lines whose path field is exactly
// `name`. 0, or grep's status for the same outcome: 1 no line, 2 trouble.
// The file is made at the first line, afresh: a link planted at its name in
// /tmp is not followed.
int CollectChecksumLines(const std::vector<std::string> &lines, const char *name, File &out) {
    bool found = false;
    for (const auto &line : lines) {
        if (PathField(line) != name) continue;
        found = true;
        if (!out) {
            vlibc::Descriptor fd(updt::CreateFresh(kCollectedFile));
            if (fd.ok()) out.reset(fdopen(fd.get(), "w"));
            if (!out) return 2;
            fd.release();
        }
        if (fputs(line.c_str(), out.get()) == EOF || fflush(out.get()) != 0) return 2;
    }
    return found ? 0 : 1;
}

// Only logged: the copy is tried whatever the estimate says.
void EstimateSpace(const struct statfs &sf, const char (*names)[64], int count) {
    int64_t room = static_cast<int64_t>(sf.f_bsize) * static_cast<int64_t>(sf.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (stat(names[i], &st) != 0) {
            syslog(LOG_ERR, "%s:%d can't stat file %s", __FILE_NAME__, __LINE__, names[i]);
            return;
        }
        room -= 512 * static_cast<int64_t>(st.st_blocks);
    }
    if (room < 0) syslog(LOG_ERR, "%s:%d not enough space.", __FILE_NAME__, __LINE__);
}

bool DirPresent(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

bool RenameDir(const char *from, const char *to) {
    if (rename(from, to) == 0) return true;
    syslog(LOG_ERR, "%s:%d fail to rename %s to %s [%m]", __FILE_NAME__, __LINE__, from, to);
    return false;
}

bool RemoveDir(const char *path) {
    if (!DirPresent(path) || VLIBCProcExec("/bin/rm", "-rf", path, nullptr, nullptr) == 0) return true;
    syslog(LOG_ERR, "%s:%d remove %s fail", __FILE_NAME__, __LINE__, path);
    return false;
}

// The copy's files and names on disk before one copy replaces another.
bool SyncSystemPartition() { return updt::SyncFileSystem(UPDT_ROOT_MOUNT); }

// What an interrupted run left beside the copy: a copy set aside by a swap
// of two renames goes back when nothing took its place; a previous copy
// beside a complete one goes (the build is cleared by the copy itself).
bool TidyBesideTheCopy() {
    if (!DirPresent(kMigrationDir) && DirPresent(kMigrationPrevious) && !RenameDir(kMigrationPrevious, kMigrationDir))
        return false;
    return RemoveDir(kMigrationPrevious);
}

// The built copy takes the place of the previous one, which goes aside. In
// one exchange where the file system can, so that there is a complete copy
// at every instant; elsewhere by two renames. A failure leaves the previous
// copy in place.
bool InstallBuiltCopy() {
    if (!SyncSystemPartition()) return false;
    const bool ok = updt::PutInPlace(kMigrationBuild, kMigrationDir, kMigrationPrevious);
    return SyncSystemPartition() && ok;
}

// Where the copy to put back lies: the name among the copy's and the two
// beside it that holds the directory the run took before its own swap.
// nullptr when none holds it.
const char *NameOfCopy() {
    for (const char *name : {kMigrationDir, kMigrationPrevious, kMigrationBuild})
        if (updt_kept::IsPreviousCopy(name)) return name;
    return nullptr;
}

// The copy that goes with the flash put back, back at the copy's name
// wherever a cut swap left it, and every other copy beside it gone; with
// none taken there was none, and no copy stays at the name. No partial copy
// has the name at any instant. Each step finds where the last one left the
// copies, so a failed put-back can be tried again.
bool PutCopyBack(bool none) {
    const char *name = none ? nullptr : NameOfCopy();
    if (!none && name == nullptr) {
        syslog(LOG_ERR, "%s:%d the migration copy of before the run is not found: the copies are left", __FILE_NAME__,
               __LINE__);
        return false;
    }
    const char *spare = name == kMigrationBuild ? kMigrationPrevious : kMigrationBuild;
    bool ok;
    if (none)
        ok = !DirPresent(kMigrationDir) || (RemoveDir(kMigrationBuild) && RenameDir(kMigrationDir, kMigrationBuild));
    else
        ok = name == kMigrationDir || (RemoveDir(spare) && updt::PutInPlace(name, kMigrationDir, spare));
    if (!SyncSystemPartition() || !ok) return false;
    return RemoveDir(kMigrationBuild) && RemoveDir(kMigrationPrevious);
}

// The copy at `name` loses its checksum file, which no recovery check then
// finds: removed (which needs no room), or where it cannot be, renamed aside
// in the copy; each tried again after a failure.
bool Disown(const char *name) {
    const std::string checksum = std::string(name) + "/" + kChecksumFile, aside = checksum + ".disowned";
    auto step = [&](const char *what, auto call) {
        return updt::Retried(what + checksum, [&] {
            if (call() == 0 || errno == ENOENT) return true;
            syslog(LOG_ERR, "%s:%d fail to %s%s [%m]", __FILE_NAME__, __LINE__, what, checksum.c_str());
            return false;
        });
    };
    if (step("unlink ", [&] { return unlink(checksum.c_str()); }) ||
        step("set aside ", [&] { return rename(checksum.c_str(), aside.c_str()); })) {
        syslog(LOG_ERR, "%s:%d %s no longer passes for the migration copy", __FILE_NAME__, __LINE__, name);
        return true;
    }
    syslog(LOG_ERR, "%s:%d %s still passes for the migration copy", __FILE_NAME__, __LINE__, name);
    return false;
}

// A put-back that could not be made leaves no copy but the one of before
// that the recovery check would accept, so that no copy that does not go
// with the flash passes for one that does. False when one still could.
bool DisownOtherCopies() {
    bool all = true;
    for (const char *name : {kMigrationDir, kMigrationPrevious, kMigrationBuild})
        if (DirPresent(name) && !updt_kept::IsPreviousCopy(name) && !Disown(name)) all = false;
    return SyncSystemPartition() && all;
}

// A run that keeps the backups of a killed run which had swapped its copy in
// puts the copy of before back first: that is the previous copy of this run
// too, for its own swap and its rollback.
bool PutKeptCopyBack() {
    bool none = false;
    if (!updt_kept::Keeps(updt_kept::kPreviousCopy) || !updt_kept::HoldsPreviousCopy(none)) return true;
    return PutCopyBack(none);
}

// Runs `step` with the system partition mounted on "/tmpRoot", which is
// unmounted again on every path.
template <typename Step>
bool OnSystemPartition(Step step) {
    updt::SystemPartitionMount root(updt::SystemPartitionMount::Unmount::kAlways);
    return root.ok() && step();
}

// The copy itself, with "/tmpRoot" mounted: built in its own directory, which
// replaces the previous copy only once every file and checksum line is there.
bool CopyPatchFiles(const char (*names)[64], int count) {
    const char *target = kMigrationBuild;
    struct statfs sf;
    if (statfs(UPDT_ROOT_MOUNT, &sf) != 0) {
        syslog(LOG_ERR, "%s:%d failed to statfs %s", __FILE_NAME__, __LINE__, UPDT_ROOT_MOUNT);
        syslog(LOG_ERR, "%s:%d not enough space for backup zorv image.", __FILE_NAME__, __LINE__);
        return false;
    }
    EstimateSpace(sf, names, count);

    // The copy of before a killed run, which the run keeps with that run's
    // backups, goes back in place first.
    if (!PutKeptCopyBack() || !TidyBesideTheCopy()) return false;
    char cmd[kCommandBytes];
    snprintf(cmd, sizeof(cmd), "/bin/rm -rf %s", target);
    int rc = system(cmd);
    if (rc != 0)
        syslog(LOG_ERR, "%s:%d fail to clear zorv boot folder (%s). WEXITSTATUS()=%d", __FILE_NAME__, __LINE__,
               target, WEXITSTATUS(rc));
    snprintf(cmd, sizeof(cmd), "/bin/mkdir -p %s", target);
    rc = system(cmd);
    if (rc != 0) {
        syslog(LOG_ERR, "%s:%d fail to create zorv boot folder (%s). WEXITSTATUS()=%d", __FILE_NAME__, __LINE__,
               target, WEXITSTATUS(rc));
        syslog(LOG_ERR, "%s:%d fail to make zorv boot folder (%s).", __FILE_NAME__, __LINE__, target);
        return false;
    }
    if (!updt::ClearName(kCollectedFile)) return false;

    std::vector<std::string> lines;
    bool readable = ReadChecksumLines(lines);
    File collected;
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        // "--": a patch file whose name begins with '-' is a file, not an option.
        if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-f", "--", names[i], target, nullptr) != 0) {
            syslog(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s)", __FILE_NAME__, __LINE__,
                   names[i], target);
            ok = false;
        } else if (int status = readable ? CollectChecksumLines(lines, names[i], collected) : 2; status != 0) {
            syslog(LOG_ERR, "%s:%d failed to get checksum, file(%s), Error[%d]", __FILE_NAME__, __LINE__, names[i],
                   status);
            ok = false;
        }
    }
    const bool collectedMade = static_cast<bool>(collected);
    if (collected && fclose(collected.release()) != 0) {
        syslog(LOG_ERR, "%s:%d fail to write %s [%m]", __FILE_NAME__, __LINE__, kCollectedFile);
        ok = false;
    }
    if (ok) {
        char copyChecksum[kPathBytes];
        snprintf(copyChecksum, sizeof(copyChecksum), "%s/%s", target, kChecksumFile);
        // No file to copy, no collected file: whatever another user may
        // have put at its name in /tmp since it was cleared is not copied.
        if (!collectedMade ||
            VLIBCProcExecl("/bin/cp", kCopyFlags, "-af", kCollectedFile, copyChecksum, nullptr) != 0) {
            syslog(LOG_ERR, "%s:%d failed to update recover patch checksum", __FILE_NAME__, __LINE__);
            ok = false;
        }
    }
    if (!ok) RemoveDir(target);
    // A failed install leaves the build for the next copy to clear: after a
    // half-done swap it may hold the previous copy.
    if (!ok || !updt_kept::RecordPreviousCopy(kMigrationDir) || !InstallBuiltCopy()) {
        syslog(LOG_ERR, "%s:%d fail to back up image to %s", __FILE_NAME__, __LINE__, kMigrationDir);
        return false;
    }
    syslog(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).", __FILE_NAME__, __LINE__,
           kMigrationDir);
    return true;
}

}  // namespace

extern "C" int UPDTSystemMigrationBackup(void) {
    char names[kPatchFileSlots][64] = {};
    int count = 0;
    if (ZORVSystemPatchFileGet(".", names, sizeof(names), &count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to get system patch file names", __FILE_NAME__, __LINE__);
        UPDTUmount(UPDT_ROOT_MOUNT);
        return -1;
    }
    return OnSystemPartition([&] { return CopyPatchFiles(names, count); }) ? 0 : -1;
}

extern "C" int UPDTFinishMigrationCopy(int blRollBack) {
    bool none = false;
    const bool known = updt_kept::HoldsPreviousCopy(none);
    bool ok = OnSystemPartition([&] {
        if (!blRollBack) return RemoveDir(kMigrationPrevious);
        if (!known) return false;
        if (updt::Retried("putting the previous migration copy back", [&] { return PutCopyBack(none); }))
            return true;
        DisownOtherCopies();
        return false;
    });
    if (ok && blRollBack) updt_kept::Drop(updt_kept::kPreviousCopy);
    if (!ok) {
        syslog(LOG_ERR, "%s:%d fail to %s the previous migration copy", __FILE_NAME__, __LINE__,
               blRollBack ? "restore" : "remove");
        if (blRollBack) UPDTNoteBoxNotWhole("the migration copy");
    }
    return ok ? 0 : -1;
}

extern "C" int UPDTDisownMigrationCopies(void) {
    // The previous copy is left where it is, and listed as the record lists
    // it: the run that puts the flash and boot files back puts it back too.
    syslog(LOG_ERR, "%s:%d the previous migration copy stays aside: the flash or boot files it goes with are not back",
           __FILE_NAME__, __LINE__);
    if (OnSystemPartition([] { return DisownOtherCopies(); })) return 0;
    UPDTNoteBoxNotWhole("the migration copy");
    return -1;
}

namespace {

// A swap of the copies by two renames (a kernel without renameat2), cut
// between them, leaves no copy at its name: the one complete before the run
// is then the one set aside, and that is the copy recovery has. It is only
// looked at, never moved back: the check changes nothing, and an update may
// be between those renames right now. Only a real directory counts, never a
// link. `szPath` becomes its path when it is there.
void LookAtTheCopySetAside(const char *szRoot, char (&szPath)[1024]) {
    struct stat st;
    if (lstat(szPath, &st) == 0 || errno != ENOENT) return;
    char szAside[sizeof(szPath)];
    snprintf(szAside, sizeof(szAside), "%s%s", szRoot, "/.zorv/patch.old");
    if (lstat(szAside, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    syslog(LOG_ERR, "%s:%d %s is missing: verifying the copy set aside at %s", __FILE_NAME__, __LINE__, szPath,
           szAside);
    memcpy(szPath, szAside, sizeof(szAside));
}

}  // namespace

extern "C" int UPDTCheckRecoverPatch(const UPDT_OPTIONS *pOpt) {
    char szPath[1024];
    snprintf(szPath, sizeof(szPath), "%s%s", pOpt->szRecoverRoot, "/.zorv/patch");
    LookAtTheCopySetAside(pOpt->szRecoverRoot, szPath);
    if (ZORVBootVerifyPatch(szPath) == 0) return 0;
    syslog(LOG_ERR, "%s:%d fail to verify recover patch at %s", __FILE_NAME__, __LINE__, szPath);
    return -1;
}
