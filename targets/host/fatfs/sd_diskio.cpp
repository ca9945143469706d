#include "sd_diskio.h"

#include <cstring>

#include <core/check.h>
#include <core/kernel.h>
#include <datetime.h>
#include <host_kernel.h>
#include <tizo_hal_rtc.h>
#include <tizo_hal_sdmmc.h>

namespace {

constexpr uint32_t kTransferTimeoutMs = 10000;

char g_linked[FF_VOLUMES][4];

/* A clock read waits for the RTC's shadow registers: within a second the tick says the rest,
 * so a burst of writes reads the clock once. */
struct ClockCache {
    bool valid;
    uint32_t timestamp;
    uint32_t tick;
};
ClockCache g_clock;

/* The host process outlives the runtime (tests boot one per case, the image tool one per run):
 * when the scheduler stops, the drives and their volumes, whose objects were on the runtime's
 * heap, are let go. */
void unlink_all(void*) {
    g_clock.valid = false;
    for(char* path : g_linked) {
        if(!path[0]) continue;
        f_unmount(path);
        FATFS_UnLinkDriver(path);
        path[0] = 0;
    }
}

/* A failed transfer marks the card dead; the FAT layer then mounts the volume again at its next
 * request, and that is when the card is brought up again, so one transient fault costs the
 * request it hit and not every one until reboot. */
DSTATUS sd_initialize(BYTE) {
    if(!tizo_hal_sd_alive()) tizo_hal_sdmmc_init_card();
    return tizo_hal_sd_alive() ? 0 : STA_NOINIT;
}

DSTATUS sd_status(BYTE) {
    return tizo_hal_sd_alive() ? 0 : STA_NOINIT;
}

DRESULT sd_read(BYTE, BYTE* buff, LBA_t sector, UINT count) {
    return tizo_hal_sdmmc_read_blocks(buff, sector, count, kTransferTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT sd_write(BYTE, const BYTE* buff, LBA_t sector, UINT count) {
    return tizo_hal_sdmmc_write_blocks(buff, sector, count, kTransferTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT sd_ioctl(BYTE, BYTE cmd, void* buff) {
    if(!tizo_hal_sd_alive()) return RES_NOTRDY;
    TizoHalSdInfo info;
    tizo_hal_sdmmc_get_card_info(&info);
    switch(cmd) {
    case CTRL_SYNC:
        /* The FAT layer syncs after every file sync and close: that is when data must be on the
         * medium, so a power cut after it loses nothing. */
        return tizo_hal_sdmmc_sync() ? RES_OK : RES_ERROR;
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t*>(buff) = info.logical_block_count;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *static_cast<WORD*>(buff) = (WORD)info.logical_block_size;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD*>(buff) = info.logical_block_size;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

} // namespace

extern "C" {

const DiskioDriver sd_fatfs_driver = {sd_initialize, sd_status, sd_read, sd_write, sd_ioctl};

PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

void fatfs_deinit(char* path) {
    for(char* linked : g_linked) {
        if(linked[0] && strcmp(linked, path) == 0) linked[0] = 0;
    }
    FATFS_UnLinkDriver(path);
}

void fatfs_init(char* path, uint8_t lun) {
    tizo_check(FATFS_LinkDriverEx(&sd_fatfs_driver, path, lun) == 0);
    bool first = true;
    for(char* linked : g_linked) first = first && !linked[0];
    if(first) host_kernel_on_stop(unlink_all, nullptr);
    for(char* linked : g_linked) {
        if(linked[0]) continue;
        memcpy(linked, path, 4);
        break;
    }
}

uint32_t fatfs_rtc_timestamp(void) {
    uint32_t tick = tizo_get_tick();
    uint32_t second = tizo_kernel_get_tick_frequency();
    if(!g_clock.valid || tick - g_clock.tick >= second) {
        g_clock.timestamp = tizo_hal_rtc_get_timestamp();
        g_clock.tick = tick;
        g_clock.valid = true;
    }
    return g_clock.timestamp + (tick - g_clock.tick) / second;
}

DWORD get_fattime(void) {
    DateTime dt = datetime_timestamp_to_datetime(fatfs_rtc_timestamp());
    if(dt.date.year < 1980) return DWORD(1) << 21 | DWORD(1) << 16;
    return DWORD(dt.date.year - 1980) << 25 | DWORD(dt.date.month) << 21 | DWORD(dt.date.dayofmonth) << 16 |
           DWORD(dt.time.hour) << 11 | DWORD(dt.time.minute) << 5 | DWORD(dt.time.second / 2);
}

} // extern "C"
