/*
 * The updater's own records, run state and stage operations.
 */
#ifndef UPDATER_H
#define UPDATER_H

#include <stdint.h>

#include "vlibc.h"
#include "zorv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Command line, modes and the update run
 * ------------------------------------------------------------------------ */

extern char gszVolume[32];
extern char gszPatchDir[256];
extern char gszLanguage[8];
extern char gszUpdaterPath[1024];
extern int gblNetInstall;
extern int gblEmmcBoot;
extern int gblGroupUpdate;
/* Answer of ZORVBootPartitionsExist at start-up, for the flash stage. */
extern int gblBootPartitionsExist;

/* Option state that only main reads, and the stages it hands it to. */
typedef struct {
    int32_t blCheckMode;
    int32_t blRecoverCheck;
    char szRecoverRoot[32];
    int32_t blSoftCheck;
    int32_t blHookPre;
    int32_t blHookPost;
    int32_t blDecompress;
    int32_t blFinishS;
    int32_t blSmallUpdate;
    int32_t blVolumeOption; /* the volume is the argument of -v */
} UPDT_OPTIONS;

/* The installed system's identity and version. */
typedef struct {
    int32_t iMajorVersion;
    int32_t iMinorVersion;
    int32_t iOVXVersion;
    int32_t iBuildNumber;
    int32_t iBuildPhase;
    char szProductVersion[33];
    char szUnique[129];
    char szOSName[9];
} UPDT_SYS_INFO;

/* The patch's identity, version and unpacked sizes (KB). */
typedef struct {
    char szUnique[129];
    char szProductVersion[33];
    int32_t iMajorVersion;
    int32_t iMinorVersion;
    int32_t iBuildPhase;
    int32_t iBuildNumber;
    int32_t iOVXVersion;
    int64_t llExtractSize;
    int64_t llPackageExtractSize;
    int64_t llIndexdbExtractSize;
    int64_t llZorvhdpackImgExtractSize;
} UPDT_PATCH_INFO;

/* The state of one update run. */
typedef struct {
    int iSavedDirFd;
    FIS_ENTRY *pFisEntries;
    int iFisCount;
    int blFlashSkipped;
    char chStage;
    int iError;
    UPDT_PATCH_INFO patchInfo;
    /* The post-action replaced the migration copy; the previous one is kept
     * beside it until the run ends (UPDTFinishMigrationCopy). */
    int blMigrationCopied;
    /* The names on the volume that this run staged (UPDT_STAGED_*): a
     * rollback takes away these and nothing that an earlier run left. */
    unsigned uStaged;
    /* The patch directory as the run first entered it: a later entry must
     * find the same directory. */
    int blPatchDirEntered;
    uint64_t ullPatchDirDev;
    uint64_t ullPatchDirIno;
} UPDT_RUN_STATE;

/* Steps of the update run. UPDTEnterPatchDir returns 0, or the error code
 * (1: go to the report, 3: go to the end). Entered once, the patch
 * directory is never looked up by its path again: a second entry (the flash
 * stage's) stays in the working directory, and fails with 3 when argv[0]
 * names another directory by then. */
int UPDTEnterPatchDir(UPDT_RUN_STATE *pRun, const char *szArgv0);
int UPDTCheckSmallUpdate(void);
int UPDTMtdBufferFree(UPDT_RUN_STATE *pRun);
int UPDTCheckSystemOnDisk(void);
int UPDTCheckRecoverPatch(const UPDT_OPTIONS *pOpt);
int UPDTUpdateRun(const UPDT_OPTIONS *pOpt, const char *szArgv0);
/* The update lock, a file in the root-only "/run": held by the update run
 * (and the check of the system on disk, which mounts the system partition
 * where the run's migration copy does) from its start until the process
 * exits, as a record lock (fcntl) of the whole file, which no child of the
 * process shares, a fork that runs no program included. UPDTTakeRunLock
 * returns the descriptor that holds it, or, logged, UPDT_RUN_LOCK_HELD when
 * another process holds it and UPDT_RUN_LOCK_FAILED when it cannot be
 * taken. */
#define UPDT_RUN_LOCK_FILE "/run/updater.lock"
#define UPDT_RUN_LOCK_HELD (-1)
#define UPDT_RUN_LOCK_FAILED (-2)
int UPDTTakeRunLock(void);
/* A restore the run needed (flash, boot files, migration copy) could not be
 * completed, `szWhat` saying which: the box is not whole until an update
 * runs again, which puts it back from the backups the run kept. The
 * failure report says so: the progress line's letter is
 * UPDT_STAGE_NOT_WHOLE, the message and the logs tell what to do. */
