/* The device's own commands: device_info, sysctl, display, status_lights, light_sensor, audio,
 * date and timezone. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <audio.h>
#include <brightness_control.h>
#include <datetime.h>
#include <gui.h>
#include <image.h>
#include <saver.h>
#include <sl_info.h>
#include <status_lights.h>
#include <storage.h>
#include <time_service.h>
#include <tizo_hal_i2c.h>
#include <tizo_hal_info.h>
#include <tizo_hal_light_sensor.h>
#include <tizo_hal_nvm.h>
#include <tizo_hal_rtc.h>

#include "cli_commands.h"
#include "cli_commands_i.h"

namespace {

// The matching signature lets this be handed straight to tizo_hal_info_get as its callback. A key
// shorter than 30 characters is padded on the right so that the colons line up; a longer one is
// printed whole and pushes its colon out.
void print_property(const char* key, const char* value, bool last, void* context) {
    UNUSED(last);
    UNUSED(context);
    printf("%-30s: %s\r\n", key, value);
}

// Forwards to print_property, so the co-processor's values fall into the same columns as the
// device's own.
void print_sl_property(const char* key, const char* value, bool is_last, void* context) {
    print_property(key, value, is_last, context);
}

void print_sysctl_help(void) {
    printf("Usage:\r\n");
    printf("sysctl <cmd>\r\n");
    printf("Cmd list:\r\n");
    printf("\tdebug - enables or disables debug mode\r\n");
    if(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug)) {
        printf("\tstorage_bkp_unlock - locks or unlocks backup storage\r\n");
    }
}

/* "0" or "1" as the whole word. */
bool read_switch(TizoString* args, bool* on) {
    TizoString* word = tizo_string_alloc();
    const bool read = args_read_string_and_trim(args, word);
    const char* text = tizo_string_get_cstr(word);
    const bool valid = read && (strcmp(text, "0") == 0 || strcmp(text, "1") == 0);
    if(valid) *on = text[0] == '1';
    tizo_string_free(word);
    return valid;
}

constexpr uint32_t kMeasurePollMs = 20;

void print_display_usage(void) {
    printf("Incorect arguments\r\nUsage: display <action> <action_args>\r\n");
    printf("Actions:\r\n");
    printf("\tshow <front|back> <path_file> - show image from path_file\r\n");
    printf("\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n");
}

// Shows the image on the GUI's system layer until the session ends or Ctrl+C comes. The path must
// stay valid until this returns, as it is also used in the error messages.
void display_show(PipeSide* pipe, GuiDisplayId display, const char* path) {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    const bool exists = storage_file_exists(storage, path);
    // Closed before the wait below, so the storage record is not held for as long as the picture
    // stays up.
    tizo_record_close(RECORD_STORAGE);
    if(!exists) {
        printf("Error! File not found '%s'\r\n", path);
        return;
    }
    Gui* gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    // The widget tree is changed only under the GUI lock, here and when the image is freed. The
    // lock is given up in between, or the wait below would hold it for as long as the person looks
    // at the picture.
    gui_lock(gui);
    Image* image = image_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display));
    const bool shown = image_set_source(image, path);
    gui_unlock(gui);
    if(!shown) {
        printf("Error! Unable to set '%s' as image source\r\n", path);
    } else {
        // Sends out what was printed so far, as the loop may then run for a long time with nothing
        // more to print.
        fflush(stdout);
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) tizo_delay_ms(50);
    }
    // Reached whether or not the source could be set, since the image was allocated in both cases.
    gui_lock(gui);
    image_free(image);
    gui_unlock(gui);
    tizo_record_close(RECORD_GUI);
}

/* A whole word of decimal digits within max. */
bool read_number(TizoString* args, uint32_t max, uint32_t* value) {
    TizoString* word = tizo_string_alloc();
    // Ten characters are enough for 4294967295, the largest uint32_t. They also keep the parsed
    // number at 9999999999 or less, which fits unsigned long long, so the comparison with max sees
    // the true value before it is narrowed.
    bool valid = args_read_string_and_trim(args, word) && tizo_string_size(word) <= 10;
    const char* text = tizo_string_get_cstr(word);
    for(size_t i = 0; valid && text[i]; i++) valid = text[i] >= '0' && text[i] <= '9';
    if(valid) {
        const unsigned long long parsed = strtoull(text, nullptr, 10);
        valid = parsed <= max;
        if(valid) *value = (uint32_t)parsed;
    }
    tizo_string_free(word);
    return valid;
}

} // namespace

