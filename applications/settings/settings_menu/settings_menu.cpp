/* The settings menu's thread: the frame, the argument and the first scenes. */
#include "settings_menu_i.h"

#include <core/memmgr.h>

namespace {

const SettingsFrameConfig kConfig = {
    SETTINGS_MENU_APPID, 8, settings_scenes, SettingsSceneIdCount, nullptr, "SETTINGS", true, false, nullptr,
};

} // namespace

extern "C" int32_t settings_app(void* context) {
    SettingsApp* app = static_cast<SettingsApp*>(tizo_malloc(sizeof(SettingsApp)));
    const char* argument = static_cast<const char*>(context);
    // Null and an empty string both become null, so later tests need only one condition; otherwise
    // the instance owns a copy, which the Main scene frees once the row is selected.
    app->launching_subapp = argument && argument[0] ? tizo_strdup(argument) : nullptr;
    settings_frame_alloc(&app->frame, &kConfig, app);
    scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdStart);
    // Start is entered first even here, so that Back from the list finds the title card beneath
    // it.
    if(app->launching_subapp) scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdMain);
    settings_frame_run(&app->frame);
    settings_frame_free(&app->frame);
    tizo_free(app->launching_subapp);
    tizo_free(app);
    return 0;
}