#define UPDT_STAGE_NOT_WHOLE 'N'
void UPDTNoteBoxNotWhole(const char *szWhat);
/* Puts the boot files that the eMMC stage saved back into the boot
 * partition, mounted for it on "/tmp/bootmnt"; nothing in a group update,
 * which saves none. A restore that cannot be completed leaves the backup
 * and marks the box not whole. */
void UPDTRestoreBootFiles(void);

/* ------------------------------------------------------------------------
 * Progress, message and update log
 * ------------------------------------------------------------------------ */

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/zorvupdate.log"

int UPDTWriteStatusFile(const char *szPath, const char *szText, int blRetry);
int UPDTSetProgress(char chStage, int iValue);
/* The line that tells how an update run or a command line ended: written as
 * UPDTSetProgress writes it, and where the lock cannot be had within the
 * tries (any user who may read the file may hold it), into a new file of the
 * updater's own renamed over the name, which a reader never sees torn; with
 * no inode left for one, over the run's own line despite the lock.
 * UPDTWriteStatusFile's results. */
int UPDTSetFinalProgress(char chStage, int iValue);
int UPDTSetMessage(const char *szKey, const char *szValue);
void UPDTLog(const char *szMsg);

/* ------------------------------------------------------------------------
 * Command and mount helpers
 * ------------------------------------------------------------------------ */

#define UPDT_ROOT_MOUNT "/tmpRoot"

/* Runs a shell command line; 0 when the shell exited normally with 0. */
int UPDTExecute(const char *szCmd);
/* Quotes szText as one word for /bin/sh into szBuf (cbBuf bytes). Every path
 * pasted into a command line of UPDTExecute goes through it. Returns the
 * quoted length, or -1 when it does not fit (the command must not run). */
int UPDTShellQuote(const char *szText, char *szBuf, int cbBuf);
int UPDTUmount(const char *szPath);
int UPDTMountRoot(const char *szDevPath);
void UPDTRemoveUpgradeFiles(void);
/* The staged names of the volume, one bit each. */
#define UPDT_STAGED_TAR 0x01u
#define UPDT_STAGED_TAR_GZ 0x02u
#define UPDT_STAGED_PACKAGES 0x04u
#define UPDT_STAGED_INDEXDB 0x08u
#define UPDT_STAGED_ZORVHDPACK_IMG 0x10u
#define UPDT_STAGED_ALL 0x1Fu
/* UPDTRemoveUpgradeFiles for the names of uStaged only: each is removed
 * (tried again after a failure), or moved back into the patch directory when
 * it came from there and the patch directory no longer holds it. Failures
 * are logged; beside a tarball that stays, the volume's checksum line goes
 * when the run wrote it, and a tarball that could not be removed, or whose
 * line stays, leaves the box not whole ("the staged system"). */
void UPDTRemoveStagedFiles(unsigned uStaged);

/* ------------------------------------------------------------------------
 * Flash stage sequence
 * ------------------------------------------------------------------------ */

/* Sets pRun->iError and pRun->chStage on failure and returns the error
 * code; 0 on success or skip (pRun->blFlashSkipped). */
int UPDTFlashUpdate(UPDT_RUN_STATE *pRun, const UPDT_OPTIONS *pOpt, const char *szArgv0);
/* System call 405 with 1; 0 also from a kernel without it (ENOSYS), -1
 * after asking for a reboot in the message file. */
int UPDTMtdBufferAlloc(void);
/* Runs the patch's "uboot_do_upd.sh" when present; -1 only when the shell's
 * result cannot be had. */
int ZORVRedBootUpdCheckAndApply(void);
/* Mounts "/dev/sda4" on "/tmp/bootmnt" unless it is there; failures are
 * only logged. */
void UPDTMountBootPartition(void);
/* The same, telling a refused mount point (-1, logged as such) from a mount
 * tried or found there (0). */
