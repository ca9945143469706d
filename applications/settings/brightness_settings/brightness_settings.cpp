/* The brightness settings: one scene with a list per display, the mode and the manual level
 * (shown in manual mode only). The front list's changes (GUI thread) store the value and queue
 * an event; the application thread talks to the brightness service. */
#include "brightness_settings.h"

#include <app_desc.h>
#include <core/memmgr.h>
#include <settings_frame.h>
#include <status_lights.h>
#include <var_item_list.h>

#include <atomic>

#include "brightness_model.h"

namespace {

constexpr uint32_t kEventModeChanged = 1;
constexpr uint32_t kEventLevelChanged = 2;

typedef struct {
    SettingsFrame frame; /* first: the scene's context is the instance */
    StatusLights* status_lights;
    BrightnessModel* model;
} BrightnessSettings;

typedef struct {
    VarItemList* list;
    VarItem* items[1]; /* the level */
} VarItemListContainer;

typedef struct {
    VarItemListContainer front_container;
    VarItemListContainer back_container;
    std::atomic<uint8_t> mode; /* BrightnessMode; written on the GUI thread */
    std::atomic<uint8_t> brightness; /* the level shown; written on the GUI thread */
} SettingsSceneBrightness;

const char* const kModeNames[BrightnessModesCount] = {"Manual", "Auto"};

BrightnessSettings* app_of(void* context) {
    return static_cast<BrightnessSettings*>(context);
}

SettingsSceneBrightness* data_of(BrightnessSettings* app) {
    return static_cast<SettingsSceneBrightness*>(scene_manager_get_scene_data(app->frame.scene_manager, 0));
}

/* Under gui_lock: a row of the list library is an object of its own, and a hidden one is
 * skipped by the focus. */
void show_level(SettingsSceneBrightness* data, bool shown) {
    for(VarItemListContainer* container : {&data->front_container, &data->back_container}) {
        lv_obj_t* row = reinterpret_cast<lv_obj_t*>(container->items[0]);
        if(shown) {
            lv_obj_remove_flag(row, LV_OBJ_FLAG_HIDDEN);
        } else {
            lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
        }
    }
}

void on_mode(VarItem* item, void* context) {
    /* GUI thread under gui_lock. */
    BrightnessSettings* app = app_of(context);
    SettingsSceneBrightness* data = data_of(app);
    data->mode.store(static_cast<uint8_t>(var_item_get_value(item)));
    show_level(data, data->mode.load() == BrightnessModeManual);
    settings_frame_send_event(&app->frame, kEventModeChanged);
}

void on_level(VarItem* item, void* context) {
    /* GUI thread under gui_lock. */
    BrightnessSettings* app = app_of(context);
    data_of(app)->brightness.store(static_cast<uint8_t>(var_item_get_value(item)));
    settings_frame_send_event(&app->frame, kEventLevelChanged);
}

void build(VarItemListContainer* container, Widget* parent, uint8_t mode, uint8_t brightness, BrightnessSettings* app) {
    container->list = var_item_list_alloc(parent);
    VarItem* selector = var_item_list_add_selector(container->list, "Mode", nullptr, kModeNames, BrightnessModesCount,
        app ? on_mode : nullptr, app);
    var_item_set_value(selector, mode);
    container->items[0] =
        var_item_list_add_spinbox(container->list, "Level", "%", 0, 100, 5, app ? on_level : nullptr, app);
    var_item_set_value(container->items[0], brightness);
}

void brightness_scene_main_on_enter(void* context) {
    BrightnessSettings* app = app_of(context);
    SettingsSceneBrightness* data = data_of(app);
    const BrightnessMode mode = brightness_model_get_mode(app->model);
    data->mode.store(mode);
    /* The service keeps the manual level in automatic mode too: that is the level shown, and the
     * one going back to Manual applies, so opening in Auto never replaces it. */
    data->brightness.store(brightness_model_get(app->model));
    gui_lock(app->frame.gui);
    /* Only the front list reports, so one change is one event. */
    build(&data->front_container, app->frame.front_scene_window, mode, data->brightness.load(), app);
    build(&data->back_container, app->frame.back_scene_window, mode, data->brightness.load(), nullptr);
    show_level(data, mode == BrightnessModeManual);
    gui_unlock(app->frame.gui);
    status_lights_run_preset(app->status_lights, StatusLightsPresetStaticColor, color_hex_to_rgb(0xFFFFFF));
}

bool brightness_scene_main_on_event(const SceneManagerEvent* event, void* context) {
    BrightnessSettings* app = app_of(context);
    SettingsSceneBrightness* data = data_of(app);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == kEventModeChanged) {
        if(data->mode.load() == BrightnessModeAuto) {
            brightness_model_set_auto_mode(app->model);
        } else {
            brightness_model_set(app->model, data->brightness.load());
        }
        return true;
    }
    if(event->event == kEventLevelChanged) {
        brightness_model_set(app->model, data->brightness.load());
        return true;
    }
    return false;
}

void brightness_scene_main_on_exit(void* context) {
    BrightnessSettings* app = app_of(context);
    SettingsSceneBrightness* data = data_of(app);
    gui_lock(app->frame.gui);
    var_item_list_free(data->front_container.list);
    var_item_list_free(data->back_container.list);
    gui_unlock(app->frame.gui);
    data->front_container = {};
    data->back_container = {};
    status_lights_run_preset(app->status_lights, StatusLightsPresetOff, color_hex_to_rgb(0));
}

const Scene brightness_scene_main = {brightness_scene_main_on_enter, brightness_scene_main_on_exit, brightness_scene_main_on_event, sizeof(SettingsSceneBrightness)};
const SceneArray brightness_settings_scenes[1] = {&brightness_scene_main};

const SettingsFrameConfig kConfig = {
    "brightness_settings", 8, brightness_settings_scenes, 1, "BRIGHTNESS", nullptr, true, false, nullptr,
};

} // namespace

extern "C" int32_t brightness_settings_entry(void* arg) {
    if(arg) {
        /* The service's state cell: read without waiting. */
        SettingsAppDescriptor* descriptor = static_cast<SettingsAppDescriptor*>(arg);
        settings_app_descriptor_set(descriptor, "Brightness",
            "/ext/apps_assets/brightness_settings/images/sun_front_8x8.image",
            "/ext/apps_assets/brightness_settings/images/sun_back_11x11.image");
        BrightnessModel* model = brightness_model_alloc();
        brightness_model_format(model, descriptor->menu_extra);
        brightness_model_free(model);
        return 0;
    }
    BrightnessSettings* app = static_cast<BrightnessSettings*>(tizo_malloc(sizeof(BrightnessSettings)));
    settings_frame_alloc(&app->frame, &kConfig, app);
    app->status_lights = static_cast<StatusLights*>(tizo_record_open("status_lights"));
    app->model = brightness_model_alloc();
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_frame_run(&app->frame);
    settings_frame_free(&app->frame);
    brightness_model_free(app->model);
    tizo_record_close("status_lights");
    tizo_free(app);
    return 0;
}
