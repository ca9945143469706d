/* The setup menu: the timer, the theme and the smart home switch, each leading to its own
 * scene. The item chosen last is selected again on the next visit. */
#include <menu.h>

#include "mivo_scene_i.h"

namespace {

// Builds the same three-item menu on both displays, with the current mode and the smart home
// switch shown as values beside their items. A choice travels from the front menu's callback
// through the event queue to on_event, which uses the item number as an index into its location
// and scene tables. The item numbers therefore serve as menu ids, custom event values and table
// indexes at once, and have to stay contiguous from 0.
enum : uint32_t {
    SetupItemTimer = 0,
    SetupItemTheme = 1,
    SetupItemSmartHome = 2,
    SetupItemCount = 3,
};

struct SetupScene {
    Menu* front_menu;
    Menu* back_menu;
    // Outlives the menus: on_exit clears only the two pointers, so returning from a sub-scene
    // finds the item again. Back sets it to 0.
    uint32_t menu_idx;
};

SetupScene* scene_of(MivoApp* app) {
    return mivo_scene_data<SetupScene>(app, MivoAppSceneIdSetup);
}

/* Gui thread: the menus only queue the item. */
void on_choice(uint32_t index, void* context) {
    mivo_send_custom_event(static_cast<MivoApp*>(context), index);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupScene* scene = scene_of(app);
    MivoTimerPreset preset;
    mivo_get_timer_preset(app, &preset);
    // The stored mode indexes the name table, so a value outside the enum falls back to the
    // Infinite name rather than reading past the end.
    const char* mode = preset.timer_config.mode < MivoTimerModeMax
                           ? mivo_timer_get_mode_names()[preset.timer_config.mode]
                           : mivo_timer_get_mode_names()[MivoTimerModeInfinite];
    const char* smart_home = preset.app_config.is_smart_home_enabled ? "On" : "Off";

    gui_lock(app->gui);
    scene->front_menu = menu_alloc(app->front_window);
    menu_add_item(scene->front_menu, "Timer", "/ext/apps_assets/mivo/animations/timer_icon_8x8.anim", mode,
        SetupItemTimer, on_choice, app);
    menu_add_item(scene->front_menu, "Theme", "/ext/apps_assets/mivo/animations/theme_icon_8x8.anim", nullptr,
        SetupItemTheme, on_choice, app);
    menu_add_item(scene->front_menu, "Smart home", "/ext/apps_assets/mivo/images/smart_home_8x8.image", smart_home,
        SetupItemSmartHome, on_choice, app);
    /* Only the front menu reports: the back one moves with it. */
    scene->back_menu = menu_alloc(app->back_window);
    menu_add_item(scene->back_menu, "Timer", "/ext/apps_assets/mivo/images/hourglass_11x11.image", mode, SetupItemTimer,
        nullptr, nullptr);
    menu_add_item(scene->back_menu, "Theme", "/ext/apps_assets/mivo/images/palette_11x11.image", nullptr,
        SetupItemTheme, nullptr, nullptr);
    menu_add_item(scene->back_menu, "Smart home", "/ext/apps_assets/mivo/images/smart_home_11x11.image", smart_home,
        SetupItemSmartHome, nullptr, nullptr);
    // Keeps the remembered index within the three items before both menus are set to it.
    if(scene->menu_idx >= SetupItemCount) scene->menu_idx = 0;
    menu_set_selected_item_index(scene->front_menu, scene->menu_idx);
    menu_set_selected_item_index(scene->back_menu, scene->menu_idx);
    gui_unlock(app->gui);
    mivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupScene* scene = scene_of(app);
    if(event->type == SceneManagerEventTypeBack) {
        // Leaving by Back forgets the selection, so the next visit from the start menu begins at
        // Timer. Returning false leaves the actual step back to the caller.
        scene->menu_idx = 0;
        mivo_pop_location(app);
        mivo_prepare_transition(app, MivoTransitionTypeDefault);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    // Both tables are in SetupItem order: event 1 pushes "THEME" and opens the theme scene. A new
    // item needs an entry in each.
    static const char* const locations[SetupItemCount] = {"TIMER", "THEME", "SMART HOME"};
    static const MivoAppSceneId scenes[SetupItemCount] = {
        MivoAppSceneIdSetupTimer, MivoAppSceneIdSetupTheme, MivoAppSceneIdSetupSmartHome};
    if(event->event < SetupItemCount) {
        // Stored before the scene changes, since on_enter reads it when this menu is built again.
        scene->menu_idx = event->event;
        mivo_prepare_transition(app, MivoTransitionTypeDefault);
        mivo_push_location(app, locations[event->event]);
        scene_manager_next_scene(app->scene_manager, scenes[event->event]);
    }
    return true;
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupScene* scene = scene_of(app);
    if(!scene->front_menu) return;
    gui_lock(app->gui);
    menu_free(scene->front_menu);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
    scene->front_menu = nullptr;
    scene->back_menu = nullptr;
}

} // namespace

extern "C" const Scene mivo_scene_setup = {on_enter, on_exit, on_event, sizeof(SetupScene)};
