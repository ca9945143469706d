/* The "storage" command: listing, reading and writing files (also in chunks for scripted
 * transfers), digests, copies, renames, removals, directories, tar extraction, volume
 * information, formatting and re-partitioning. */
#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The command entry (command table): "storage <cmd> <path> <args>". On its command thread, whose
 * standard input and output are the session. */
void storage_command(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
