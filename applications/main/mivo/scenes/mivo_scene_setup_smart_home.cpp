/* Whether a work phase switches the smart home: one switch on each display, stored in the
 * profile's preset on leaving. */
#include <var_item_list.h>

#include "mivo_scene_i.h"

namespace {

// Fills a switch on each display from the profile's preset and writes the back switch's value back
// when the scene is left. There is no change callback, so nothing is stored while the user
// toggles; on_exit is the one place that saves. Events go to the handler shared with the timer
// settings.
struct SetupSmartHomeScene {
    VarItemList* front_list;
    VarItemList* back_list;
    VarItem* saved_item; /* the back list's switch */
};

SetupSmartHomeScene* scene_of(MivoApp* app) {
    return mivo_scene_data<SetupSmartHomeScene>(app, MivoAppSceneIdSetupSmartHome);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupSmartHomeScene* scene = scene_of(app);
    MivoTimerPreset preset;
    mivo_get_timer_preset(app, &preset);
    gui_lock(app->gui);
    scene->front_list = var_item_list_alloc(app->front_window);
    VarItem* front = var_item_list_add_switch(scene->front_list, "Trigger smart\nhome", nullptr, nullptr);
    var_item_set_value(front, preset.app_config.is_smart_home_enabled);
    scene->back_list = var_item_list_alloc(app->back_window);
    scene->saved_item = var_item_list_add_switch(scene->back_list, "Trigger smart\nhome", nullptr, nullptr);
    var_item_set_value(scene->saved_item, preset.app_config.is_smart_home_enabled);
    gui_unlock(app->gui);
    mivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    return mivo_scene_setup_list_on_event(static_cast<MivoApp*>(context), event);
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupSmartHomeScene* scene = scene_of(app);
    // A null list means on_enter has not built anything, so there is neither a value to save nor a
    // widget to free.
    if(!scene->front_list) return;
    /* While the service waits for this application it cannot answer. */
    if(!app->show_timer_requested) {
        MivoTimerPreset preset;
        // The preset is read afresh and written back whole, so that only the smart home flag
        // changes and the other settings keep their current values.
        mivo_get_timer_preset(app, &preset);
        gui_lock(app->gui);
        preset.app_config.is_smart_home_enabled = var_item_get_value(scene->saved_item) != 0;
        gui_unlock(app->gui);
        // Keeps the application's own copy of the settings in step with the stored preset.
        app->config = preset.app_config;
        mivo_set_timer_preset(app, &preset);
    }
    gui_lock(app->gui);
    var_item_list_free(scene->front_list);
    var_item_list_free(scene->back_list);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

extern "C" const Scene mivo_scene_setup_smart_home = {on_enter, on_exit, on_event, sizeof(SetupSmartHomeScene)};
