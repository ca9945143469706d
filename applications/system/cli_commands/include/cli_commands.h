/* The device command set: the main command registry, published as the record CLI_RECORD. */
#pragma once

#include <cli.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up hook (on its "Hook thread", after every service has started): allocates the main
 * registry, registers the device's own commands and the build's command table
 * TAVRIK_CLI_COMMANDS in table order, creates the record CLI_RECORD, then adds the debug-only
 * commands when the persistent debug flag is set. */
void cli_on_system_start(void);

/* Registers the device's own commands and the build's command table into a registry. Any
 * thread. */
void cli_commands_init(CliRegistry* registry);

/* The commands. Each runs on its command thread with the session as standard input and output,
 * and reaches services only through their public calls. */
void cli_command_device_info(PipeSide* pipe, TizoString* args, void* context);
/* context: the registry the debug-only commands are added to and deleted from. "debug 1" and
 * "storage_bkp_unlock" answer only a local session (cli_session_is_local). */
void cli_command_sysctl(PipeSide* pipe, TizoString* args, void* context);
void cli_command_display(PipeSide* pipe, TizoString* args, void* context);
void cli_command_status_lights(PipeSide* pipe, TizoString* args, void* context);
void cli_command_light_sensor(PipeSide* pipe, TizoString* args, void* context);
void cli_command_audio(PipeSide* pipe, TizoString* args, void* context);
void cli_command_rtc_date(PipeSide* pipe, TizoString* args, void* context);
void cli_command_rtc_timezone(PipeSide* pipe, TizoString* args, void* context);
/* Debug-only, and only in a local session. */
void cli_command_gpio(PipeSide* pipe, TizoString* args, void* context);
void cli_command_otp(PipeSide* pipe, TizoString* args, void* context);
/* [-s|--shipping-mode] [-h|--help]: asks first, then wipes the external volume and installs the
 * recovery copy through an update session of its own. */
void cli_command_factory_reset(PipeSide* pipe, TizoString* args, void* context);
/* The rows of the build's command table. */
void cli_command_log(PipeSide* pipe, TizoString* args, void* context);
void cli_command_uptime(PipeSide* pipe, TizoString* args, void* context);
void cli_command_free(PipeSide* pipe, TizoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, TizoString* args, void* context);
void cli_command_echo(PipeSide* pipe, TizoString* args, void* context);
/* args: the interval in ms (1000 when missing); 0 prints one screen without homing the cursor. */
void cli_command_top(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
