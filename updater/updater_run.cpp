// The update run: set-up, analysis, flash stage, post-action, rollback, and
// the one end sequence and failure report; the -d check.
#include "updater.h"
#include "updater_boot_files.h"
#include "updater_kept_backup.h"
#include "updater_move.h"
#include "updater_mtd.h"
#include "updater_places.h"
#include "updater_retry.h"
#include "updater_system_partition.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

char gszVolume[32];
char gszPatchDir[256];
char gszLanguage[8];
char gszUpdaterPath[1024];
int gblNetInstall;
int gblEmmcBoot;
int gblGroupUpdate;
int gblBootPartitionsExist;

namespace {

constexpr long kSysMtdBuffer = 405;
constexpr const char *kRebootMessage = "Please reboot the system and upgrade immediately.";

// The directory part of argv[0], or the volume's "upd@te" directory.
bool DerivePatchDir(const char *argv0) {
    memset(gszPatchDir, 0, sizeof(gszPatchDir));
    // An argv[0] cut to fit could name an ancestor of the patch directory.
    size_t len = strlen(argv0);
    if (len >= sizeof(gszPatchDir)) return false;
    memcpy(gszPatchDir, argv0, len);
    char *slash = strrchr(gszPatchDir, '/');
    if (slash == nullptr)
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s/upd@te", gszVolume);
    else
        *slash = '\0';
    return true;
}

// The real path of `path` (relative to the working directory); a part of
// it that does not exist yet is appended as written.
std::string RealPath(std::string path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) != nullptr) return buf;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path == "." || path == "/") return path;
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string dir = RealPath(parent);
    return dir + (dir.ends_with('/') ? "" : "/") + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The volume that -v names must lie outside the patch directory: staged
// there, the files would be moved into what the run removes or moves itself
// (its packages). The patch directory is the one the run is in, whatever
// its path names by now.
bool VolumeInPatchDir() {
    std::string volume = RealPath(gszVolume), patch = RealPath(".");
    bool inside = patch == "/" || volume == patch || volume.starts_with(patch + "/");
    if (inside)
        syslog(LOG_ERR, "%s:%d updater: the volume of -v [%s] lies in the patch directory [%s]", __FILE_NAME__,
               __LINE__, volume.c_str(), patch.c_str());
    return inside;
}

}  // namespace

namespace {

bool SameDirectory(const struct stat &st, const UPDT_RUN_STATE *run) {
    return static_cast<uint64_t>(st.st_dev) == run->ullPatchDirDev &&
           static_cast<uint64_t>(st.st_ino) == run->ullPatchDirIno;
}

// The second entry: argv[0], resolved from the patch directory, must lead
// back to it. The run stays where it is, so whoever may rename above the
// patch directory cannot have it enter a directory of theirs.
int ReenterPatchDir(const UPDT_RUN_STATE *run) {
    struct stat st;
    if (stat(gszPatchDir, &st) != 0) {
        syslog(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", __FILE_NAME__, __LINE__, errno, strerror(errno));
        return 3;
    }
    if (!SameDirectory(st, run)) {
        syslog(LOG_ERR, "%s:%d [%s] is not the patch directory the run entered", __FILE_NAME__, __LINE__,
               gszPatchDir);
        return 3;
    }
    return getcwd(gszPatchDir, sizeof(gszPatchDir)) != nullptr ? 0 : 3;
}

}  // namespace

extern "C" int UPDTEnterPatchDir(UPDT_RUN_STATE *pRun, const char *szArgv0) {
    int fd = open(".", O_RDONLY);
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d fail to open current directory. errno=%d, %s", __FILE_NAME__, __LINE__, errno,
               strerror(errno));
        return 1;
    }
    if (pRun->iSavedDirFd >= 0) close(pRun->iSavedDirFd);
    pRun->iSavedDirFd = fd;
    if (!DerivePatchDir(szArgv0)) {
        syslog(LOG_ERR, "%s:%d the program path [%s] is too long", __FILE_NAME__, __LINE__, szArgv0);
        return 3;
    }
    if (pRun->blPatchDirEntered) return ReenterPatchDir(pRun);
    if (chdir(gszPatchDir) != 0) {
        syslog(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", __FILE_NAME__, __LINE__, errno, strerror(errno));
        return 3;
    }
    struct stat st;
    if (getcwd(gszPatchDir, sizeof(gszPatchDir)) == nullptr || stat(".", &st) != 0) {
        syslog(LOG_ERR, "%s:%d fail to get current directory, errno = %d, %s", __FILE_NAME__, __LINE__, errno,
               strerror(errno));
        return 3;
    }
    pRun->blPatchDirEntered = 1;
    pRun->ullPatchDirDev = static_cast<uint64_t>(st.st_dev);
    pRun->ullPatchDirIno = static_cast<uint64_t>(st.st_ino);
    return 0;
}

