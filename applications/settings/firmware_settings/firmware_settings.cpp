/* The firmware settings' entry (describe or run). */
#include "firmware_settings_i.h"

#include <app_desc.h>
#include <core/memmgr.h>

#include <initializer_list>

namespace {

const SettingsFrameConfig kConfig = {
    "firmware_settings", 8, firmware_settings_internal_scenes, FirmwareSceneCount, "FIRMWARE", nullptr, false,
    false, nullptr,
};

// Returns a value copied out of the state cell, so the caller may close the updater record
// afterwards.
UpdaterCheckResult last_check_result(Updater* updater) {
    UpdaterCheckState state = {};
    tizo_state_get(updater_get_check_state(updater), &state);
    return state.result;
}

/* The row: "New" while the last check found an update. The check state never waits. */
void firmware_settings_setup_descriptor(SettingsAppDescriptor* descriptor) {
    settings_app_descriptor_set(descriptor, "Firmware", "/ext/apps_assets/firmware/images/microchip_front_8x8.image",
        "/ext/apps_assets/firmware/images/microchip_back_11x11.image");
    Updater* updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    // For other results menu_extra is left as the caller supplied it.
    if(last_check_result(updater) == UpdaterCheckResultAvailable) tizo_string_set_str(descriptor->menu_extra, "New");
    tizo_record_close(RECORD_UPDATER);
}

} // namespace

extern "C" int32_t firmware_settings_entry(void* arg) {
    if(arg) {
        firmware_settings_setup_descriptor(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    FirmwareSettings* app = static_cast<FirmwareSettings*>(tizo_malloc(sizeof(FirmwareSettings)));
    *app = FirmwareSettings{};
    // These strings and the two records below are ready before the first scene is requested, since
    // the scenes share them through app.
    app->update_info.version = tizo_string_alloc();
    app->update_info.url = tizo_string_alloc();
    app->update_info.sha256 = tizo_string_alloc();
    FirmwareSettingsCheckResultScenePreset& preset = app->check_result_preset;
    preset.front_text = tizo_string_alloc();
    preset.back_primary_text = tizo_string_alloc();
    preset.back_detail_text = tizo_string_alloc();
    settings_frame_alloc(&app->frame, &kConfig, app);
    app->updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    app->power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    // A known update opens the dialog straight away; any other result, including a failed check,
    // starts at the main scene.
    scene_manager_next_scene(app->frame.scene_manager,
        last_check_result(app->updater) == UpdaterCheckResultAvailable ? FirmwareSceneDialog : FirmwareSceneMain);
    settings_frame_run(&app->frame);
    // Teardown runs in reverse: the frame goes while the records and strings its scenes use still
    // exist, then the records are closed.
    settings_frame_free(&app->frame);
    tizo_record_close(RECORD_POWER);
    tizo_record_close(RECORD_UPDATER);
    // Lists the six strings allocated above; one added there must be added here too. preset refers
    // into app, so this has to come before app is freed.
    for(TizoString* s : {app->update_info.version, app->update_info.url, app->update_info.sha256, preset.front_text,
            preset.back_primary_text, preset.back_detail_text}) {
        tizo_string_free(s);
    }
    tizo_free(app);
    return 0;
}
