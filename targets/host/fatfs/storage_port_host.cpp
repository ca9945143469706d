/* The storage port on the host: the FAT glue's drives over the eMMC image and its clock, and the
 * first boot's copy of the assets the build made. */
#include <storage_port.h>

#include "host_assets.h"
#include "sd_diskio.h"

extern "C" {

void storage_port_link_drive(char* path, uint8_t lun) {
    fatfs_init(path, lun);
}

uint32_t storage_port_timestamp(void) {
    return fatfs_rtc_timestamp();
}

bool storage_port_seed_assets(const char* drive, bool log_each, uint32_t* copied) {
    return fatfs_host_seed_assets(drive, log_each, copied);
}

bool storage_port_seed_backup_assets(const char* drive, uint32_t* copied) {
    return fatfs_host_seed_backup_assets(drive, copied);
}

} // extern "C"
