/* The FAT disk glue: the FAT layer's disk interface over the SD/MMC host, the drive-to-partition
 * table of the build (drive 0 on partition 1, drive 1 on partition 2 of the eMMC) and the clock
 * of file and volume times. */
#pragma once

#include <stdint.h>

#include <diskio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* initialize, status, read, write, ioctl over tizo_hal_sdmmc. A failed transfer leaves the card
 * dead and the drive not initialised; initialize (the FAT layer's remount at its next request)
 * brings the card up again. */
extern const DiskioDriver sd_fatfs_driver;

/* Links the driver to the FAT layer for logical unit lun; writes the drive string ("0:/" for the
 * first link, "1:/" for the second) into path (4 bytes). A third link is a crash. */
void fatfs_init(char* path, uint8_t lun);

/* Unlinks the drive of that string again (the update boot path lets go of its drives before it
 * starts the stage). */
void fatfs_deinit(char* path);

/* Seconds since 1970 (UTC) of the real-time clock. */
uint32_t fatfs_rtc_timestamp(void);

#ifdef __cplusplus
}
#endif