int UPDTMountBootPartitionOnOwnDirectory(void);
/* 1 when "/dev/sda4" is what is mounted on "/tmp/bootmnt", else 0. */
int UPDTBootPartitionMounted(void);
/* The eMMC boot files and the MTD partitions: 0, or the error code. */
int UPDTEmmcUpdate(const UPDT_OPTIONS *pOpt);
int UPDTMtdUpdate(UPDT_RUN_STATE *pRun);

/* ------------------------------------------------------------------------
 * Post-action: migration copy and staging
 * ------------------------------------------------------------------------ */

/* Sets pRun->iError and pRun->chStage on failure and returns the error
 * code (26 or 61); 0 on success. */
int UPDTPostAction(UPDT_RUN_STATE *pRun, const UPDT_OPTIONS *pOpt);
/* The patch files with their checksum lines copied to "/.zorv/patch" on the
 * system partition; 0, or -1. The copy is built beside the previous one and
 * replaces it only when complete; the previous one is kept aside. */
int UPDTSystemMigrationBackup(void);
/* The end of a run that replaced the migration copy: blRollBack nonzero puts
 * the previous copy back (or removes this run's where there was none),
 * zero removes the previous one; 0, or -1. */
int UPDTFinishMigrationCopy(int blRollBack);
/* The end of a failed run whose flash or boot files could not be put back:
 * the previous copy, which goes with them, stays where it is for the run
 * that puts them back, and every other copy loses its checksum file, so that
 * the recovery check accepts none; 0, or -1 when one still may pass (the box
 * noted not whole). */
int UPDTDisownMigrationCopies(void);
/* "hda1.tgz" staged on the volume: decompressed to "ZorvUpgrade.tar" when
 * the volume has room (or blDecompress), else moved as "ZorvUpgrade.tar.gz",
 * with its checksum line beside it; 0, or -1. */
int UPDTStageHda1(const UPDT_PATCH_INFO *pPatch, int blDecompress);
/* The one-line "checksum.zorv" of szFile in szFile's directory, synced; 0,
 * or -1. */
int UPDTWriteVolumeChecksum(const char *szFile);
/* "packages", "indexdb.txz" and "zorvhdpack_img.txz" moved to the volume;
 * failures are only logged. */
void UPDTMoveUpgradePackages(void);
/* The progress value of a decompression that has written llWritten bytes of
 * a tarball expected to be llExtractSize KB: 70 at the expected size. */
int UPDTDecompressProgress(int64_t llWritten, int64_t llExtractSize);

/* ------------------------------------------------------------------------
 * System and patch information
 * ------------------------------------------------------------------------ */

int UPDTGetSysInfo(const char *szRoot, UPDT_SYS_INFO *pSys, int *pErr);
int UPDTGetPatchInfo(const char *szDir, UPDT_PATCH_INFO *pPatch, int *pErr);

/* ------------------------------------------------------------------------
 * Version gate
 * ------------------------------------------------------------------------ */

/* One add-on package: its directory under "/var/packages" and the name the
 * user sees. */
typedef struct {
    const char *szId;
    const char *szDisplay;
} UPDT_ADDON_PACKAGE;

/* The add-on packages that block an update from an older installed release
 * while enabled. */
extern const UPDT_ADDON_PACKAGE rgBlockedPackage[12];
/* 1 when the package's "/var/packages/<szId>/enabled" is a regular file. */
int UPDTAddonPackageEnabled(const UPDT_ADDON_PACKAGE *pPackage);
/* The release an installed system of iOVXVersion must be upgraded to first:
 * "2.1", "4.3", "5.0" or "5.2-5565". */
const char *UPDTIntermediateRelease(int iOVXVersion);

int UPDTCheckVersion(const UPDT_SYS_INFO *pSys, const UPDT_PATCH_INFO *pPatch,
                     int blSkipThresholds, int blAllowSame, int *pErr);
/* 1 when szA is the later dotted version, -1 when szB is, 0 when equal. */
int UPDTVersionCompare(const char *szA, const char *szB);
/* Sets "extramsg" of the message file, the text the user is shown; a failed
 * write is logged with the last error. Returns VLIBCFileSetKeyValue's result. */
int UPDTSetExtraMessage(const char *szText);

/* ------------------------------------------------------------------------
 * Space and identity checks
 * ------------------------------------------------------------------------ */

int CheckPackageSize(int blNetInstall, UPDT_PATCH_INFO *pPatch);
int UPDTCheckSysPartitionSize(int64_t llExtractSizeKB);
/* The data-volume rule on the read-write "/volume" mount points: 1 when an
 * internal volume has more than ullNeededKB available or none is mounted, 0
 * when none has room, -1 when the mount points cannot be listed. Logs its
 * verdict under szCaller. */
