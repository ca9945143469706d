/* The "power" command of the command line. */
#pragma once

#include <pipe.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs on the command's thread; prints to its standard output. "off" blocks while USB stays
 * connected; the reboots that reset the microcontroller do not return. */
void power_cli_command(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
