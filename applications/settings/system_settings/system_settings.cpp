/* The system settings' entry (describe or run) and the power figures' text. */
#include "system_settings_i.h"

#include <app_desc.h>
#include <core/memmgr.h>

namespace {

// The table and its count go in together, so a scene added to SystemSceneId also needs its entry
// in system_settings_scenes.
const SettingsFrameConfig kConfig = {
    "system_settings", 4, system_settings_scenes, SystemSceneCount, "SYSTEM", nullptr, true, false, nullptr,
};

} // namespace

// The first print replaces the old text and the others append, so the same string can be refilled
// on each refresh.
void system_settings_power_text(TizoString* text, const PowerInfo* info) {
    tizo_check(text && info);
    tizo_string_printf(text, "#888888 Battery level:# %u%%\n", static_cast<unsigned>(info->charge));
    tizo_string_cat_printf(text, "#888888 State:# %s\n", info->is_charging ? "Charging" : "Discharging");
    // Dividing by 1000.0 keeps the fraction: 3850 prints as 3.85V.
    tizo_string_cat_printf(text, "#888888 Battery volt:# %.2fV\n", info->voltage_battery / 1000.0);
    tizo_string_cat_printf(text, "#888888 Battery curr:# %.2fA\n", info->current_battery / 1000.0);
    tizo_string_cat_printf(
        text, "#888888 Battery temp:# %.1fC\n", power_get_temperature_battery_celsius(info->temperature_battery));
    tizo_string_cat_printf(text, "#888888 USB volt:# %.2fV\n", info->voltage_usb / 1000.0);
    tizo_string_cat_printf(text, "#888888 USB current:# %.2fA\n", info->current_usb / 1000.0);
}

extern "C" int32_t system_settings_entry(void* arg) {
    // A menu query only fills in the descriptor: no instance is allocated and no record is opened.
    if(arg) {
        settings_app_descriptor_set(static_cast<SettingsAppDescriptor*>(arg), "System",
            "/ext/apps_assets/system_settings/images/system_settings_front_8x8.image",
            "/ext/apps_assets/system_settings/images/system_settings_back_11x11.image");
        return 0;
    }
    SystemSettings* app = static_cast<SystemSettings*>(tizo_malloc(sizeof(SystemSettings)));
    settings_frame_alloc(&app->frame, &kConfig, app);
    // Opened before the first scene is entered and closed after the frame is freed, because the
    // scenes and their timers use app->power.
    app->power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    scene_manager_next_scene(app->frame.scene_manager, SystemSceneMain);
    settings_frame_run(&app->frame);
    settings_frame_free(&app->frame);
    tizo_record_close(RECORD_POWER);
    tizo_free(app);
    return 0;
}