extern "C" int UPDTCheckSmallUpdate(void) {
    UPDT_SYS_INFO sys = {};
    int err = 0;
    bool ok = false;
    char szPath[4096];
    char szUnique[129] = {};
    struct stat st;
    // Read from the working directory; the path is for the log.
    const char *szVersion = "VERSION";
    snprintf(szPath, sizeof(szPath), "%s/%s", gszPatchDir, szVersion);
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        // reported below
    } else if (stat(szVersion, &st) != 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
        syslog(LOG_ERR, "%s:%d the file [%s] is not exist", __FILE_NAME__, __LINE__, szPath);
    } else if (VLIBCFileGetKeyValue(szVersion, "unique", szUnique, sizeof(szUnique), 0) < 1) {
        syslog(LOG_ERR, "%s:%d Fail to Read Patch Unique", __FILE_NAME__, __LINE__);
    } else if (strncasecmp(sys.szUnique, szUnique, 128) != 0) {
        syslog(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", __FILE_NAME__, __LINE__, sys.szUnique, szUnique);
    } else {
        ok = true;
    }
    if (!ok) {
        syslog(LOG_ERR, "%s:%d fail to analyze smallupdate Unique", __FILE_NAME__, __LINE__);
        return -1;
    }
    return 0;
}

extern "C" int UPDTMtdBufferFree(UPDT_RUN_STATE *pRun) {
    if (syscall(kSysMtdBuffer, 0) == 0) return 0;
    int e = errno;
    syslog(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", __FILE_NAME__, __LINE__, e,
           strerror(e));
    if (e != ENOSYS) {
        UPDTSetExtraMessage(kRebootMessage);
        pRun->iError = 23;
    }
    return -1;
}

extern "C" int UPDTCheckSystemOnDisk(void) {
    updt::SystemPartitionMount root(updt::SystemPartitionMount::Unmount::kAlways);
    int result = 0;
    if (!root.ok()) {
        result = 5;
    } else {
        UPDT_SYS_INFO sys = {};
        UPDT_PATCH_INFO patch = {};
        int err = 0;
        if (UPDTGetSysInfo("/tmpRoot", &sys, &err) != 0) {
            result = 0;  // a disk without a readable system is no error here
        } else if (UPDTGetPatchInfo(gszVolume, &patch, &err) != 0) {
            result = err;
        } else if (UPDTCheckVersion(&sys, &patch, gblNetInstall, 1, &err) != 0) {
            result = err;
        }
    }
    return result;
}

