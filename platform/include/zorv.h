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
 *
 * One line per file: CRC and size as "/usr/bin/cksum -o 3" prints them, the
 * path relative to the directory, size + sample offset, and the sum of the
 * four sample bytes; optionally a trailer "#Zorvcksum" with the totals of
 * sizes, positions and sums. These four return 0 or a VLIBC_ERR_* code as
 * their result; they neither log nor touch the last-error record. Numbers
 * are 32 bits: files of 2 GiB or more and totals past 2^31 are refused with
 * VLIBC_ERR_OUT_OF_RANGE.
 * ------------------------------------------------------------------------ */

/* The sample of szPath (links not followed). *pOffset in: size + offset, or
 * a negative value for a pseudo-random offset; out: the offset used, which
 * a writer stores as size + offset. Devices, FIFOs and empty files give fixed
 * samples; a link's sum is its offset. Outputs are written only on 0. */
int ChecksumSampleGet(const char *szPath, int *pOffset, int *pSum, int *pSize);
/* 0 when szDir matches its "checksum.zorv"; the trailer is optional. */
int ChecksumDirVerify(const char *szDir);
/* The same; blStrict nonzero demands the trailer after the file lines. */
int ChecksumDirVerifyEx(const char *szDir, int blStrict);
/* 0 when the first line of "/tmp/cksum.tmp" begins with these two fields. */
int ChecksumTmpCompare(const char *szCrc, const char *szSize);


/* ------------------------------------------------------------------------
 * System disk queries and patch-file list
 * ------------------------------------------------------------------------ */

int ZORVDiskSysDevicePathGet(char *szDevPath, int cbDevPath);
int64_t RCPartitionConfigs(int iPartNo, const char *szDisk, uint64_t *pullStartSector, int *piId);
int ZORVSystemPatchFileGet(const char *szDir, char rgszPathInfo[][64], int cbPathInfo, int *pCount);


/* ------------------------------------------------------------------------
 * Boot partition lock and mount
 * ------------------------------------------------------------------------ */

/* A set of one System V semaphore shared by every process that changes the
 * boot partitions: 1 free, 0 held. */
#define ZORV_BOOT_SEM_KEY 0x9335808

/* Nonzero when the machine has the boot partitions; 0 on this platform. */
int ZORVBootPartitionsExist(void);
/* 1 with the semaphore set's id (created with the value 1 on first use), or 0. */
int ZORVBootSemGet(int *pSemId);
/* A plain V: 1, or 0. */
int ZORVBootSemSignal(void);
/* Waits for the lock (and raises the kernel's reference count where the
 * boot partitions exist): 1 when held, else 0. */
int ZORVBootSemAcquire(void);
/* Gives back the lock this process holds: 1, or 0 when lowering the count
 * failed or the lock was not held here (then nothing is given back). */
int ZORVBootSemRelease(void);
/* mkdir -p szDir, then mounts szDev there as ext2, else vfat: 0 or -1 (an
 * EBUSY from the first attempt fails quietly). */
int ZORVBootDevMount(const char *szDev, const char *szDir);
/* iOp 1 mounts szDev (NULL: "/dev/zorvboot2") on "/tmp/bootmnt" and returns
 * 0 with the lock held, or -1 without it; any other iOp unmounts and gives
 * the lock back: 0. */
int ZORVBootPartitionMount(const char *szDev, int iOp);
int ZORVBootMount(void);
int ZORVBootUmount(void);
/* The same for "/dev/zorvboot1" on "/boot/efi". */
int ZORVBootEFIMount(int iOp);


/* ------------------------------------------------------------------------
 * Board controller and auto power-on
 *
 * The controller is reached through its driver's device, or on boards with
 * "supportuart2" by one-character commands on its serial line.
 * ------------------------------------------------------------------------ */

#define ZORV_BIOS_DEVICE "/dev/zorvbios"
#define ZORV_BIOS_UART "/dev/ttyS1"

/* One board event for the driver; szData holds the first min(iLen, 127)
 * characters of the event's data and always ends in a NUL. */
typedef struct {
    int32_t iEvent;
    int32_t iLen;
    char szData[128];
} BIOS_EVENT;

/* One power-on time. ucWeekdays: bits 0 to 6, one per day, bit i+1 the day
 * after bit i and bit 0 the day after bit 6. */
typedef struct {
    uint8_t ucMinute;  /* 0 to 59 */
    uint8_t ucHour;    /* 0 to 23 */
    uint8_t ucWeekdays;
} AUTO_POWER_ON_TIME;

#define AUTO_POWER_ON_TIME_MAX 100

/* The power-on schedule; the caller gives local times, the controller gets
 * UTC. Entries from iCount on are not used. */
typedef struct {
    int32_t iCount;    /* 0 to AUTO_POWER_ON_TIME_MAX */
    int32_t blEnabled;
    AUTO_POWER_ON_TIME rgTime[AUTO_POWER_ON_TIME_MAX];
} AUTO_POWER_ON_INFO;

#define ZORV_BIOS_EVENT _IOWR('K', 0x01, BIOS_EVENT)
#define ZORV_BIOS_AUTO_POWER_ON _IOWR('K', 0x13, AUTO_POWER_ON_INFO)

#define BIOS_EVENT_AUTO_POWERON_ON 0x5700
#define BIOS_EVENT_AUTO_POWERON_OFF 0x5701

#ifdef __cplusplus
static_assert(sizeof(BIOS_EVENT) == 136, "BIOS_EVENT is the driver's 136-byte record");
static_assert(sizeof(AUTO_POWER_ON_TIME) == 3, "AUTO_POWER_ON_TIME is 3 bytes");
static_assert(sizeof(AUTO_POWER_ON_INFO) == 308, "AUTO_POWER_ON_INFO is the driver's 308-byte record");
static_assert(ZORV_BIOS_EVENT == 0xc0884b01 && ZORV_BIOS_AUTO_POWER_ON == 0xc1344b13,
              "the board controller's request numbers");