int UPDTDataVolumeRule(const char *szCaller, uint64_t ullNeededKB);
int UPDTIsSysPartitionResizeable(uint64_t ullSda1Sectors);

/* ------------------------------------------------------------------------
 * Soft check
 * ------------------------------------------------------------------------ */

#define UPDT_REASON_FILE "/tmp/customized_reason"

/* Add-on packages that the new release does not run, each table ended by a
 * row whose szId is NULL. */
extern const UPDT_ADDON_PACKAGE rgIncompatiblePackage[11];
extern const UPDT_ADDON_PACKAGE rgNeverSupportPackage[3];

/* Mode -p: writes UPDT_REASON_FILE; 0 when there is nothing to tell, 62 when
 * a reason was written or the check failed. */
int UPDTSoftCheck(void);
/* The analysis's data-volume rule for the soft check, whatever the installed
 * build: 0 when it is met, -1 when no internal volume has room for the
 * packages or the mount points cannot be listed. */
int CheckPackageSizeFullVolume(const UPDT_PATCH_INFO *pPatch);

/* ------------------------------------------------------------------------
 * MTD patch list and partition sizing
 * ------------------------------------------------------------------------ */

/* One row of a patch list (MTD partitions, eMMC boot files). */
typedef struct {
    const char *szPart;
    const char *szFile;
    uint32_t ulStart;
    uint32_t ulDataLen;
    uint32_t ulSize;
    int32_t iBalance;
    int32_t iAdjust;
    int32_t fNeedUpdate;
    int32_t fMandatory;
} UPDT_PART_PATCH;

/* One row of the partition-name-to-device table. */
typedef struct {
    const char *szPart;
    const char *szDevice;
} UPDT_PART_DEVICE;

#define UPDT_PART_PATCH_ROWS 32
#define UPDT_PART_DEVICE_ROWS 8

/* The templates the flash stage copies into the working list and table. */
extern const UPDT_PART_PATCH rgMtdPartPatch[6];
extern const UPDT_PART_DEVICE rgMtdPartDevice[7];

/* The working MTD patch list, its used rows and the name-to-device table. */
extern UPDT_PART_PATCH grgPartPatch[UPDT_PART_PATCH_ROWS];
extern int gPartPatchCount;
extern UPDT_PART_DEVICE grgPartDevice[UPDT_PART_DEVICE_ROWS];
/* Erase block of the FIS directory's device, set by UPDTInitPatchInfo. */
extern uint32_t gEraseBlockSize;
/* The device that holds the FIS directory; the flash stage sets it. */
extern const char *gszDevMtdPartition;

/* Plans the list from the FIS directory and the images in the working
 * directory (the patch directory). 0 or -1. */
int UPDTInitPatchInfo(const FIS_ENTRY *rgFis, int count);
/* Moves erase blocks from partitions with spare blocks to those whose data
 * does not fit, and gives the rows their new places, shifting partitions in
 * the order of their flash addresses. 0, or -1 when no donor has a spare
 * block or a new place would leave the flash or overlap another row. */
int ErrUPDTAdjustPartitionSize(UPDT_PART_PATCH *rgPatch, int count);
int UPDTIsFixedPartition(const char *szPart);
const char *SzUPDTGetDeviceByName(const char *szPart);
/* Index of the entry named szPart (letter case ignored), or -1. */
int GetIdxByName(const char *szPart, const FIS_ENTRY *rgFis, int count);
/* The CRC and byte-count words of "/usr/bin/cksum szPath" (16 bytes each);
 * 0 once cksum has started, -1 when it could not. */
int UPDTGetCksum(const char *szPath, char *szCrc, char *szSize);

/* ------------------------------------------------------------------------
 * Flash write, verify and progress
 * ------------------------------------------------------------------------ */

/* Weighted bytes of the write step's progress: 5 per byte erased, 1 per
 * byte written and per byte read back. */
typedef struct {
    uint64_t ullDoneBytes;
    uint64_t ullTotalBytes;
    uint64_t ullBaseBytes;
} UPDT_FLASH_PROGRESS;

extern UPDT_FLASH_PROGRESS gFlashProgress;