namespace {

void Fail(UPDT_RUN_STATE *run, int error, char stage) {
    run->iError = error;
    run->chStage = stage;
}

// What could not be put back, each once, for the report; empty while the
// box is whole. The parts as UPDTNoteBoxNotWhole names them:
std::vector<std::string> gNotWhole;
constexpr const char *kFlashPart = "the flash";
constexpr const char *kBootFilesPart = "the boot files";

bool Noted(const char *szWhat) { return std::find(gNotWhole.begin(), gNotWhole.end(), szWhat) != gNotWhole.end(); }

// A run whose restore could not be completed never reports as one that put
// the box back: it keeps its code, and says what to do.
void ReportNotWhole(UPDT_RUN_STATE *run) {
    std::string parts;
    for (const std::string &part : gNotWhole) parts += (parts.empty() ? "" : ", ") + part;
    syslog(LOG_ERR, "%s:%d the rollback could not put back %s: the box is not whole until the update runs again",
           __FILE_NAME__, __LINE__, parts.c_str());
    UPDTLog("The rollback could not be completed: the system is not whole until the update runs again.");
    UPDTSetExtraMessage("The update failed, and the system could not be put back as it was. "
                        "Run the update again before restarting the system.");
    run->chStage = UPDT_STAGE_NOT_WHOLE;
}

// A failed run admitted after a kill, which does not go back to the last
// whole box (the killed run's backups gone, or not yet kept when it
// failed), leaves the box not whole whatever its rollback did.
void NoteWhatAKilledRunLeft() {
    const uint32_t parts = updt_kept::NotWholeWhenFailed();
    if ((parts & updt_kept::kFlash) != 0) UPDTNoteBoxNotWhole(kFlashPart);
    if ((parts & updt_kept::kBootFiles) != 0) UPDTNoteBoxNotWhole(kBootFilesPart);
    if ((parts & updt_kept::kNotWholeBefore) != 0) UPDTNoteBoxNotWhole("the box of before a cut update");
}

int Report(UPDT_RUN_STATE *run) {
    UPDTResetUpgradeReason();
    NoteWhatAKilledRunLeft();
    if (!gNotWhole.empty()) ReportNotWhole(run);
    char szMsg[128];
    snprintf(szMsg, sizeof(szMsg), "Failed to accomplish the update! (errno = %d)", run->iError);
    syslog(LOG_ERR, "%s:%d %s", __FILE_NAME__, __LINE__, szMsg);
    UPDTLog(szMsg);
    UPDTSetFinalProgress(run->chStage, -run->iError);
    return run->iError;
}

// Back to the directory the run started in, its descriptor closed; false,
// logged, when the way back failed.
bool ReturnToSavedDirectory(UPDT_RUN_STATE *run) {
    bool back = fchdir(run->iSavedDirFd) == 0;
    if (!back)
        syslog(LOG_ERR, "%s:%d fail to return to the saved directory, errno = %d, %s", __FILE_NAME__, __LINE__,
               errno, strerror(errno));
    close(run->iSavedDirFd);
    run->iSavedDirFd = -1;
    return back;
}

int End(UPDT_RUN_STATE *run) {
    // Whatever restore the run needed has been made or kept its backup.
    if (gblEmmcBoot) ZORVBootReleaseBackup(0);
    // A driver buffer that cannot be released asks for a reboot (23), but
    // never over a box that is not whole: that run keeps the code of what
    // failed, and its report says to run the update again first.
    const int failed = run->iError;
    if (failed != 0) NoteWhatAKilledRunLeft();
    UPDTMtdBufferFree(run);
    if (failed != 0 && !gNotWhole.empty()) run->iError = failed;
    free(run->pFisEntries);
    run->pFisEntries = nullptr;
    if (!ReturnToSavedDirectory(run)) run->iError = 2;
    if (run->iError == 0) {
        UPDTSetFinalProgress(run->chStage, 0);
        return 0;
    }
    return Report(run);
}

// The eMMC stage has unmounted the boot partition: the restore needs it
// mounted again, or it would write into a plain directory of /tmp.
void RestoreBootFiles() {
    // The mount point is made afresh in /tmp, which may be short of room for
    // a moment: tried as often as a write of the flash.
    const bool mounted = updt::Retried(std::string("mounting ") + UPDT_BOOT_MOUNT + " for the restore", [] {
        UPDTMountBootPartition();
        return UPDTBootPartitionMounted() != 0;
    });
    if (!mounted) {
        syslog(LOG_ERR, "%s:%d the boot files are not restored: no boot partition on %s", __FILE_NAME__, __LINE__,
               UPDT_BOOT_MOUNT);
        ZORVBootReleaseBackup(1);
        UPDTNoteBoxNotWhole(kBootFilesPart);
        return;
    }
    if (ZORVBootRestorePatch(grgEmmcPartPatch, gEmmcPartPatchCount) != 0)
        syslog(LOG_ERR, "%s:%d ZORVBootRestorePatch() fail", __FILE_NAME__, __LINE__);
    UPDTUmount(UPDT_BOOT_MOUNT);
}

enum class Restore { kDone, kFailed, kSkipped };

// The complete flash backup that the run keeps, taken into use where its
// MTD stage did not get to it: the rollback then goes by the directory as
// the flash held it before the killed run. False when it no longer holds.
bool TakeKeptFlashBackup(UPDT_RUN_STATE *run) {
    std::vector<FIS_ENTRY> fis;
    const int count = updt_mtd::ReadFisDirectory(fis);
    int keptCount = 0;
    FIS_ENTRY *kept = count < 0 ? nullptr : UPDTKeepCompleteBackup(fis.data(), count, &keptCount);
    if (kept == nullptr) return false;
    free(run->pFisEntries);
    run->pFisEntries = kept;
    run->iFisCount = keptCount;
    return true;
}

// A run that keeps a killed run's backups goes back to them whatever it
// failed in: one that its stages did not take into use yet is taken now,
// the boot files' for the working list. One that no longer holds leaves the
// box not whole. A boot-file restore that failed already keeps its backup
// for the next run as it is.
void TakeKeptBackups(UPDT_RUN_STATE *run) {
    using updt_kept::Keeps;
    if (gblEmmcBoot && Keeps(updt_kept::kBootFiles) && !updt_boot::BackupHeld() && !Noted(kBootFilesPart) &&
        ZORVBootBackupPatch(grgEmmcPartPatch, gEmmcPartPatchCount) != 0)
        UPDTNoteBoxNotWhole(kBootFilesPart);
    if (Keeps(updt_kept::kFlash) && !updt_mtd::KeptBackup() && !TakeKeptFlashBackup(run))
        UPDTNoteBoxNotWhole(kFlashPart);
}

// Restores the old boot images, and the migration copy that goes with them;
// kFailed when the flash could not be restored, in which case its backup
// must stay for recovery; kSkipped when the run wrote none of the flash.
Restore RollBack(UPDT_RUN_STATE *run) {
    if (run->blFlashSkipped || gblGroupUpdate) return Restore::kSkipped;
    TakeKeptBackups(run);
    // Only from a backup the run still holds: a restore made or failed
    // already (the eMMC stage's own) is not made again.
    if (gblEmmcBoot && updt_boot::BackupHeld()) RestoreBootFiles();
    // Without the flash's directory the run wrote none of it.
    const bool flash = run->pFisEntries != nullptr;
    if (flash && !Noted(kFlashPart) && UPDTRollBack(run->pFisEntries, run->iFisCount) < 0)
        syslog(LOG_ERR, "%s:%d UPDTRollBack() fail", __FILE_NAME__, __LINE__);
    const bool flashWhole = !Noted(kFlashPart);
    // The copy that goes with the flash and boot files put back: this run's
    // previous one, or the one a killed run whose backups it keeps had set
    // aside. Where they stay as they are, it stays aside for the run that
    // puts them back, and no other copy passes for one that goes with them.
    bool none = false;
    if (run->blMigrationCopied || updt_kept::HoldsPreviousCopy(none)) {
        if (flashWhole && !Noted(kBootFilesPart))
            UPDTFinishMigrationCopy(1);
        else
            UPDTDisownMigrationCopies();
        run->blMigrationCopied = 0;
    }
    // Only what this run staged goes: an earlier run's staged files that it
    // did not replace stay as they were (a staging that failed put that
    // run's tarball back; one that completed replaced it for good).
    UPDTRemoveStagedFiles(run->uStaged);
    run->uStaged = 0;
    if (!flashWhole) return Restore::kFailed;
    return flash ? Restore::kDone : Restore::kSkipped;
}

// The mark goes first: a removal cut short leaves no backup that looks
// complete. The backup in use (a kept one lies where the run that made it
// put it, and is done with as this run's own) goes through the directory
// the run holds.
void RemoveFlashBackup() {
    UPDTReleaseFlashBackup();
    // A mark that stays (the record may still list the backup) keeps it.
    if (UPDTFlashBackupComplete()) return;
    updt_mtd::RemoveBackup();
}

// Rollback where asked, removal of the flash backup, then the end.
int Finish(UPDT_RUN_STATE *run, bool rollBack) {
    Restore restore = rollBack ? RollBack(run) : Restore::kDone;
    // Without a rollback of its own, a failed run leaves the complete backup
    // of a run killed before it: the flash may still be part written.
    bool keepBackup = restore == Restore::kFailed || (restore == Restore::kSkipped && UPDTFlashBackupComplete());
    if (restore == Restore::kSkipped && keepBackup)
        syslog(LOG_ERR, "%s:%d the complete flash backup of an earlier run is kept", __FILE_NAME__, __LINE__);
    // A run that succeeded keeps its migration copy; a failed one that was
    // not rolled back (its flash stage skipped) puts the previous one back
    // all the same, since its system was never staged.
    if (run->blMigrationCopied) UPDTFinishMigrationCopy(run->iError != 0);
    if (!keepBackup) RemoveFlashBackup();
    return End(run);
}

// The run works only in places that root alone controls (a group update
// keeps nothing on the volume). 0, or the error code.
int AcceptPlaces() {
    if (int rc = updt_places::CheckPatchDirectory(); rc != 0) return rc;
    return gblGroupUpdate ? 0 : updt_places::UseVolume(gszVolume, gszVolume, sizeof(gszVolume));
}

// Whether the run may change the box, decided once, before it changes
// anything: while a killed run's backups stand, only a full run may. What a
// killed run left half made on the volume goes then. 0, or the error code.
int Admit(const UPDT_OPTIONS *opt) {
    const bool full = !gblGroupUpdate && !opt->blSmallUpdate && access("noflashupdate", F_OK) != 0;
    if (int rc = updt_kept::Gate(full); rc != 0) return rc;
    if (!gblGroupUpdate) updt::RemoveScratchLeft();
    return 0;
}

int Analyse(UPDT_RUN_STATE *run, const UPDT_OPTIONS *opt) {
    if (opt->blSmallUpdate) {
        if (UPDTCheckSmallUpdate() != 0) return 12;
        return 0;
    }
    if (gblGroupUpdate) return 0;
    int rc = CheckPackageSize(gblNetInstall, &run->patchInfo);
    if (rc != 0)
        syslog(LOG_ERR, "%s:%d fail to analyze, error = %d, %s", __FILE_NAME__, __LINE__, rc, strerror(errno));
    return rc;
}

}  // namespace

