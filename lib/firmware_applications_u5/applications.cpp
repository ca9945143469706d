/* The tables. Each service, application and hook adds its row here when it exists. */
#include "applications.h"

#include <core/base.h>

extern "C" {

// The entry points are declared here by hand, so nothing compares them with their definitions. C
// linkage carries no parameter types: a wrong name fails at link time, but a wrong signature links
// without a message. Copy the signature from the definition when adding one.
int32_t cli_intercom_srv(void* context);
int32_t storage_srv(void* context);
int32_t usb_srv(void* context);
int32_t intercom_srv(void* context);
int32_t power_srv_app(void* context);
// Suffixes do not tell which table a function belongs to. supervisor_start, web_srv_start and
// power_srv_app are all service rows, although two lack the usual ending and one ends like an
// application.
int32_t supervisor_start(void* context);
int32_t input_srv(void* context);
int32_t back_display_srv(void* context);
int32_t front_display_srv(void* context);
int32_t light_sensor_srv(void* context);
int32_t brightness_control_srv(void* context);
int32_t audio_srv(void* context);
int32_t loader_srv(void* context);
int32_t status_lights_srv(void* context);
int32_t tls_crypto_srv(void* context);
int32_t wifi_srv(void* context);
int32_t time_srv(void* context);
// The order of these declarations has no effect; only the rows count. This one is the eighteenth
// declared but the sixth service row, just ahead of the supervisor.
int32_t device_name_srv(void* context);
int32_t mqtt_srv(void* context);
int32_t mqtt_http_proxy_srv(void* context);
int32_t mqtt_streaming_srv(void* context);
int32_t ble_http_repeater_ble_srv(void* context);
int32_t matter_srv(void* context);
int32_t mivo_timer_srv(void* context);
int32_t gui_srv(void* context);
int32_t lottie_srv(void* context);
int32_t desktop_srv(void* context);
int32_t web_srv_start(void* context);
int32_t state_publisher_srv(void* context);
int32_t status_bar_srv(void* context);
int32_t updater_srv(void* context);
// From here on come the functions of the four application tables. They have the same type as the
// services, so the compiler accepts a row in the wrong table, and only the choice of table tells
// them apart.
int32_t power_on_app(void* context);
int32_t soft_off_app(void* context);
int32_t message_app(void* context);
int32_t clock_entry(void* context);
int32_t canvas_app(void* context);
int32_t apps_menu_app(void* context);
int32_t settings_app(void* context);
// The parameter is called context, arg or args in different declarations. The names mean nothing
// to the compiler; what must match is one void pointer in and an int32_t out, the type a row's
// first field takes.
int32_t ble_settings_entry(void* arg);
int32_t wifi_settings_entry(void* arg);
int32_t matter_settings_entry(void* arg);
int32_t account_settings_entry(void* arg);
int32_t sound_settings_entry(void* arg);
int32_t brightness_settings_entry(void* arg);
int32_t time_settings_entry(void* arg);
int32_t firmware_settings_entry(void* arg);
int32_t system_settings_entry(void* arg);
int32_t about_entry(void* arg);
// Goes in the settings table, not the debug one, although its name mentions debug.
int32_t debug_app_list_entry(void* arg);
int32_t mivo_app(void* args);
// These functions are used in TAVRIK_DEBUG_APPS alone. Taking one out of the build means removing
// its row too, because the row takes its address and the link would fail without it.
int32_t power_test_app(void* context);
int32_t https_test_app(void* context);
int32_t storage_benchmark(void* context);
int32_t animation_player_app(void* context);
int32_t lottie_player_app(void* context);
int32_t sound_app(void* context);
int32_t input_test_app(void* context);
int32_t gui_test_app(void* context);
int32_t light_sensor_test_app(void* context);
int32_t front_display_test_app(void* context);
int32_t back_display_test(void* context);
int32_t ble_per_test_app(void* context);
int32_t wifi_per_test_app(void* context);
int32_t wifi_adaptive_test_app(void* context);
int32_t dummy_app(void* context);
// Start hooks take no argument and return nothing, so a hook cannot report a failure to its caller
// and has to deal with it or record it itself.
void cli_on_system_start(void);
void cli_socket_on_system_start(void);
void sl_info_on_system_start(void);
void font_registry_startup(void);
void network_on_system_start(void);
void update_ui_startup(void);
// Command handlers return nothing either, so the outcome of a command has to reach the user by
// another way than a return value. All of them share this signature, which lets one table hold
// them.
void input_cli_command(PipeSide* pipe, TizoString* args, void* context);
void storage_command(PipeSide* pipe, TizoString* args, void* context);
void fetch_command(PipeSide* pipe, TizoString* args, void* context);
void cli_command_tls_crypto_test(PipeSide* pipe, TizoString* args, void* context);
void loader_cli_command(PipeSide* pipe, TizoString* args, void* context);
void netstat_cli_command_entry(PipeSide* pipe, TizoString* args, void* context);
void matter_cli_command(PipeSide* pipe, TizoString* args, void* context);
void power_cli_command(PipeSide* pipe, TizoString* args, void* context);
void cli_command_log(PipeSide* pipe, TizoString* args, void* context);
void cli_command_free(PipeSide* pipe, TizoString* args, void* context);
void cli_command_echo(PipeSide* pipe, TizoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, TizoString* args, void* context);
void cli_command_uptime(PipeSide* pipe, TizoString* args, void* context);
void cli_command_top(PipeSide* pipe, TizoString* args, void* context);
void tar_command(PipeSide* pipe, TizoString* args, void* context);
void update_cli_command(PipeSide* pipe, TizoString* args, void* context);
void crypto_backup_client_command(PipeSide* pipe, TizoString* args, void* context);

/* In start order. Each service runs until it first blocks before the next is started; one that
 * needs another's record waits for it, so the order only decides who goes first. */
const TavrikInternalApplication TAVRIK_SERVICES[] = {
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048, 0},
    {storage_srv, "StorageSrv", "storage", 8192, 0},
    {usb_srv, "USBSrv", "usb_srv", 4096, 0},
    {intercom_srv, "IntercomSrv", "intercom", 2048, 0},
    {power_srv_app, "PowerSrv", "power_srv", 2048, 0},
    {device_name_srv, "DeviceNameSrv", "device_name", 2048, 0},
    {supervisor_start, "Supervisor", "supervisor", 4096, 0},
    {input_srv, "InputSrv", "input", 1024, 0},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, 0},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, 0},
    {light_sensor_srv, "LightSensorSrv", "light_sensor", 1024, 0},
    {brightness_control_srv, "BrightnessControl", "brightness_control", 1024, 0},
    {audio_srv, "AudioSrv", "audio", 2048, 0},
    {wifi_srv, "WifiSrv", "wifi", 4096, 0},
    {loader_srv, "LoaderSrv", "loader", 2048, 0},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024, 0},
    /* The Bluetooth LE service with the HTTP repeater beside it, which it starts and stops as the
     * radio is enabled and disabled: the service itself does not link the repeater. */
    {ble_http_repeater_ble_srv, "BleSrv", "ble", 2048, 0},
    {time_srv, "TimeSrv", "time", 2048, 0},
    {mqtt_srv, "MqttSrv", "mqtt", 8192, 0},
    {web_srv_start, "WebSrv", "web_server", 8192, 0},
    {tls_crypto_srv, "TlsCryptoSrv", "tls_crypto", 3072, 0},
    {state_publisher_srv, "StatePublisherSrv", "state_publisher", 16384, 0},
    {mivo_timer_srv, "MivoTimer", "mivo_timer", 2048, 0},
    {gui_srv, "Gui", "gui", 8192, 0},
    {lottie_srv, "LottieSrv", "lottie", 32768, 0},
    {status_bar_srv, "StatusBarSrv", "status_bar", 2048, 0},
    {desktop_srv, "DesktopSrv", "desktop", 8192, 0},
    {matter_srv, "MatterSrv", "matter", 4096, 0},
    {mqtt_streaming_srv, "MqttStreamingSrv", "mqtt_streaming", 1536, 0},
    {mqtt_http_proxy_srv, "MqttHttpProxySrv", "mqtt_http_proxy", 4096, 0},
    {updater_srv, "UpdaterSvc", "updater", 4096, 0},
};
// Taken from the array, so adding or removing a row needs no second edit. It has to stand after
// the table in this file, where the initializer has fixed the array's size; an extern declaration
// with empty brackets would not give it.
const size_t TAVRIK_SERVICES_COUNT = COUNT_OF(TAVRIK_SERVICES);