#ifdef __cplusplus
static_assert(sizeof(UPDT_FLASH_PROGRESS) == 24, "UPDT_FLASH_PROGRESS is three 64-bit counters");
#endif

/* Writes every partition of the list that is marked to write. 0 or -1. */
int UPDTDoPatch(const FIS_ENTRY *rgFis, int count);
/* The whole of szSrc onto szDev from offset 0, in cbBuf chunks; fails unless
 * exactly llNeeded bytes were written. */
int UPDTCopyFile(const char *szSrc, const char *szDev, int64_t llNeeded, size_t cbBuf);
/* Compares szSrc with the start of szDev; fails on a difference or unless
 * exactly llNeeded bytes were compared. */
int UPDTVerifyFile(const char *szSrc, const char *szDev, int64_t llNeeded, size_t cbBuf);

/* ------------------------------------------------------------------------
 * Flash backup and rollback
 * ------------------------------------------------------------------------ */

/* Saves every partition of the directory into "b@ckup" of the volume,
 * built aside and put at its name synced to disk, and marks it complete; keeps the complete
 * backup that UPDTKeepCompleteBackup took instead. 0 or -1. */
int UPDTBackupOldPartition(const FIS_ENTRY *rgFis, int count);
/* Puts back what the last write step began to change (a row's window, the
 * partitions under the flash it erased or wrote, from their saved images,
 * and FIS entries); from a kept backup, whatever of a row differs from it.
 * 0 when all of it was restored and read back equal, else -1. */
int UPDTRollBack(const FIS_ENTRY *rgFisOld, int count);
/* The complete flash backup that an earlier run, of any update, left in
 * "b@ckup" (one killed in its write step, or whose rollback failed), when the
 * flash stage decided to keep it (the record of that run's backups still
 * describes this box) and it saved the partitions of rgFis, the directory as
 * the flash holds it now: the directory as read before that run (malloc'd,
 * *pCount entries), which then serves this run in its place; the backup is
 * kept, and a rollback restores from it whatever differs. NULL otherwise. */
FIS_ENTRY *UPDTKeepCompleteBackup(const FIS_ENTRY *rgFis, int count, int *pCount);
/* Nonzero when "b@ckup" holds a complete backup. */
int UPDTFlashBackupComplete(void);
/* Removes the complete mark, synced, and the record no longer lists the
 * flash backup: no later run restores from it. */
void UPDTReleaseFlashBackup(void);

/* ------------------------------------------------------------------------
 * eMMC boot files
 * ------------------------------------------------------------------------ */

/* Where the flash stage mounts the eMMC boot partition. */
#define UPDT_BOOT_MOUNT "/tmp/bootmnt"

/* The boot files: kernel, ramdisk (installed from "rd.bin", known to the
 * partition as "rd.gz") and the optional vendor data. */
extern const UPDT_PART_PATCH rgBootPartPatch[3];
/* The working boot-file list, set up by the flash stage on eMMC boards. */
extern UPDT_PART_PATCH grgEmmcPartPatch[32];
extern int gEmmcPartPatchCount;

/* Marks the rows whose images the patch brings; -1 when a mandatory image
 * is missing or cannot be examined. */
int ZORVBootInitPatch(UPDT_PART_PATCH *rgPatch, int count);
/* Saves to the volume's "zorvb@ckup", synced, what the install of the
 * marked rows overwrites: the boot partition's checksum file and each row's
 * file (for the ramdisk also the file of the image's name, "rd.bin"), earlier
 * copies of them removed first; a file that is not there needs no copy. The
 * synced backup is then marked complete and recorded. A complete backup that
 * an earlier, killed run of any update left is kept as it is instead,
 * when the flash stage decided so: the boot partition may hold what that run
 * installed.
 * An optional row whose file is there but cannot be saved is unmarked, so
 * it keeps its old file. -1 when the directory cannot be made, or the
 * checksum file or a file of a mandatory row (which must be there) cannot
 * be saved. */
int ZORVBootBackupPatch(UPDT_PART_PATCH *rgPatch, int count);
/* Installs the marked images and, unless blSmallUpdate, the boot partition's
 * checksum file made of the patch's lines for them: 0, the error code of an
 * information record that cannot be loaded, or -1. */