extern "C" void UPDTNoteBoxNotWhole(const char *szWhat) {
    syslog(LOG_ERR, "%s:%d %s could not be put back", __FILE_NAME__, __LINE__, szWhat);
    if (!Noted(szWhat)) gNotWhole.emplace_back(szWhat);
}

extern "C" void UPDTRestoreBootFiles(void) {
    // A group update saves no boot files: there is nothing to put back.
    if (!gblGroupUpdate) RestoreBootFiles();
}

extern "C" int UPDTUpdateRun(const UPDT_OPTIONS *pOpt, const char *szArgv0) {
    UPDT_RUN_STATE run = {};
    const updt_kept::RunScope kept;
    gNotWhole.clear();
    run.iSavedDirFd = -1;
    run.chStage = 'A';

    int rc = UPDTEnterPatchDir(&run, szArgv0);
    if (rc == 1) {
        Fail(&run, rc, 'A');
        return Report(&run);
    }
    if (rc != 0) {
        Fail(&run, rc, 'A');
        return End(&run);
    }
    // Known only now that the patch directory is: an error of the command
    // line, before anything of the run.
    if (pOpt->blVolumeOption && VolumeInPatchDir()) {
        ReturnToSavedDirectory(&run);
        UPDTSetFinalProgress('A', -21);
        return -1;
    }
    rc = AcceptPlaces();
    if (rc == 0) rc = Analyse(&run, pOpt);
    if (rc == 0) rc = Admit(pOpt);
    if (rc != 0) {
        Fail(&run, rc, 'A');
        return End(&run);
    }

    rc = UPDTFlashUpdate(&run, pOpt, szArgv0);
    if (rc != 0) {
        if (run.iError == 0) run.iError = rc;
        // Once the stage has decided to keep a killed run's backups, every
        // failure goes back to them; before, nothing was changed.
        if (rc == 20 || updt_kept::KeepsAny()) return Finish(&run, true);
        if (rc == 1) return Report(&run);
        return End(&run);
    }

    rc = UPDTPostAction(&run, pOpt);
    if (rc != 0) {
        if (run.iError == 0) Fail(&run, rc, 'C');
        if (rc == 26 || rc == 61) return Finish(&run, true);
        return End(&run);
    }

    // The run is complete: the new images go with the staged system, and no
    // later run may put back what any backup of before holds. A record that
    // cannot be ended would let one, unless it says that this run staged its
    // system whole: the next run's gate ends it then, before anything else.
    if (run.iError == 0 && !updt_kept::Clear()) {
        if (!updt_kept::Completed()) {
            Fail(&run, 26, 'C');
            return Finish(&run, true);
        }
        syslog(LOG_ERR, "%s:%d the record stays: it says that the system is staged whole, and the next run ends it",
               __FILE_NAME__, __LINE__);
    }
    if (run.iError == 0) UPDTReleaseFlashBackup();
    run.chStage = pOpt->blFinishS ? 'S' : 'R';
    UPDTSetProgress(run.chStage, 0);
    syslog(LOG_ERR, "%s:%d Congratulations!! The update has been completed!!", __FILE_NAME__, __LINE__);
    UPDTLog("Congratulations!! The update has been completed!!");
    return Finish(&run, run.iError != 0);
}
