/*
 * zorv: the platform services of OVX (flash, disks, volumes, service
 * configuration, checksum files). Built on vlibc.
 */
#ifndef ZORV_H
#define ZORV_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * MTD flash access and FIS directory
 * ------------------------------------------------------------------------ */

/* One RedBoot FIS directory entry as it lies in the flash (little endian). */
typedef struct {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    uint8_t reserved[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
} FIS_ENTRY;

/* The platform kernel's request that rewrites one FIS entry in the flash. */
typedef struct {
    char name[16];          /* at most 15 characters, the rest NUL */
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} FIS_ENTRY_MODIFY;

/* The platform kernel's request that moves or resizes the partition of the
 * device it is issued on. */
typedef struct {
    uint32_t offset;        /* new start, an absolute address as flash_base */
    uint32_t size;
} MTD_PARTITION_SIZE;

#define ZORV_MTD_MODIFY_FIS_ENTRY _IOW('M', 23, FIS_ENTRY_MODIFY)
#define ZORV_MTD_PARTITION_SIZE _IOW('M', 22, MTD_PARTITION_SIZE)

#ifdef __cplusplus
static_assert(sizeof(FIS_ENTRY) == 256, "FIS_ENTRY is the 256-byte flash record");
static_assert(sizeof(FIS_ENTRY_MODIFY) == 28, "FIS_ENTRY_MODIFY is the 28-byte request record");
static_assert(sizeof(MTD_PARTITION_SIZE) == 8, "MTD_PARTITION_SIZE is the 8-byte request record");
static_assert(sizeof(struct mtd_info_user) == 32, "MEMGETINFO fills 32 bytes");
static_assert(sizeof(struct erase_info_user) == 8, "erase_info_user is start and length");
static_assert(ZORV_MTD_MODIFY_FIS_ENTRY == 0x401c4d17 && ZORV_MTD_PARTITION_SIZE == 0x40084d16,
              "the platform kernel's request numbers");
static_assert(MEMGETINFO == 0x80204d01 && MEMERASE == 0x40084d02 && MEMLOCK == 0x40084d05 &&
                  MEMUNLOCK == 0x40084d06,
              "the Linux MTD request numbers");
#endif

/* Reads the FIS directory at the start of szDevice: with (NULL, 0) returns
 * the entry count and stores count * 256 in *pcbUsed; with a buffer of cbBuf
 * bytes copies the entries too. */
int ZORVMTDGetPartitionInfo(const char *szDevice, FIS_ENTRY *pBuf, int cbBuf, int *pcbUsed);
/* MEMGETINFO into pInfo after zeroing its cbInfo bytes (at least 32). */
int ZORVMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, unsigned int cbInfo);
int ZORVMTDErasePartition(const char *szDevice);
int ZORVMTDErasePartitionRange(const char *szDevice, uint32_t ulStart, uint32_t ulLength);
/* iOp 1 locks the whole device; any other value unlocks it. */
int ZORVMTDILock(const char *szDevice, int iOp);
int ZORVMTDUnlock(const char *szDevice);
int ZORVMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_MODIFY *pEntry);
int ZORVMTDModifyPartitionSize(const char *szDevice, uint32_t ulOffset, uint32_t ulSize);


/* ------------------------------------------------------------------------
 * Checksum files ("checksum.zorv")
 * ------------------------------------------------------------------------ */


/* ------------------------------------------------------------------------
 * System disk queries and patch-file list
 * ------------------------------------------------------------------------ */

int ZORVDiskSysDevicePathGet(char *szDevPath, int cbDevPath);
int64_t RCPartitionConfigs(int iPartNo, const char *szDisk, uint64_t *pullStartSector, int *piId);
int ZORVSystemPatchFileGet(const char *szDir, char rgszPathInfo[][64], int cbPathInfo, int *pCount);


/* ------------------------------------------------------------------------
 * Boot partition lock and mount
 * ------------------------------------------------------------------------ */

int ZORVBootPartitionsExist(void);


/* ------------------------------------------------------------------------
 * Board controller and auto power-on
 * ------------------------------------------------------------------------ */


/* ------------------------------------------------------------------------
 * Mounted filesystems and volume paths
 * ------------------------------------------------------------------------ */

/* Filesystem type codes of FS_INFO (12, 15, 16 and 17 are never produced). */
typedef enum {
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1,
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
} FS_TYPE;

/* One mounted filesystem; allocated by FSInfoGetAll, freed with FSInfoFree. */
typedef struct {
    char szMountPath[256];
    char szDevice[256];
    uint64_t ullAvailSize;
    uint64_t ullTotalSize;
    int32_t iStatus; /* 2: mounted read-only or "corrupt", else 1 */
    int32_t fsType;  /* FS_TYPE */
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
} FS_INFO;

/* Selection of ZORVFSPathEnum. */
#define FS_PATH_FILTER_RW 1
#define FS_PATH_FILTER_RO 2
typedef struct {
    const char *szPrefix; /* NULL: every mount directory */
    int32_t flags;        /* 0: any options, else FS_PATH_FILTER_RW | FS_PATH_FILTER_RO */
} FS_PATH_FILTER;

typedef enum {
    VOLUME_PATH_TYPE_VOLUME = 1,
    VOLUME_PATH_TYPE_VOLUMEX = 2,
    VOLUME_PATH_TYPE_USB = 4,
    VOLUME_PATH_TYPE_SATA = 8,
    VOLUME_PATH_TYPE_GLUSTER = 64,
} VOLUME_PATH_TYPE;

typedef struct {
    int32_t iVolNum;
    int32_t volType;
} VOLUME_PATH_INFO;

typedef struct {
    char szMountPoint[128];
    int32_t volType;
} VOLUME_MOUNT_INFO;

int FSInfoGetAll(const VLIBC_LIST *pList, FS_INFO ***prgpFSInfo);
int FSInfoGet(const char *szMountPoint, FS_INFO **ppInfo);
void FSInfoFree(FS_INFO *pInfo);
uint64_t ZORVFSGetFSAvailSize(const char *szPath);
int ZORVFSPathEnum(const FS_PATH_FILTER *pFilter, VLIBC_LIST **ppList);
int ZORVVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);
int ZORVVolumePathParseEx(const char *szPath, VOLUME_MOUNT_INFO *pInfo);


/* ------------------------------------------------------------------------
 * Directory tree creation
 * ------------------------------------------------------------------------ */

/* Creates every missing directory of szPath. uid, gid: owner of the
 * directories made (-1: not given; one given, the other is the effective
 * id); mode: their exact mode (-1: 0777 under the umask). blRemoveNonDir
 * unlinks a non-directory in the way. *pszFailPos: in szPath, where the
 * failing component begins, or the end of the last one on success. */
int ZORVFSMkdirP(const char *szPath, const char **pszFailPos, int blRemoveNonDir, uid_t uid, gid_t gid,
                 int mode);


/* ------------------------------------------------------------------------
 * Service configuration
 * ------------------------------------------------------------------------ */


/* ------------------------------------------------------------------------
 * Service enumeration and information keys
 * ------------------------------------------------------------------------ */


#ifdef __cplusplus
}
#endif

#endif /* ZORV_H */
