#include <cstdio>

#include <applications.h>
#include <version.h>

#include <cli_intercom.h>

#include "cli_commands_i.h"

namespace {

#define ORANGE "\033[38;2;255;130;0m"
#define RED "\033[91m"
#define GREEN "\033[92m"

const char* const kLogo[] = {
    ORANGE "+-----------------------------------+\r\n",
    ORANGE "|" RED "  #   #  ###  #   #   ###    " GREEN "     " ORANGE " |\r\n",
    ORANGE "|" RED "  ## ##   #   #   #  #   #   " GREEN "     " ORANGE " |\r\n",
    ORANGE "|" RED "  # # #   #   #   #  #   #   " GREEN "> CLI" ORANGE " |\r\n",
    ORANGE "|" RED "  #   #   #    # #   #   #   " GREEN "     " ORANGE " |\r\n",
    ORANGE "|" RED "  #   #  ###    #     ###    " GREEN "     " ORANGE " |\r\n",
    ORANGE "+-----------------------------------+\r\n",
};

} // namespace

extern "C" {

void cli_commands_init(CliRegistry* registry) {
    tizo_check(registry);
    const CliCommandFlag flags = CliCommandFlagParallelSafe;
    cli_registry_add_command(registry, "device_info", flags, cli_command_device_info, nullptr);
    cli_registry_add_command(registry, "sysctl", flags, cli_command_sysctl, registry);
    cli_registry_add_command(registry, "display", flags, cli_command_display, nullptr);
    cli_registry_add_command(registry, "status_lights", flags, cli_command_status_lights, nullptr);
    cli_registry_add_command(registry, "light_sensor", flags, cli_command_light_sensor, nullptr);
    cli_registry_add_command(registry, "audio", flags, cli_command_audio, nullptr);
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

void cli_main_motd(void* context) {
    UNUSED(context);
    TizoString* text = tizo_string_alloc_set_str("\r\n");
    for(const char* line : kLogo) tizo_string_cat_str(text, line);
    tizo_string_cat_str(text,
        "\r\n"
        "\033[97mWelcome to MIVO Bar \033[93mU5\033[97m Command Line Interface!\r\n"
        "Read the manual: [insert docs link here]\r\n"
        "Run `help` or `?` to list available commands\r\n\r\n\033[0m");
    const Version* version = version_get();
    if(version) {
        tizo_string_cat_printf(text,
            "Firmware version: %s %s (%s%s built on %s)\r\n",
            version_get_gitbranch(version),
            version_get_version(version),
            version_get_githash(version),
            version_get_dirty_flag(version) ? "-dirty" : "",
            version_get_builddate(version));
    }
    tizo_thread_stdout_write(tizo_string_get_cstr(text), tizo_string_size(text));
    tizo_thread_stdout_flush();
    tizo_string_free(text);
}

} // extern "C"
