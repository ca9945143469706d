/* The command `matter`: a nested shell with its own commands for the Matter switch (switch,
 * startup, reset, comm, fabrics, cd) that prints the switch state and commissioning events above
 * its prompt while it runs. It runs on the command's thread and ends when the user leaves the
 * nested shell. */
#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

void matter_cli_command(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