extern "C" {

void cli_command_device_info(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    UNUSED(context);
    print_property("name", "MIVO Bar", false, nullptr);
    tizo_hal_info_get(print_property, '_', nullptr);
    bool sl_ok = false;
    /* Asked as the device starts, the co-processor's information may be on its way: waited for a
     * moment, then said to be not in yet rather than an error. */
    SlInfoReadiness readiness = SlInfoReadinessComing;
    if(SlInfo* sl_info = static_cast<SlInfo*>(tizo_record_try_open(RECORD_SL_INFO))) {
        readiness = sl_info_wait_ready(sl_info, CLI_COMMANDS_STARTING_WAIT_MS);
        // The values are asked for whatever the wait returned, and a successful answer decides the
        // status alone: readiness only chooses between the starting text and "error" once this has
        // failed.
        sl_ok = sl_info_get_values(sl_info, print_sl_property, nullptr) == SlInfoStatusOk;
        tizo_record_close(RECORD_SL_INFO);
    }
    const char* status = sl_ok ? "ok" : readiness == SlInfoReadinessComing ? CLI_COMMANDS_SL_INFO_STARTING : "error";
    print_property("sl_intercom_status", status, true, nullptr);
}

void cli_command_sysctl(PipeSide* pipe, TizoString* args, void* context) {
    CliRegistry* registry = static_cast<CliRegistry*>(context);
    TizoString* cmd = tizo_string_alloc();
    args_read_string_and_trim(args, cmd);
    const char* name = tizo_string_get_cstr(cmd);
    bool on = false;
    // Kept because read_switch takes the word off args, and the usage message has to show what was
    // typed: "debug 2" is answered with "illegal option -- 2".
    TizoString* given = tizo_string_alloc_set(args);
    if(strcmp(name, "debug") == 0) {
        if(!read_switch(args, &on)) {
            cli_print_usage("sysctl debug", "<1|0>", tizo_string_get_cstr(given));
        } else if(on && !cli_session_is_local(pipe)) {
            printf(CLI_COMMANDS_LOCAL_ONLY_LINE);
        } else {
            if(on) {
                tizo_hal_nvm_set_flag(TizoHalNvmFlagDebug);
            } else {
                tizo_hal_nvm_reset_flag(TizoHalNvmFlagDebug);
            }
            printf(on ? "Debug enabled.\r\n" : "Debug disabled.\r\n");
            // Comes after the flag was changed, because it is the flag that decides whether the
            // debug-only commands are registered or deleted. Without a registry only the flag
            // changes.
            if(registry) cli_commands_apply_debug(registry);
        }
    } else if(strcmp(name, "storage_bkp_unlock") == 0 && tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug)) {
        if(!read_switch(args, &on)) {
            // Unlike "debug", both values need a local session, locking included.
            cli_print_usage("sysctl storage_bkp_unlock", "<1|0>", tizo_string_get_cstr(given));
        } else if(!cli_session_is_local(pipe)) {
            printf(CLI_COMMANDS_LOCAL_ONLY_LINE);
        } else {
            Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
            // The sense is turned round: "storage_bkp_unlock 1" makes read-only false.
            storage_backup_set_readonly(storage, !on);
            tizo_record_close(RECORD_STORAGE);
            printf(on ? "Backup storage unlocked.\r\n" : "Backup storage locked.\r\n");
        }
    } else {
        print_sysctl_help();
    }
    tizo_string_free(given);
    tizo_string_free(cmd);
}

