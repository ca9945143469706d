/* What the files of the device command set share. */
#pragma once

#include "cli_commands.h"

#define RECORD_SL_INFO "sl_info"
/* How long a command waits for a service still giving its first answer before it says so. */
#define CLI_COMMANDS_STARTING_WAIT_MS 500u
#define CLI_COMMANDS_SL_INFO_STARTING "not ready: the co-processor's information is not in yet, starting, try again"
#define RECORD_STATUS_LIGHTS "status_lights"
#define RECORD_TIME "time"

/* What a session over the network is told when it asks for what only a person at the device
 * may do. */
#define CLI_COMMANDS_LOCAL_ONLY_LINE "Only available in a local session (the terminal or the local host)\r\n"

/* Registers the debug-only commands while the debug flag is set, deletes them otherwise. */
void cli_commands_apply_debug(CliRegistry* registry);
