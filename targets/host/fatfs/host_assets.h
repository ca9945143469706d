/* The assets the build made (fonts, images, the web UI), laid out as on "/ext". On the board they
 * arrive with the firmware's files; on the host a first boot copies them from the build. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#include <stdint.h>

/* Copies the build's asset tree onto a mounted FAT drive ("1:"), leaving files that exist alone
 * and the build system's own files (CMakeFiles/, *.cmake) out:
 * run at every boot, it restores what a cut during the first copy (or a removal) lost. Each
 * file is copied under a temporary name and renamed when complete. log_each: a warning names
 * every file copied; *copied (may be NULL) counts them. Returns false when the card refused a
 * write (and stops there); a file of the build that cannot be read is only logged. Runs on the
 * thread that owns the volume. */
bool fatfs_host_seed_assets(const char* drive, bool log_each, uint32_t* copied);
/* The same for the backup volume's tree (the power-on screens among the recovery's resources),
 * which the factory puts on "/bkp"; no warnings. */
bool fatfs_host_seed_backup_assets(const char* drive, uint32_t* copied);

#ifdef __cplusplus
}
#endif