void cli_command_display(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    TizoString* action = tizo_string_alloc();
    TizoString* word = tizo_string_alloc();
    args_read_string_and_trim(args, action);
    if(tizo_string_cmp_str(action, "show") == 0 && args_read_string_and_trim(args, word) &&
       (tizo_string_cmp_str(word, "front") == 0 || tizo_string_cmp_str(word, "back") == 0)) {
        // Worked out before the next read, which puts the path into the same word and overwrites
        // "front" or "back".
        const GuiDisplayId display = tizo_string_cmp_str(word, "front") == 0 ? GuiDisplayIdFront : GuiDisplayIdBack;
        if(args_read_probably_quoted_string_and_trim(args, word)) {
            display_show(pipe, display, tizo_string_get_cstr(word));
        } else {
            print_display_usage();
        }
    } else if(tizo_string_cmp_str(action, "brightness") == 0 && tizo_string_size(args)) {
        BrightnessControl* control = static_cast<BrightnessControl*>(tizo_record_open(RECORD_BRIGHTNESS_CONTROL));
        uint32_t value = 0;
        // Starts true so that a value that cannot be parsed prints its own error only, and not the
        // line about saving as well.
        bool saved = true;
        // Compares all that is left of the arguments, so "auto" followed by another word is not
        // accepted here and fails as a number below.
        if(tizo_string_cmp_str(args, "auto") == 0) {
            saved = brightness_control_set_auto_brightness_saved(control, SAVER_WAIT_MS);
        } else if(TizoString* text = tizo_string_alloc_set(args); read_number(args, 100, &value)) {
            tizo_string_free(text);
            saved = brightness_control_set_manual_brightness_saved(control, (int)value, SAVER_WAIT_MS);
        } else {
            printf("Error! Unable to parse '%s' as brightness value \r\n", tizo_string_get_cstr(text));
            tizo_string_free(text);
        }
        if(!saved) printf("Error! Brightness set but not saved, trying again until storage takes it\r\n");
        tizo_record_close(RECORD_BRIGHTNESS_CONTROL);
    } else {
        print_display_usage();
    }
    tizo_string_free(word);
    tizo_string_free(action);
}

void cli_command_status_lights(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    uint32_t rgb[3];
    bool valid = true;
    // After the first failure the && keeps read_number from being called again. Channels not read
    // stay unset, which does no harm because the usage branch returns before they are used.
    for(uint32_t& channel : rgb) valid = valid && read_number(args, 255, &channel);
    // Text left after three numbers is an error too: "1 2 3 4" leaves "4" and prints the usage.
    if(!valid || tizo_string_size(args)) {
        printf("Usage:\r\n");
        printf("status_lights <0-255> <0-255> <0-255>\r\n");
        return;
    }
    // The words go in from last to first: "10 20 30" makes {30, 20, 10, 255}. The casts lose
    // nothing, as read_number has held each value to 255.
    Color color = {(uint8_t)rgb[2], (uint8_t)rgb[1], (uint8_t)rgb[0], 255};
    StatusLights* lights = static_cast<StatusLights*>(tizo_record_open(RECORD_STATUS_LIGHTS));
    status_lights_run_preset(lights, StatusLightsPresetStaticColor, color);
    tizo_record_close(RECORD_STATUS_LIGHTS);
}

void cli_command_light_sensor(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    UNUSED(context);
    uint16_t data0 = 0;
    uint16_t data1 = 0;
    float lux = 0;
    /* Until the light sensor service has set the chip up and it has measured once, its counts are
     * zeroes that would read as darkness. */
    bool measured = false;
    bool reached = tizo_hal_light_sensor_is_measured(&tizo_hal_i2c_handle_1, &measured);
    // Polls every 20 ms for at most 500 ms, which is 25 passes, and ends early once a measurement
    // is there or the bus fails.
    for(uint32_t waited = 0; reached && !measured && waited < CLI_COMMANDS_STARTING_WAIT_MS; waited += kMeasurePollMs) {
        tizo_delay_ms(kMeasurePollMs);
        reached = tizo_hal_light_sensor_is_measured(&tizo_hal_i2c_handle_1, &measured);
    }
    if(reached && !measured) {
        printf("Error: the light sensor has not measured yet: starting, try again.\r\n");
        return;
    }
    // If the sensor was not reached above, the || skips the reads and goes straight to the error.
    // A failure of any one read prints no values at all.
    if(!reached ||
       !tizo_hal_light_sensor_read_raw(&tizo_hal_i2c_handle_1, TizoHalLightSensorLightWavelength600nm, &data0) ||
       !tizo_hal_light_sensor_read_raw(&tizo_hal_i2c_handle_1, TizoHalLightSensorLightWavelength840nm, &data1) ||
       !tizo_hal_light_sensor_read_lux(&tizo_hal_i2c_handle_1, &lux)) {
        printf("Error: Can't reach sensor via I2C.\r\n");
        return;
    }
    printf("data0: %d\r\n", data0);
    printf("data1: %d\r\n", data1);
    printf("lux  : %.2f\r\n", (double)lux);
}