int ZORVBootDoPatch(const UPDT_PART_PATCH *rgPatch, int count, int blSmallUpdate);
/* 0 when szDir matches its "checksum.zorv", else -1. */
int ZORVBootVerifyPatch(const char *szDir);
/* After this run's ZORVBootBackupPatch: puts the saved copies of the marked
 * rows' files and of the checksum file back; a file the install wrote where
 * none was saved (none was there) is removed first. A saved file goes in
 * under a name of its own and is renamed over its target, so a failed copy
 * never cuts one; where the room lacks, the newer versions of the files to
 * put back are removed first. 0 when every file was restored (the backup's
 * complete mark then goes), else -1 (it stays). */
int ZORVBootRestorePatch(const UPDT_PART_PATCH *rgPatch, int count);
/* With the complete backup of a killed run kept, before the install: the
 * files of every row that the backup lists and the marked rows leave alone
 * are put back from it (removed where it saved none), as the restore puts
 * them back. 0 when there was nothing to put back or all of it was, else -1;
 * the restore then puts them back with the rest. */
int ZORVBootPutBackUnwritten(const UPDT_PART_PATCH *rgPatch, int count);
/* The run is done with the boot-file backup it made or kept: its complete
 * mark goes, so that a later run makes a backup of its own; with blKeep (a
 * restore it needed was not made) the mark stays, and the next run restores
 * from the backup as it is. Nothing when the run holds no backup. */
void ZORVBootReleaseBackup(int blKeep);

/* ------------------------------------------------------------------------
 * Hook tables
 * ------------------------------------------------------------------------ */

#define UPDT_HOOK_TYPE_HARD 2

/* One row of a hook table; a row whose pfnAction is NULL ends the table. */
typedef struct {
    int32_t iVersion;        /* 0: every installed build; else builds up to it */
    int (*pfnAction)(void);  /* runs in a child; its result is the child's exit status */
    int32_t iType;           /* UPDT_HOOK_TYPE_HARD: a failing pre-hook stops the run */
} UPDT_HOOK;

extern const UPDT_HOOK rgPreHook[];
extern const UPDT_HOOK rgPostHook[];

/* Runs rgPreHook (blPre 1) or rgPostHook. 0, or for the pre-hooks the result
 * of the first failing hard hook (1 to 255, or -1). */
int UPDTHookRun(int blPre);
/* Runs the table `rgHook` as UPDTHookRun runs its own (a pre-hook walk when
 * blPre is 1). */
int UPDTHookRunTable(const UPDT_HOOK *rgHook, int blPre);
/* 0 when the hook does not apply to build uBuild or its action succeeded,
 * else the result of UPDTHookRunAction; -1 when pHook is NULL. */
int UPDTHookExecute(const UPDT_HOOK *pHook, unsigned int uBuild);
/* Runs the action in a child with its standard streams on "/dev/null": the
 * child's exit status 0 to 255 (a failing action never shows as 0); 128 +
 * the signal that killed it; -1 when the fork or the wait fails. */
int UPDTHookRunAction(int (*pfnAction)(void));
int UPDTHookNop(void);

/* ------------------------------------------------------------------------
 * Fixed-table flash layout
 * ------------------------------------------------------------------------ */

/* A flash whose partition table is not an FIS directory but eight sizes kept
 * by the MTD driver, read and rewritten through "/dev/mtd0"; partition i is
 * "/dev/mtd<i>". */

/* One entry of the driver's table as it reads it. */
typedef struct {
    uint32_t size;        /* partition size in bytes */
    uint32_t data_length; /* bytes of valid data in the partition */
} MSYS_PARTITION_ENTRY;

#define UPDT_MSYS_PARTITIONS 8
#define UPDT_MSYS_ERASE_BLOCK 0x4000u
/* Erase blocks that the partitions share; the format takes this count. */
#define UPDT_MSYS_FLASH_UNITS 967
#define UPDT_MSYS_DEVICE "/dev/mtd0"

/* The driver's requests: the table of 8 entries read; the format, whose unit
 * count travels as the argument's value; the 8 partition sizes written, in
 * erase blocks. */
#define UPDT_MSYS_GET_TABLE _IOR('M', 0x1a, uint32_t)
#define UPDT_MSYS_FORMAT _IOW('M', 0x18, uint32_t)
#define UPDT_MSYS_SET_PARTITIONS _IOW('M', 0x19, uint32_t)

