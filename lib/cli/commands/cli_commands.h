/* The device command set: the main command registry, published as the record CLI_RECORD, and
 * the greeting of command-line sessions. */
#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up hook (on its "Hook thread", after every service has started): allocates the main
 * registry, registers the build's command table TAVRIK_CLI_COMMANDS in table order and creates
 * the record CLI_RECORD. */
void cli_on_system_start(void);

/* Registers the build's command table into a registry. Any thread. */
void cli_commands_init(CliRegistry* registry);

/* The greeting of command-line sessions, printed at once on the calling thread's standard
 * output: the logo, the welcome lines and, when the build has a version record, its version. */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
