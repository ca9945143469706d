/* The factory command crypto_backup: copies the co-processor's 20480-byte user-data area over
 * intercom channel 6 into "/bkp/crypto_backup.bin", writes it back, compares the two, or removes
 * the file. Runs on its command thread; every run ends with "RET: 0" or "RET: 1". The file holds
 * key material: the command line is open only to the local host and the USB computer, and the
 * REST storage API never serves it. */
#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_FILE_PATH "/bkp/crypto_backup.bin"
#define CRYPTO_BACKUP_AREA_SIZE 20480

void crypto_backup_client_command(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
