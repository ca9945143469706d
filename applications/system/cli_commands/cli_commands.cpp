/*
 * Fills the command registry at system start and publishes it as a record for the rest of the
 * system. The fixed commands go in first, then the rows of TAVRIK_CLI_COMMANDS with their own
 * flags and stack sizes, and last the debug commands, which depend on a stored flag.
 */
#include <applications.h>

#include <cli_intercom.h>

#include "cli_commands_i.h"

extern "C" {

void cli_commands_init(CliRegistry* registry) {
    tizo_check(registry);
    const CliCommandFlag flags = CliCommandFlagParallelSafe;
    cli_registry_add_command(registry, "device_info", flags, cli_command_device_info, nullptr);
    // This handler gets the registry as its context; the other fixed commands get null.
    cli_registry_add_command(registry, "sysctl", flags, cli_command_sysctl, registry);
    cli_registry_add_command(registry, "display", flags, cli_command_display, nullptr);
    cli_registry_add_command(registry, "status_lights", flags, cli_command_status_lights, nullptr);
    cli_registry_add_command(registry, "light_sensor", flags, cli_command_light_sensor, nullptr);
    cli_registry_add_command(registry, "audio", flags, cli_command_audio, nullptr);
    // Joining two flags of a plain enum gives an integer in C++, hence the cast back.
    cli_registry_add_command(
        registry, "sl_cli", (CliCommandFlag)(flags | CliCommandFlagExclusive), cli_command_sl_cli, nullptr);
    cli_registry_add_command(registry, "date", flags, cli_command_rtc_date, nullptr);
    cli_registry_add_command(registry, "timezone", flags, cli_command_rtc_timezone, nullptr);
    for(size_t i = 0; i < TAVRIK_CLI_COMMANDS_COUNT; i++) {
        const TavrikInternalCommandApplication* row = &TAVRIK_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row->name, row->flags, row->callback, nullptr, row->stack_size);
    }
}

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    tizo_record_create(CLI_RECORD, registry);
    cli_commands_apply_debug(registry);
}

} // extern "C"
