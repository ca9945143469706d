/* The debug application list: one scene, a submenu per display over the debug table. The front
 * items store the chosen row and queue an event; the application thread asks the desktop. */
#include "debug_app_list.h"

#include <applications.h>
#include <app_desc.h>
#include <core/memmgr.h>
#include <settings_frame.h>
#include <submenu.h>
#include <tizo_hal_nvm.h>

#include <atomic>

#define TAG "DebugAppList"

namespace {

constexpr uint32_t kEventRowChosen = 1;

typedef struct {
    SettingsFrame frame; /* first: the scene's context is the instance */
} DebugAppList;

typedef struct {
    Submenu* submenus[2]; /* front, back */
    std::atomic<uint32_t> menu_idx; /* the chosen row; written on the GUI thread */
} SettingsSceneDebugApps;

DebugAppList* app_of(void* context) {
    return static_cast<DebugAppList*>(context);
}

// Scene 0 is the only entry of kScenes, so this is the block whose size kMain declares.
SettingsSceneDebugApps* data_of(DebugAppList* app) {
    return static_cast<SettingsSceneDebugApps*>(scene_manager_get_scene_data(app->frame.scene_manager, 0));
}

void on_item(uint32_t index, void* context) {
    /* GUI thread under gui_lock. */
    DebugAppList* app = app_of(context);
    // The row is stored before the event is sent, so the application thread finds it there when it
    // handles the event. There is one slot: a second choice made before that overwrites the first.
    data_of(app)->menu_idx.store(index);
    settings_frame_send_event(&app->frame, kEventRowChosen);
}

void main_enter(void* context) {
    DebugAppList* app = app_of(context);
    SettingsSceneDebugApps* data = data_of(app);
    // Same order as submenus, so index 0 is the front display in both arrays.
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    settings_frame_set_nav_bar_visible(&app->frame, true);
    for(int i = 0; i < 2; i++) {
        data->submenus[i] = submenu_alloc(windows[i]);
        // Each item's index is its table row, which is how main_event gets from the stored number
        // back to the application.
        for(size_t row = 0; row < TAVRIK_DEBUG_APPS_COUNT; row++) {
            /* Only the front copy reports, so one choice is one event. */
            submenu_add_item(data->submenus[i], TAVRIK_DEBUG_APPS[row].name, static_cast<uint32_t>(row),
                i == 0 ? on_item : nullptr, i == 0 ? app : nullptr);
        }
    }
    gui_unlock(app->frame.gui);
}

bool main_event(const SceneManagerEvent* event, void* context) {
    DebugAppList* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != kEventRowChosen) return false;
    uint32_t row = data_of(app)->menu_idx.load();
    // Guards the table access below. With five rows, 0 to 4 pass; a 5 is logged and the event
    // still counts as handled.
    if(row >= TAVRIK_DEBUG_APPS_COUNT) {
        TIZO_LOG_E(TAG, "No debug application in row %lu", static_cast<unsigned long>(row));
        return true;
    }
    // The application is asked for by its table name, with no arguments.
    settings_frame_replace_app(&app->frame, TAVRIK_DEBUG_APPS[row].name, nullptr);
    return true;
}

void main_exit(void* context) {
    DebugAppList* app = app_of(context);
    SettingsSceneDebugApps* data = data_of(app);
    gui_lock(app->frame.gui);
    // Taken by reference, so the null goes into the scene's own array and no freed submenu stays
    // reachable there.
    for(Submenu*& submenu : data->submenus) {
        submenu_free(submenu);
        submenu = nullptr;
    }
    gui_unlock(app->frame.gui);
}

// The size must be that of the struct data_of casts to.
const Scene kMain = {main_enter, main_exit, main_event, sizeof(SettingsSceneDebugApps)};
const SceneArray kScenes[1] = {&kMain};

const SettingsFrameConfig kConfig = {
    "debug_app_list", 8, kScenes, 1, "DEBUG APPS", nullptr, true, false, nullptr,
};

} // namespace

extern "C" int32_t debug_app_list_entry(void* arg) {
    if(arg) {
        SettingsAppDescriptor* descriptor = static_cast<SettingsAppDescriptor*>(arg);
        settings_app_descriptor_set(descriptor, "Debug apps", "/ext/apps_assets/debug_app_list/images/debug_front_8x8.image",
            "/ext/apps_assets/debug_app_list/images/debug_back_11x11.image");
        // The flag is read at each description, so a change shows the next time the row is
        // described.
        descriptor->display_in_menu = tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug);
        return 0;
    }
    DebugAppList* app = static_cast<DebugAppList*>(tizo_malloc(sizeof(DebugAppList)));
    settings_frame_alloc(&app->frame, &kConfig, app);
    // The first scene is requested before the loop runs; settings_frame_run then holds the thread
    // until the application ends.
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    // The frame lives inside app, so it is torn down before that memory is freed.
    settings_frame_free(&app->frame);
    tizo_free(app);
    return 0;
}
