/* What the storage service asks of the target beneath it for its two volumes: the disk under the
 * FAT layer, the clock of file and volume times, and where a volume's files come from when the
 * device cannot have them already. The target's storage port gives these (on the host, the
 * library storage_port over targets/host/fatfs); the service reaches nothing of a target in
 * any other way. All on the storage thread. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Links the FAT layer's next drive to partition unit lun of the card and writes its drive
 * string ("0:/" for the first, "1:/" for the second) into path (4 bytes). */
void storage_port_link_drive(char* path, uint8_t lun);

/* Seconds since 1970 (UTC) for the times the volumes record. */
uint32_t storage_port_timestamp(void);

/* The first-boot image of the assets (fonts, images, the web UI): lays them onto the mounted
 * external drive ("1:"), leaving files that exist alone, so that at every boot it restores what
 * is missing. log_each: a warning names every file laid down; *copied (may be NULL) counts
 * them. False when the card refused a write. Nothing to do where the assets come with the
 * firmware's files. */
bool storage_port_seed_assets(const char* drive, bool log_each, uint32_t* copied);
/* The same for the backup volume's resources (the factory's on the board), after the backup
 * volume was formatted; no warnings. */
bool storage_port_seed_backup_assets(const char* drive, uint32_t* copied);

#ifdef __cplusplus
}
#endif