#ifdef __cplusplus
static_assert(sizeof(MSYS_PARTITION_ENTRY) == 8, "MSYS_PARTITION_ENTRY is the driver's 8-byte entry");
static_assert(UPDT_MSYS_GET_TABLE == 0x80044d1a && UPDT_MSYS_FORMAT == 0x40044d18 &&
                  UPDT_MSYS_SET_PARTITIONS == 0x40044d19,
              "the fixed-table driver's requests");
#endif

/* The patch list of this layout, one row per partition of the table: the six
 * partitions of the FIS layout, under their names and images, and the two
 * further partitions, named after their devices. */
extern const UPDT_PART_PATCH rgMSysPartPatch[UPDT_MSYS_PARTITIONS];

/* The 8 partitions of the driver's table as records (name from rows 0 to 7
 * of the working list, flash_base, size, data_length; the rest 0) in rgOut,
 * which has room for 8. 8, or -1 (also when a row of the 8 has no name). */
int UPDTMSysGetPartitionInfo(FIS_ENTRY *rgOut);
/* Plans the working list from the records and the images of the working
 * directory, with the layout's 16 KiB erase block; refuses images that need
 * more than 967 blocks in all. 0 or -1. */
int UPDTMSysInitPatchInfo(const FIS_ENTRY *rgFis, int count);
/* Formats the flash with 967 units, then sets the 8 partition sizes (in
 * erase blocks); refuses sizes beyond 967 blocks before the device is
 * touched. 0 or -1. */
int UPDTMSysFormat(const uint32_t *rgulBlocks, int count);
/* Saves the 8 partitions of the records whole into "b@ckup" of the patch
 * directory, synced, for the write and the rollback. 0 or -1. */
int UPDTMSysBackupOldPartition(const FIS_ENTRY *rgFis, int count);
/* Writes the partitions to write; re-partitions first when an image does not
 * fit, after checking every image it will need, and then writes every
 * partition. *pblRepartitioned is set before the format is asked for. Each
 * partition is erased, written and read back. 0 or -1. */
int UPDTMSysDoPatch(const FIS_ENTRY *rgFis, int count, int *pblRepartitioned);
/* Puts the old table back when blRepartitioned (only once every saved image
 * is checked) and every partition from its saved image, going on after a
 * partition that fails. 0 when all were restored and read back, else -1. */
int UPDTMSysRollBack(const FIS_ENTRY *rgFisOld, int count, int blRepartitioned);


/* ------------------------------------------------------------------------
 * Reboot replacement and next power-on
 * ------------------------------------------------------------------------ */

/* The board controller's clock as its driver reads it (plain numbers, not
 * BCD); the updater reads only the first three bytes. */
typedef struct {
    uint8_t ucSecond;
    uint8_t ucMinute;
    uint8_t ucHour;
    uint8_t rgucRest[4];
} BIOS_RTC_TIME;

#define UPDT_BIOS_RTC_TIME _IOWR('K', 0x05, BIOS_RTC_TIME)

#ifdef __cplusplus
static_assert(sizeof(BIOS_RTC_TIME) == 7, "BIOS_RTC_TIME is the driver's 7-byte clock");
static_assert(UPDT_BIOS_RTC_TIME == 0xc0074b05, "the board controller's clock request");
#endif

/* Waits for the control daemon travd to end, then asks the board controller
 * to power the machine on one to three minutes from now. 0 or -1. */
int UPDTSetNextPowerOn(void);
/* Puts the updater of the working directory in place of "/sbin/reboot",
 * keeping the displaced program as "/sbin/reboot.bak" (an existing backup
 * is never overwritten); on the installed system "/sbin/poweroff" and
 * "/sbin/halt" become copies of that program. All or nothing: 0, -1, or the
 * exit status of the copy that failed. */
int UPDTReplaceReboot(void);
/* Puts "/sbin/reboot.bak" back as "/sbin/reboot"; on the installed system
 * "/sbin/poweroff" and "/sbin/halt" become links to it. 0, -1, or the exit
 * status of the link that failed. */
int UPDTRestoreReboot(void);
/* For a program started as "reboot": requests the next power-on and powers
 * off (0), or -1 when the request failed (nothing is powered off). 1 for any
 * other name, -1 for NULL. */
int UPDTRebootHandler(const char *szArgv0);


/* ------------------------------------------------------------------------
 * Reset of the upgrade reason
 * ------------------------------------------------------------------------ */

void UPDTResetUpgradeReason(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
