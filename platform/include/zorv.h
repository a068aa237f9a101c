/*
 * zorv: the platform services of OVX (flash, disks, volumes, service
 * configuration, checksum files). Built on vlibc.
 */
#ifndef ZORV_H
#define ZORV_H

#include <stdint.h>
#include <sys/types.h>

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

#ifdef __cplusplus
static_assert(sizeof(FIS_ENTRY) == 256, "FIS_ENTRY is the 256-byte flash record");
#endif


/* ------------------------------------------------------------------------
 * Checksum files ("checksum.zorv")
 * ------------------------------------------------------------------------ */


/* ------------------------------------------------------------------------
 * System disk queries and patch-file list
 * ------------------------------------------------------------------------ */

int ZORVDiskSysDevicePathGet(char *szDevPath, int cbDevPath);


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
