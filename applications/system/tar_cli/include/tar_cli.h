/* The tar command: packs a directory of /ext or /bkp into a tar archive, or unpacks an archive
 * (plain, gzip or heatshrink) into a directory. Runs on its command thread and prints to the
 * session; every run ends with "RET: 0" or "RET: 1" for scripts. */
#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

void tar_command(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