void cli_command_audio(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    TizoString* word = tizo_string_alloc();
    // With no word nothing is printed. The audio record is not open yet, so the word is all there
    // is to free.
    if(!args_read_string_and_trim(args, word)) {
        tizo_string_free(word);
        return;
    }
    Audio* audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    if(tizo_string_cmp_str(word, "start") == 0) {
        args_read_probably_quoted_string_and_trim(args, word);
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        // An empty path is turned down before storage is asked.
        const bool exists = tizo_string_size(word) && storage_file_exists(storage, tizo_string_get_cstr(word));
        tizo_record_close(RECORD_STORAGE);
        if(!exists) {
            printf("File %s does not exist\r\n", tizo_string_get_cstr(word));
        } else {
            // Paired with audio_disable below, which also runs when the file fails to play.
            audio_enable(audio);
            if(!audio_play_file(audio, tizo_string_get_cstr(word))) {
                printf("Failed to play file %s\r\n", tizo_string_get_cstr(word));
            }
            audio_disable(audio);
        }
    } else if(tizo_string_cmp_str(word, "stop") == 0) {
        audio_stop(audio);
    } else {
        printf("Invalid command %s\r\n", tizo_string_get_cstr(word));
        printf("Usage:\r\n");
        printf("audio start <path>\r\n");
        printf("audio stop\r\n");
    }
    tizo_record_close(RECORD_AUDIO);
    tizo_string_free(word);
}

void cli_command_rtc_date(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    bool changed = false;
    if(tizo_string_size(args)) {
        DateTime parsed = {};
        if(!datetime_parse_timestamp(tizo_string_get_cstr(args), &parsed)) {
            printf("Invalid datetime format, use ISO 8601 timestamp\r\n");
            return;
        }
        // The timestamp is set with zero milliseconds.
        DateTimeMs value = {parsed, 0};
        // Checked before the clock is touched, so a refused date leaves the running time as it
        // was.
        if(!tizo_hal_rtc_holds(&value)) {
            printf("Datetime outside the clock's years 2000-2099 (UTC)\r\n");
            return;
        }
        tizo_hal_rtc_set_datetime(&value);
        changed = true;
    }
    Time* time = static_cast<Time*>(tizo_record_open(RECORD_TIME));
    // What is printed comes from the time service and not from the argument, so after a change the
    // line shows the new time as local time, whatever zone the timestamp was written in.
    LocalTime now = time_get_local_time(time);
    tizo_record_close(RECORD_TIME);
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&now, text, sizeof(text));
    printf("%s%s\r\n", changed ? "New datetime is: " : "", text);
}

void cli_command_rtc_timezone(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    Time* time = static_cast<Time*>(tizo_record_open(RECORD_TIME));
    TimeSettingsV1 settings;
    // The current settings are the base for the change: only the zone is replaced, and the other
    // fields are written back as they were read.
    time_get_settings(time, &settings);
    if(!tizo_string_size(args)) {
        // With no zone name in the settings, the library's default zone is shown.
        printf("%s\r\n", settings.timezone.name ? settings.timezone.name : utz_zone_default.name);
    } else if(utz_get_zone_by_name(tizo_string_get_cstr(args), &settings.timezone)) {
        if(time_set_settings(time, &settings)) {
            printf("Timezone set OK, new timezone: %s\r\n", settings.timezone.name);
        } else {
            printf("Error saving timezone\r\n");
        }
    } else {
        printf("Invalid timezone. Possible values:\r\n");
        // A null name starts the walk, each name leads to the next, and null ends it.
        for(const char* name = utz_next_zone_name(nullptr); name; name = utz_next_zone_name(name)) {
            printf("%s\r\n", name);
        }
    }
    tizo_record_close(RECORD_TIME);
}

} // extern "C"