#endif

/* A read-write descriptor of the controller's device, or -1. */
int ZORVBiosOpen(void);
/* Hands one board event to the controller: the driver's answer, or 0 / -1
 * on the serial line (where only the command of the event is sent). A
 * negative iLen sends nothing and returns 0. */
int ZORVBiosEventSend(int iEvent, int iLen, const char *pData);
/* 9600 baud, 8 data bits, no parity, one stop bit, no flow control, no
 * local modes; everything else as the line has it. 0, or -1 for fd < 0. */
int UartTtySetup(int fd);
/* Sets the power-on schedule (converted to UTC when enabled) and then sends
 * BIOS_EVENT_AUTO_POWERON_ON or _OFF. 0 or -1; a schedule out of its
 * record's range is refused with VLIBC_ERR_BAD_PARAMETER. */
int ZORVExternalAutoPowerOnHWSet(AUTO_POWER_ON_INFO *pInfo);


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

/* A JSON value of json-c; every object returned is a new reference that the
 * caller releases with json_object_put. */
struct json_object;

/* The layers of a service's configuration "%s.cfg", lowest first:
 * "/usr/zorv/etc/zorvservice.d", "/usr/zorv/etc/zorvservice.override",
 * "/run/zorvservice/service". */
typedef enum {
    SERVICECFG_TYPE_DEFAULT = 0,
    SERVICECFG_TYPE_OVERRIDE = 1,
    SERVICECFG_TYPE_RUNTIME = 2,
} SERVICECFG_TYPE;

/* The layer file's path; a path that does not fit cbPath is refused. */
int ZORVServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath);
/* One layer's top-level object. A missing or unparsable override or runtime
 * file reads as an empty object; one whose top level is not an object is
 * deleted. The default layer must exist and pass the schema. */
struct json_object *ZORVServiceCfgRootObjectGetByType(const char *szServ, int type);
/* Puts every top-level member of pSrc into pDst (shared, replacing the
 * member of that name whole). A member of pSrc that holds JSON null counts
 * as absent and leaves pDst's member as it is. */
void ZORVServiceCfgObjectMerge(struct json_object *pSrc, struct json_object *pDst);
/* The merged view: runtime over override over default, per top-level key. */
struct json_object *ZORVServiceCfgRootObjectGet(const char *szServ);
/* Writes pObj to szPath through a temporary file and a rename; the file gets
 * mode 0644, missing directories root:root 0755. */
int ZORVServiceCfgObjectWrite(const char *szPath, struct json_object *pObj);
int ZORVServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, int type);
/* 1 with the merged view's top-level string szKey (cut to cbBuf - 1), 0 when
 * it has none, -1 on error. */
int ZORVServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
/* 0 when the file is JSON and passes the schema of the default layer; -1
 * with VLIBC_ERR_JSON_TYPE when it is not, VLIBC_ERR_NOT_FOUND or
 * VLIBC_ERR_SYSTEM when it could not be read. */
int ZORVServiceCfgValidate(const char *szPath);


/* ------------------------------------------------------------------------
 * Service enumeration and information keys
 * ------------------------------------------------------------------------ */

/* One information key: a string array of a service's configuration, the
 * member's parent object (NULL: the top level) and the layer a set writes. */
typedef struct {
    uint32_t ulBit;
    const char *szKey;
    const char *szParent;
    int32_t type;
} SERVICECFG_INFO_KEY;

#define SERVICECFG_INFO_VOLUME 0x001
#define SERVICECFG_INFO_SHARE 0x002
#define SERVICECFG_INFO_UPSTART 0x004
#define SERVICECFG_INFO_SYSV 0x008
#define SERVICECFG_INFO_REQUIRED_SERVICE 0x010
#define SERVICECFG_INFO_CONFLICT_SERVICE 0x020
#define SERVICECFG_INFO_FIREWALL 0x040
#define SERVICECFG_INFO_CUSTOM 0x080
#define SERVICECFG_INFO_REQUEST_SERVICE 0x100

/* Appends the path of every valid default-layer file; a file that was read
 * and is not valid is moved into "/usr/zorv/etc/zorvservice.d/error". */
int ZORVServiceCfgEnum(VLIBC_LIST **ppList);
/* Appends the name of every service whose default-layer file is valid. */
int ZORVServiceEnum(VLIBC_LIST **ppList);
/* 1 when the merged view holds "is_package": "yes", else 0. */
int ZORVServiceIsPackage(const char *szService);
/* The table of the nine keys, ended by an all-zero row. */
const SERVICECFG_INFO_KEY *ZORVServiceCfgInfoTableGet(void);
/* Appends the strings of the key's array in the merged view that the list
 * does not hold yet. */
int ZORVServiceCfgConfigInfoGet(const char *szServ, unsigned uInfoKey, VLIBC_LIST **ppList);
/* Replaces the key's array in its own layer by the list's strings (removes it
 * for an empty or NULL list). A layer file that cannot be read or parsed is
 * not rewritten (-1, VLIBC_ERR_JSON_TYPE). */
int ZORVServiceCfgConfigInfoSet(const char *szServ, unsigned uInfoKey, const VLIBC_LIST *pList);
/* Appends the strings of pObj's array member szKey not in the list yet;
 * returns the list's item count, 0 when there is no such array. */
int ZORVServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey, VLIBC_LIST **ppList);


#ifdef __cplusplus
}
#endif

#endif /* ZORV_H */
