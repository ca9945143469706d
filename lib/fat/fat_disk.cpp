/*
 * Routes the file system's sector calls to drivers linked at run time. FATFS_LinkDriverEx fills
 * the first free slot of g_drives and reports its number as a path; the disk_ calls look that slot
 * up through drive() and pass the stored lun on. An empty or out-of-range slot answers STA_NOINIT
 * or RES_NOTRDY, so a driver must be linked before its drive is used.
 */
#include "fat_i.h"

namespace {

struct LinkedDrive {
    const DiskioDriver* driver;
    BYTE lun;
};

LinkedDrive g_drives[FF_VOLUMES];

const LinkedDrive* drive(BYTE pdrv) {
    if(pdrv >= FF_VOLUMES || !g_drives[pdrv].driver) return nullptr;
    return &g_drives[pdrv];
}

}

extern "C" {

__attribute__((weak)) PARTITION VolToPart[FF_VOLUMES] = {{0, 0}, {1, 0}};

__attribute__((weak)) DWORD get_fattime(void) {
    // Packed FAT time: years since 1980 from bit 25, month from bit 21, day from bit 16, here
    // midnight on 1 January 2025.
    return DWORD(2025 - 1980) << 25 | DWORD(1) << 21 | DWORD(1) << 16;
}

uint8_t FATFS_LinkDriverEx(const DiskioDriver* drv, char* path, BYTE lun) {
    if(!drv) return 1;
    for(BYTE i = 0; i < FF_VOLUMES; i++) {
        if(g_drives[i].driver) continue;
        g_drives[i] = {drv, lun};
        // The caller's buffer must hold 4 bytes, for example "0:/" and its terminator.
        if(path) {
            path[0] = char('0' + i);
            path[1] = ':';
            path[2] = '/';
            path[3] = 0;
        }
        return 0;
    }
    return 1;
}

uint8_t FATFS_UnLinkDriver(char* path) {
    if(!path || path[0] < '0' || path[0] >= '0' + FF_VOLUMES || path[1] != ':') return 1;
    LinkedDrive& d = g_drives[path[0] - '0'];
    if(!d.driver) return 1;
    d = {};
    return 0;
}

DSTATUS disk_initialize(BYTE pdrv) {
    const LinkedDrive* d = drive(pdrv);
    return d ? d->driver->disk_initialize(d->lun) : DSTATUS(STA_NOINIT);
}

DSTATUS disk_status(BYTE pdrv) {
    const LinkedDrive* d = drive(pdrv);
    return d ? d->driver->disk_status(d->lun) : DSTATUS(STA_NOINIT);
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    const LinkedDrive* d = drive(pdrv);
    return d ? d->driver->disk_read(d->lun, buff, sector, count) : RES_NOTRDY;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    const LinkedDrive* d = drive(pdrv);
    return d ? d->driver->disk_write(d->lun, buff, sector, count) : RES_NOTRDY;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const LinkedDrive* d = drive(pdrv);
    return d ? d->driver->disk_ioctl(d->lun, cmd, buff) : RES_NOTRDY;
}
}
