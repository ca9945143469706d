/* The command `fetch <url> [path]`: a download with the download client, to the console (the
 * response head and body) or into a file under /ext with a progress bar. A developer's tool of
 * the device's command table; it runs on the command's thread and stops on Ctrl+C or when the
 * session ends. */
#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

void fetch_command(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
