// The flash stage of an update run: the patch's manufacturing tool, the
// decision to rewrite the boot images at all, the working patch lists, the
// second entry into the patch directory, the kernel's MTD driver buffer, the
// patch's boot-loader script, then the eMMC boot files (eMMC boards) and the
// partitions of the MTD flash (every board).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater.h"
#include "updater_file.h"
#include "updater_kept_backup.h"
#include "updater_mtd.h"
#include "updater_place.h"

namespace {

constexpr long kSysMtdBuffer = 405;
constexpr const char *kBootDevice = "/dev/sda4";
constexpr const char *kManufacturingTool = "updater_manutil";
constexpr const char *kSkipFile = "noflashupdate";
constexpr const char *kBootLoaderScript = "uboot_do_upd.sh";

int Fail(UPDT_RUN_STATE *run, int error, char stage) {
    run->iError = error;
    run->chStage = stage;
    return error;
}

// The patch is reached through the working directory, never by its path
// again: whoever can rename above the patch directory cannot swap it.
bool PatchHas(const char *szName) { return access(szName, F_OK) == 0; }

// The tool runs from "/" with the patch directory as its first argument:
// both given as the updater's own working directory, which the updater holds
// while it waits for the tool.
void RunManufacturingTool() {
    if (!PatchHas(kManufacturingTool)) return;
    syslog(LOG_ERR, "%s:%d %s exist, execute %s", __FILE_NAME__, __LINE__, kManufacturingTool, kManufacturingTool);
    const std::string patch = "/proc/" + std::to_string(getpid()) + "/cwd";
    const std::string tool = patch + "/" + kManufacturingTool;
    if (VLIBCProcExec(tool.c_str(), patch.c_str(), gszVolume, nullptr, nullptr) != 0)
        syslog(LOG_ERR, "%s:%d Fail to execute %s/%s", __FILE_NAME__, __LINE__, gszPatchDir, kManufacturingTool);
}

// The working lists, copied from their templates.
void SetUpLists() {
    if (gblBootPartitionsExist) {
        memset(grgPartPatch, 0, sizeof(grgPartPatch));
        memcpy(grgPartPatch, rgBootPartPatch, sizeof(rgBootPartPatch));
        gPartPatchCount = 3;
        syslog(LOG_ERR, "%s:%d The ZorvBoot partitions exist.", __FILE_NAME__, __LINE__);
        return;
    }
    if (gblEmmcBoot) {
        memset(grgEmmcPartPatch, 0, sizeof(grgEmmcPartPatch));
        memcpy(grgEmmcPartPatch, rgBootPartPatch, sizeof(rgBootPartPatch));
        gEmmcPartPatchCount = 3;
        syslog(LOG_ERR, "%s:%d The Emmc exist.", __FILE_NAME__, __LINE__);
    }
    gszDevMtdPartition = "/dev/mtd5";
    memset(grgPartPatch, 0, sizeof(grgPartPatch));
    memcpy(grgPartPatch, rgMtdPartPatch, sizeof(rgMtdPartPatch));
    memset(grgPartDevice, 0, sizeof(grgPartDevice));
    memcpy(grgPartDevice, rgMtdPartDevice, sizeof(rgMtdPartDevice));
    gPartPatchCount = 6;
    syslog(LOG_ERR, "%s:%d This is junior, gszDevMtdPartition=[%s]", __FILE_NAME__, __LINE__, gszDevMtdPartition);
}

// Every failure of the eMMC stage leaves the boot partition unmounted.
int EmmcFailure(int error) {
    UPDTUmount(UPDT_BOOT_MOUNT);
    return error;
}

// A group update saves no boot files, so there is nothing to put back: a
// restore without saved copies would remove the old files.
void RestoreAfterFailedInstall(const UPDT_PART_PATCH *list, int count) {
    if (!gblGroupUpdate) ZORVBootRestorePatch(list, count);
}

// The boot files the install replaces, saved (not in a group update, which
// saves none), and what a killed run wrote that this run does not install
// put back from that run's kept backup; 0, or the error code after the
// logged failure: 15 for the backup, 16 for the put-back.
int SaveBootFiles(UPDT_PART_PATCH *list, int count) {
    if (gblGroupUpdate) return 0;
    if (ZORVBootBackupPatch(list, count) < 0) {
        syslog(LOG_ERR, "%s:%d failed to backup images", __FILE_NAME__, __LINE__);
        return 15;
    }
    // Written by a killed run and by none of this run's images, a boot file
    // would stay half-written once this run completes and its backup goes.
    if (ZORVBootPutBackUnwritten(list, count) != 0) {
        syslog(LOG_ERR, "%s:%d failed to put back the boot files this run does not install", __FILE_NAME__, __LINE__);
        RestoreAfterFailedInstall(list, count);
        return 16;
    }
    return 0;
}

// The images installed, the boot files of before put back after a failure;
// 0, or 16.
int InstallBootFiles(const UPDT_PART_PATCH *list, int count, int blSmallUpdate) {
    if (ZORVBootDoPatch(list, count, blSmallUpdate) == 0) return 0;
    syslog(LOG_ERR, "%s:%d failed to install images", __FILE_NAME__, __LINE__);
    RestoreAfterFailedInstall(list, count);
    return 16;
}

// The boards with separate boot partitions ("/dev/zorvboot2" under the
// machine-wide lock) in place of the eMMC and MTD stages. No board served
// here has them (ZORVBootPartitionsExist answers 0).
int BootPartitionUpdate(UPDT_RUN_STATE *run, const UPDT_OPTIONS *opt) {
    UPDT_PART_PATCH *list = grgPartPatch;
    int count = gPartPatchCount;
    auto fail = [](int error) {
        ZORVBootUmount();
        return error;
    };
    if (ZORVBootMount() != 0) {
        syslog(LOG_ERR, "%s:%d fail to unlock boot partition", __FILE_NAME__, __LINE__);
        return 21;
    }
    UPDTSetProgress('P', 10);
    if (ZORVBootInitPatch(list, count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to initialize patch info", __FILE_NAME__, __LINE__);
        return fail(19);
    }
    UPDTSetProgress('P', 30);
    if (int rc = SaveBootFiles(list, count); rc != 0) return fail(rc);
    UPDTSetProgress('P', 40);
    constexpr int kRounds = 5;
    for (int attempt = 0; attempt < kRounds; ++attempt) {
        if (int rc = InstallBootFiles(list, count, opt->blSmallUpdate); rc != 0) return fail(rc);
        if (opt->blSmallUpdate) break;
        // Verified as the next mount sees the partition.
        ZORVBootUmount();
        sleep(5);
        if (ZORVBootMount() != 0) {
            syslog(LOG_ERR, "%s:%d fail to unlock boot partition", __FILE_NAME__, __LINE__);
            return 21;
        }
        if (ZORVBootVerifyPatch(UPDT_BOOT_MOUNT) == 0) break;
        syslog(LOG_ERR, "%s:%d failed to verify images, retry %d", __FILE_NAME__, __LINE__, attempt);
        if (gblGroupUpdate) return fail(21);
        // Left for the rollback after the success line.
        if (attempt == kRounds - 1) Fail(run, 21, 'P');
    }
    UPDTSetProgress('P', 60);
    UPDTSetProgress('P', 70);
    if (ZORVBootUmount() != 0) {
        syslog(LOG_ERR, "%s:%d fail to lock boot partition", __FILE_NAME__, __LINE__);
        Fail(run, 21, 'P');
    }
    UPDTSetProgress('P', 80);
    return 0;
}

}  // namespace

extern "C" int UPDTMtdBufferAlloc(void) {
    if (syscall(kSysMtdBuffer, 1) == 0) return 0;
    int e = errno;
    syslog(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", __FILE_NAME__, __LINE__, e,
           strerror(e));
    // A kernel without the call needs no buffer.
    if (e == ENOSYS) return 0;
    UPDTSetExtraMessage("Please reboot the system and upgrade immediately.");
    return -1;
}

extern "C" int ZORVRedBootUpdCheckAndApply(void) {
    static const char *const kFn = "ZORVRedBootUpdCheckAndApply";
    if (access(kBootLoaderScript, F_OK) != 0) {
        syslog(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", __FILE_NAME__, __LINE__, kFn,
               __LINE__, kBootLoaderScript);
        return 0;
    }
    // The shell would wait for ever on a FIFO.
    struct stat st;
    if (stat(kBootLoaderScript, &st) != 0 || !S_ISREG(st.st_mode)) {
        syslog(LOG_ERR, "%s:%d %s(%d): %s is not a regular file", __FILE_NAME__, __LINE__, kFn, __LINE__,
               kBootLoaderScript);
        return -1;
    }
    char cmd[256];
    snprintf(cmd, sizeof(cmd), "/bin/sh %s", kBootLoaderScript);
    // What the script does and how it ends is its own business; only a
    // shell whose result cannot be had is a failure.
    if (system(cmd) < 0) {
        syslog(LOG_ERR, "%s:%d %s(%d):Execute %s Error", __FILE_NAME__, __LINE__, kFn, __LINE__, cmd);
        return -1;
    }
    return 0;
}

extern "C" int UPDTBootPartitionMounted(void) {
    FS_INFO *info = nullptr;
    bool mounted = FSInfoGet(UPDT_BOOT_MOUNT, &info) > 0 && info != nullptr && strcmp(info->szDevice, kBootDevice) == 0;
    FSInfoFree(info);
    return mounted;
}

namespace {

// The mount point must be a directory of the updater's own: a link planted
// there in the shared /tmp would have the boot partition mounted where it
// points (mount follows it) and the boot files written there. Whatever else
// stands at the name (a link, a file, another user's directory, again and
// again) is set aside, never followed or removed: a directory made under a
// fresh name takes the name in one rename, and once there nobody else can
// rename it in the sticky /tmp.
bool OwnMountPoint() {
    struct stat st;
    if (lstat(UPDT_BOOT_MOUNT, &st) == 0 && updt::IsOwnDirectory(st)) return true;
    const std::string fresh = updt::FreshName(UPDT_BOOT_MOUNT, ".zorvnew.");
    if (mkdir(fresh.c_str(), 0755) == 0 && chmod(fresh.c_str(), 0755) == 0 &&
        updt::PutInPlace(fresh.c_str(), UPDT_BOOT_MOUNT) && lstat(UPDT_BOOT_MOUNT, &st) == 0 &&
        updt::IsOwnDirectory(st))
        return true;
    rmdir(fresh.c_str());
    syslog(LOG_ERR, "%s:%d [%s] is not a directory of the updater's own", __FILE_NAME__, __LINE__, UPDT_BOOT_MOUNT);
    return false;
}

}  // namespace

extern "C" int UPDTMountBootPartitionOnOwnDirectory(void) {
    if (!OwnMountPoint()) return -1;
    char cmd[1024] = {};
    snprintf(cmd, sizeof(cmd), "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_BOOT_MOUNT);
    if (system(cmd) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to make directory [%s]", __FILE_NAME__, __LINE__, UPDT_BOOT_MOUNT);
        return 0;
    }
    if (UPDTBootPartitionMounted()) {
        syslog(LOG_ERR, "%s:%d root [%s] is already mounted on [%s]", __FILE_NAME__, __LINE__, kBootDevice,
               UPDT_BOOT_MOUNT);
        return 0;
    }
    snprintf(cmd, sizeof(cmd), "/bin/mount %s %s %s", "", kBootDevice, UPDT_BOOT_MOUNT);
    if (system(cmd) != 0)
        syslog(LOG_ERR, "%s:%d Fail to mount volume [%s] on [%s]", __FILE_NAME__, __LINE__, kBootDevice,
               UPDT_BOOT_MOUNT);
    return 0;
}

extern "C" void UPDTMountBootPartition(void) { (void)UPDTMountBootPartitionOnOwnDirectory(); }

extern "C" int UPDTEmmcUpdate(const UPDT_OPTIONS *pOpt) {
    UPDT_PART_PATCH *list = grgEmmcPartPatch;
    int count = gEmmcPartPatchCount;
    // A refused mount point has said why; not mounted there otherwise, the
    // files would go into a plain directory of /tmp and verify against
    // themselves.
    if (UPDTMountBootPartitionOnOwnDirectory() < 0) return 21;
    if (!UPDTBootPartitionMounted()) {
        syslog(LOG_ERR, "%s:%d [%s] is not mounted on [%s]", __FILE_NAME__, __LINE__, kBootDevice, UPDT_BOOT_MOUNT);
        return 21;
    }
    UPDTSetProgress('P', 10);
    if (ZORVBootInitPatch(list, count) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to initialize patch info", __FILE_NAME__, __LINE__);
        return EmmcFailure(19);
    }
    UPDTSetProgress('P', 20);
    if (int rc = SaveBootFiles(list, count); rc != 0) return EmmcFailure(rc);
    UPDTSetProgress('P', 30);
    if (int rc = InstallBootFiles(list, count, pOpt->blSmallUpdate); rc != 0) return EmmcFailure(rc);
    UPDTSetProgress('P', 40);
    if (ZORVBootVerifyPatch(UPDT_BOOT_MOUNT) != 0) {
        syslog(LOG_ERR, "%s:%d failed to verify images", __FILE_NAME__, __LINE__);
        RestoreAfterFailedInstall(list, count);
        return EmmcFailure(21);
    }
    UPDTSetProgress('P', 50);
    UPDTUmount(UPDT_BOOT_MOUNT);
    return 0;
}

extern "C" int UPDTMtdUpdate(UPDT_RUN_STATE *pRun) {
    auto v = [](int emmc, int mtd) { return gblEmmcBoot ? emmc : mtd; };
    std::vector<FIS_ENTRY> fis;
    int count = updt_mtd::ReadFisDirectory(fis);
    if (count < 0) {
        syslog(LOG_ERR, "%s:%d fail to get partition info", __FILE_NAME__, __LINE__);
        return 18;
    }
    // Kept in the run state, which frees it.
    pRun->pFisEntries = static_cast<FIS_ENTRY *>(malloc(fis.size() * sizeof(FIS_ENTRY)));
    if (pRun->pFisEntries == nullptr) {
        syslog(LOG_ERR, "%s:%d malloc fail, errno = %d, %s", __FILE_NAME__, __LINE__, errno, strerror(errno));
        return 21;
    }
    memcpy(pRun->pFisEntries, fis.data(), fis.size() * sizeof(FIS_ENTRY));
    pRun->iFisCount = count;
    syslog(LOG_ERR, "%s:%d number of partitions = [%d]", __FILE_NAME__, __LINE__, count);
    for (int i = 0; i < count; ++i) {
        const FIS_ENTRY &e = pRun->pFisEntries[i];
        syslog(LOG_ERR, "%s:%d [%.16s]  0x%08X  0x%08X  0x%08X\n", __FILE_NAME__, __LINE__, e.name, e.flash_base,
               e.size, e.data_length);
    }
    // A run of this update killed in its write step left the flash part
    // written beside its complete backup: that backup, and the directory as
    // it was before that run, serve this run, so that a rollback puts back
    // the old flash.
    int keptCount = 0;
    FIS_ENTRY *kept = gblGroupUpdate ? nullptr : UPDTKeepCompleteBackup(pRun->pFisEntries, count, &keptCount);
    if (kept != nullptr) {
        free(pRun->pFisEntries);
        pRun->pFisEntries = kept;
        pRun->iFisCount = count = keptCount;
    } else if (updt_kept::Keeps(updt_kept::kFlash)) {
        // Kept with the boot files, it cannot be made afresh alone.
        syslog(LOG_ERR, "%s:%d the flash backup to keep has changed", __FILE_NAME__, __LINE__);
        return 15;
    }
    UPDTSetProgress('P', v(60, 10));
    if (UPDTInitPatchInfo(pRun->pFisEntries, count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to initialize patch info ", __FILE_NAME__, __LINE__);
        return 19;
    }
    UPDTSetProgress('P', v(70, 20));
    if (!gblGroupUpdate && UPDTBackupOldPartition(pRun->pFisEntries, count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to backup old patch info ", __FILE_NAME__, __LINE__);
        return 15;
    }
    // Written by the killed run and by none of this run's images, a
    // partition would stay half-written once this run completes and its
    // backup goes: put back first, failing as the write step would.
    if (!updt_mtd::PutBackUnwritten(pRun->pFisEntries, count)) {
        syslog(LOG_ERR, "%s:%d fail to put back the partitions that this run does not write", __FILE_NAME__,
               __LINE__);
        return 20;
    }
    UPDTSetProgress('P', v(80, 60));
    if (UPDTDoPatch(pRun->pFisEntries, count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to patch new binaries!!", __FILE_NAME__, __LINE__);
        return 20;
    }
    return 0;
}

extern "C" int UPDTFlashUpdate(UPDT_RUN_STATE *pRun, const UPDT_OPTIONS *pOpt, const char *szArgv0) {
    RunManufacturingTool();
    // A run that skips the flash stage goes back to no backup: the start of
    // the run has let it on only where no killed run's backups stand.
    if (PatchHas(kSkipFile)) {
        syslog(LOG_ERR, "%s:%d ==== Skip flash update ====", __FILE_NAME__, __LINE__);
        pRun->blFlashSkipped = 1;
        return 0;
    }
    syslog(LOG_ERR, "%s:%d ==== Start flash update ====", __FILE_NAME__, __LINE__);
    SetUpLists();

    // The end sequence returns to the patch directory entered here; a
    // relative argv[0] is now resolved from the patch directory.
    int rc = UPDTEnterPatchDir(pRun, szArgv0);
    if (rc != 0) return Fail(pRun, rc, 'A');
    UPDTSetProgress('A', 10);
    if (UPDTMtdBufferAlloc() != 0) return Fail(pRun, 23, 'A');
    UPDTSetProgress('P', 0);
    // Before anything is changed: which of the backups that a killed run
    // left still stand for the last whole box. A group update makes no
    // backups and goes back to none: the start of the run has let it on
    // only where no killed run's backups stand.
    if (!gblGroupUpdate) {
        if (int error = updt_kept::Decide(); error != 0) return Fail(pRun, error, 'P');
    }
    if (ZORVRedBootUpdCheckAndApply() != 0) {
        syslog(LOG_ERR, "%s:%d fail to check if the uboot update is needed", __FILE_NAME__, __LINE__);
        return Fail(pRun, 19, 'P');
    }

    if (gblBootPartitionsExist) {
        rc = BootPartitionUpdate(pRun, pOpt);
    } else {
        rc = gblEmmcBoot ? UPDTEmmcUpdate(pOpt) : 0;
        if (rc == 0) {
            rc = UPDTMtdUpdate(pRun);
            // The new boot files must not stay beside the old flash. After
            // 20 the rollback puts them back with the flash; every other
            // failure of the MTD stage goes straight to the end.
            if (rc != 0 && rc != 20 && gblEmmcBoot) UPDTRestoreBootFiles();
        }
    }
    if (rc != 0) return Fail(pRun, rc, 'P');

    UPDTSetProgress('P', 100);
    syslog(LOG_ERR, "%s:%d ==== Finish flash update ====", __FILE_NAME__, __LINE__);
    pRun->blFlashSkipped = 0;
    return 0;
}
