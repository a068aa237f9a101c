/*
 * zorv: the platform services of OVX (flash, disks, volumes, service
 * configuration, checksum files). Built on vlibc.
 */
#ifndef ZORV_H
#define ZORV_H

#include <stdint.h>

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