// Rows are filled by position: function, two strings, a number and the flags. The two strings are
// neighbours of the same type, so swapping them compiles without a message. The first is worded
// for people ("Software Power Off"), the second is a lower-case identifier ("soft_off").
const TavrikInternalApplication TAVRIK_SYSTEM_APPS[] = {
    {apps_menu_app, "AppsMenu", "apps_menu", 2048, TavrikInternalApplicationFlagDefault},
    {message_app, "Message", "message", 2048, TavrikInternalApplicationFlagDefault},
    {power_on_app, "Power On", "power_on", 2048, TavrikInternalApplicationFlagDefault},
    {soft_off_app, "Software Power Off", "soft_off", 2048, TavrikInternalApplicationFlagDefault},
    {settings_app, "Settings menu", "settings_menu", 4096, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_SYSTEM_APPS_COUNT = COUNT_OF(TAVRIK_SYSTEM_APPS);

// The second string is unique across the service table and the four application tables. Keep it so
// when adding a row: "mivo" here and "mivo_timer" among the services are two separate entries.
const TavrikInternalApplication TAVRIK_APPS[] = {
    {mivo_app, "Mivo", "mivo", 4096, TavrikInternalApplicationFlagDefault},
    {clock_entry, "Clock", "clock", 4096, TavrikInternalApplicationFlagDefault},
    {canvas_app, "Canvas", "canvas", 2048, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_APPS_COUNT = COUNT_OF(TAVRIK_APPS);

// A const object at namespace scope is private to its file in C++ unless an earlier declaration
// says extern, and the surrounding extern "C" block does not change that. A new table therefore
// needs an extern declaration in a header included above before other files can link to it.
const TavrikInternalApplication TAVRIK_SETTINGS_APPS[] = {
    {ble_settings_entry, "Ble settings", "ble_settings", 4096, TavrikInternalApplicationFlagDefault},
    {wifi_settings_entry, "Wifi settings", "wifi_settings", 4096, TavrikInternalApplicationFlagDefault},
    {matter_settings_entry, "Matter settings", "matter_settings", 4096, TavrikInternalApplicationFlagDefault},
    {account_settings_entry, "Account settings", "account_settings", 8192, TavrikInternalApplicationFlagDefault},
    {sound_settings_entry, "Sound settings", "sound_settings", 4096, TavrikInternalApplicationFlagDefault},
    {brightness_settings_entry, "Brightness settings", "brightness_settings", 4096, TavrikInternalApplicationFlagDefault},
    {time_settings_entry, "Time settings", "time_settings", 4096, TavrikInternalApplicationFlagDefault},
    {firmware_settings_entry, "Firmware Settings", "firmware_settings", 4096, TavrikInternalApplicationFlagDefault},
    {system_settings_entry, "System Settings", "system_settings", 4096, TavrikInternalApplicationFlagDefault},
    {about_entry, "About", "about", 4096, TavrikInternalApplicationFlagDefault},
    {debug_app_list_entry, "Debug app list", "debug_app_list", 4096, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_SETTINGS_APPS_COUNT = COUNT_OF(TAVRIK_SETTINGS_APPS);

// The two strings of a row need not resemble each other: the first row shows "Power" but is
// identified as "power_test", which keeps it apart from "power_srv" and "power_on" in the other
// tables.
const TavrikInternalApplication TAVRIK_DEBUG_APPS[] = {
    {power_test_app, "Power", "power_test", 2048, TavrikInternalApplicationFlagDefault},
    {animation_player_app, "AnimationPlayer", "animation_player", 2048, TavrikInternalApplicationFlagDefault},
    {lottie_player_app, "Lottie Player", "lottie_player", 4096, TavrikInternalApplicationFlagDefault},
    {https_test_app, "HTTPS Test", "https_test", 8192, TavrikInternalApplicationFlagDefault},
    {sound_app, "Sound", "sound", 2048, TavrikInternalApplicationFlagDefault},
    {input_test_app, "Input Test", "input_test", 2048, TavrikInternalApplicationFlagDefault},
    {gui_test_app, "Gui Test", "gui_test", 4096, TavrikInternalApplicationFlagDefault},
    {light_sensor_test_app, "LightSensorTest", "light_sensor_test", 2048, TavrikInternalApplicationFlagDefault},
    {front_display_test_app, "FrontDisplayTest", "front_display_test", 2048, TavrikInternalApplicationFlagDefault},
    {back_display_test, "BackDisplayTest", "back_display_test", 4096, TavrikInternalApplicationFlagDefault},
    {storage_benchmark, "StorageBenchmark", "storage_benchmark", 4096, TavrikInternalApplicationFlagDefault},
    {ble_per_test_app, "Ble PER Test", "ble_per_test", 2048, TavrikInternalApplicationFlagDefault},
    {wifi_per_test_app, "WiFi PER Test", "wifi_per_test", 2048, TavrikInternalApplicationFlagDefault},
    {wifi_adaptive_test_app, "WiFi Adaptive Test", "wifi_adaptive_test", 2048, TavrikInternalApplicationFlagDefault},
    {dummy_app, "Dummy", "dummy", 2048, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_DEBUG_APPS_COUNT = COUNT_OF(TAVRIK_DEBUG_APPS);

// A row holds only the function and a number; there is no name or flag. The order here is not that
// of the declarations: cli_socket_on_system_start is declared second but stands fourth, behind
// network_on_system_start. Move the row, not the declaration, to change its place.
const TavrikInternalOnStartHook TAVRIK_ON_SYSTEM_START[] = {
    {cli_on_system_start, 512},
    {sl_info_on_system_start, 1024},
    {network_on_system_start, 512},
    {cli_socket_on_system_start, 1024},
    {font_registry_startup, 1024},
    {update_ui_startup, 1024},
};
// Six rows at present. Code that walks the table should use this count, because no empty row marks
// the end; the same holds for the other tables here.
const size_t TAVRIK_ON_SYSTEM_START_COUNT = COUNT_OF(TAVRIK_ON_SYSTEM_START);

/* In registration order. */
const TavrikInternalCommandApplication TAVRIK_CLI_COMMANDS[] = {
    /* Every run drives the one channel and its one user-data area: two at once would mix their
     * frames, so a second session is refused while one runs. */
    {crypto_backup_client_command, "crypto_backup", 4096, CliCommandFlagExclusive},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
    {input_cli_command, "input", 2048, CliCommandFlagDefault},
    {power_cli_command, "power", 2048, CliCommandFlagDefault},
    {storage_command, "storage", 2048, CliCommandFlagDefault},
    {netstat_cli_command_entry, "netstat", 2048, CliCommandFlagDefault},
    {fetch_command, "fetch", 2048, CliCommandFlagDefault},
    {matter_cli_command, "matter", 2048, CliCommandFlagDefault},
    {cli_command_tls_crypto_test, "tls_crypto_test", 2048, CliCommandFlagDefault},
    {update_cli_command, "update", 2048, CliCommandFlagDefault},
    {loader_cli_command, "loader", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {tar_command, "tar", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
};
// Command names form a set of their own: "storage", "input", "loader" and "matter" are each both a
// command here and a service above. Within this table each name occurs once, and a new command
// must keep to that to be told apart.
const size_t TAVRIK_CLI_COMMANDS_COUNT = COUNT_OF(TAVRIK_CLI_COMMANDS);

// Both the text and the pointer are const, so the choice is fixed at build time. Being a pointer
// to characters, it has to be compared by content, as with strcmp: an equal name in another table
// may lie at a different address.
const char* const TAVRIK_AUTORUN_APP_NAME = "";

} // extern "C"
