/* Disk interface of the FAT layer: the calls it makes on a physical drive, and the table
 * through which a driver is linked to a drive. Sectors are 512 bytes. */
#pragma once

#include "ff.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef BYTE DSTATUS;

#define STA_NOINIT 0x01
#define STA_NODISK 0x02
#define STA_PROTECT 0x04

typedef enum {
    RES_OK = 0,
    RES_ERROR = 1,
    RES_WRPRT = 2,
    RES_NOTRDY = 3,
    RES_PARERR = 4,
} DRESULT;

/* ioctl commands. */
#define CTRL_SYNC 0 /* finish pending writes */
#define GET_SECTOR_COUNT 1 /* LBA_t */
#define GET_SECTOR_SIZE 2 /* WORD */
#define GET_BLOCK_SIZE 3 /* DWORD: erase block in sectors */

/* A driver; lun is the unit given when it was linked. */
typedef struct {
    DSTATUS (*disk_initialize)(BYTE lun);
    DSTATUS (*disk_status)(BYTE lun);
    DRESULT (*disk_read)(BYTE lun, BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_write)(BYTE lun, const BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_ioctl)(BYTE lun, BYTE cmd, void* buff);
} DiskioDriver;

/* Links drv as the lowest free physical drive, writes that drive's string ("0:/") into path
 * (4 bytes) and returns 0; returns 1 when all FF_VOLUMES drives are taken. */
uint8_t FATFS_LinkDriverEx(const DiskioDriver* drv, char* path, BYTE lun);
/* Frees the drive named by path ("0:/"); 0 on success, 1 when it was not linked. Volumes on
 * it must be unmounted first. */
uint8_t FATFS_UnLinkDriver(char* path);

/* The layer's calls on physical drive pdrv, dispatched to its driver. An unlinked drive is
 * STA_NOINIT and RES_NOTRDY. */
DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);

#ifdef __cplusplus
}
#endif
