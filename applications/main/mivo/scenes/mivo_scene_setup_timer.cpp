/* The timer's settings on both displays: the mode and, by mode, its lengths, cycles and
 * autostart, and the display options. Stored in the profile's preset on leaving. */
#include <tizo_hal_nvm.h>
#include <var_item_list.h>

#include <initializer_list>

#include "mivo_scene_i.h"

namespace {

// Builds the same eight rows on both displays and fills them from the profile's preset, converting
// milliseconds to minutes. A change of mode on the front list resets the lengths and switches the
// visible rows on both lists through on_mode_changed. On leaving, store converts the front list's
// values back and writes the preset. The ids index the items array and the columns of kVisibility,
// so rows, enum and table have to change together.
typedef enum {
    VarItemListIdMode = 0,
    VarItemListIdTime = 1,
    VarItemListIdWork = 2,
    VarItemListIdRest = 3,
    VarItemListIdCycles = 4,
    VarItemListIdAutostart = 5,
    VarItemListIdShowWork = 6,
    VarItemListIdDemoMode = 7,
    VarItemListIdMax = 8,
} VarItemListId;

/* Rows shown by mode (Off, Simple, Interval), in VarItemListId order. */
const bool kVisibility[MivoTimerModeMax][VarItemListIdMax] = {
    {1, 0, 0, 0, 0, 0, 1, 1},
    {1, 1, 0, 0, 0, 0, 1, 1},
    {1, 0, 1, 1, 1, 1, 1, 1},
};

// Values a row takes when the mode changes, or when the preset's mode does not use that row.
constexpr int32_t kDefaultTimeMinutes = 20;
constexpr int32_t kDefaultWorkMinutes = 20;
constexpr int32_t kDefaultRestMinutes = 5;
constexpr int32_t kDefaultCycles = 3;

struct VarItemListContainer {
    VarItemList* list;
    // Indexed by VarItemListId; hidden rows have an entry too, so each id can be read or set
    // whatever the mode.
    VarItem* items[VarItemListIdMax];
};

struct SetupTimerScene {
    VarItemListContainer front;
    VarItemListContainer back;
};

SetupTimerScene* scene_of(MivoApp* app) {
    return mivo_scene_data<SetupTimerScene>(app, MivoAppSceneIdSetupTimer);
}

// mode picks a row of kVisibility without a check, so it must be below MivoTimerModeMax. fill
// clamps it, and the selector is built with MivoTimerModeMax names.
void apply_visibility(VarItemListContainer* container, int32_t mode) {
    bool debug = tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug);
    for(int id = 0; id < VarItemListIdMax; id++) {
        // The demo row needs the debug flag on top of the table's 1. Hiding it does not clear its
        // value, which store still writes back.
        bool visible = kVisibility[mode][id] && (id != VarItemListIdDemoMode || debug);
        /* A row is a library object: hidden rows are skipped by the list's focus too. */
        lv_obj_t* row = reinterpret_cast<lv_obj_t*>(container->items[id]);
        if(visible) {
            lv_obj_remove_flag(row, LV_OBJ_FLAG_HIDDEN);
        } else {
            lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
        }
    }
}

// Leaves the two display options, show work and demo mode, alone, because they do not depend on
// the mode.
void set_defaults(VarItemListContainer* container) {
    var_item_set_value(container->items[VarItemListIdTime], kDefaultTimeMinutes);
    var_item_set_value(container->items[VarItemListIdWork], kDefaultWorkMinutes);
    var_item_set_value(container->items[VarItemListIdRest], kDefaultRestMinutes);
    var_item_set_value(container->items[VarItemListIdCycles], kDefaultCycles);
    var_item_set_value(container->items[VarItemListIdAutostart], 0);
}

/* Gui thread under gui_lock: the front list's mode changed. */
void on_mode_changed(VarItem* item, void* context) {
    SetupTimerScene* scene = scene_of(static_cast<MivoApp*>(context));
    int32_t mode = var_item_get_value(item);
    for(VarItemListContainer* container : {&scene->front, &scene->back}) {
        var_item_set_value(container->items[VarItemListIdMode], mode);
        // Lengths entered under the previous mode are dropped: Work set to 45 in Interval is 20
        // again after switching to Simple and back.
        set_defaults(container);
        apply_visibility(container, mode);
    }
}

void build(VarItemListContainer* container, Widget* parent, VarItemChangeCallback mode_callback, void* context) {
    container->list = var_item_list_alloc(parent);
    VarItemList* list = container->list;
    VarItem** items = container->items;
    // Stored by id while the add calls run in the same order, which is also the order of the rows
    // in the list.
    items[VarItemListIdMode] = var_item_list_add_selector(
        list, "Mode", nullptr, mivo_timer_get_mode_names(), MivoTimerModeMax, mode_callback, context);
    items[VarItemListIdTime] = var_item_list_add_timebox(list, "Time", 5, 1440, 5, nullptr, nullptr);
    items[VarItemListIdWork] = var_item_list_add_timebox(list, "Work", 5, 480, 5, nullptr, nullptr);
    items[VarItemListIdRest] = var_item_list_add_timebox(list, "Rest", 5, 480, 5, nullptr, nullptr);
    items[VarItemListIdCycles] = var_item_list_add_spinbox(list, "Cycles", nullptr, 2, 35, 1, nullptr, nullptr);
    items[VarItemListIdAutostart] = var_item_list_add_switch(list, "Autostart", nullptr, nullptr);
    items[VarItemListIdShowWork] = var_item_list_add_switch(list, "Show work\nphase only", nullptr, nullptr);
    items[VarItemListIdDemoMode] = var_item_list_add_switch(list, "Demo mode", nullptr, nullptr);
}

void fill(VarItemListContainer* container, const MivoTimerPreset* preset) {
    const MivoTimerConfig* config = &preset->timer_config;
    // A mode outside the enum is shown as Infinite, which also keeps the index into kVisibility in
    // range.
    int32_t mode = config->mode < MivoTimerModeMax ? config->mode : MivoTimerModeInfinite;
    VarItem** items = container->items;
    var_item_set_value(items[VarItemListIdMode], mode);
    // Defaults go in first, then the active mode's values overwrite them, so rows the mode does
    // not use still hold something sensible.
    set_defaults(container);
    if(mode == MivoTimerModeSimple) {
        // Whole minutes only: 1500000 ms shows as 25, and 90000 ms as 1.
        var_item_set_value(items[VarItemListIdTime], (int32_t)(config->simple.total_time_ms / 60000));
    } else if(mode == MivoTimerModeInterval) {
        var_item_set_value(items[VarItemListIdWork], (int32_t)(config->interval.work_time_ms / 60000));
        var_item_set_value(items[VarItemListIdRest], (int32_t)(config->interval.rest_time_ms / 60000));
        var_item_set_value(items[VarItemListIdCycles], (int32_t)config->interval.cycles_count);
        var_item_set_value(items[VarItemListIdAutostart], config->interval.is_autostart_enabled);
    }
    var_item_set_value(items[VarItemListIdShowWork], preset->app_config.is_show_work_only_enabled);
    var_item_set_value(items[VarItemListIdDemoMode], preset->is_demo_mode_enabled);
    apply_visibility(container, mode);
}

void on_enter(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupTimerScene* scene = scene_of(app);
    MivoTimerPreset preset;
    mivo_get_timer_preset(app, &preset);
    // One lock spans both builds and both fills. on_mode_changed runs under the same lock and
    // writes to both lists, so it must not run while the back list is still missing.
    gui_lock(app->gui);
    /* Only the front list reports a change of mode; the back one follows it. */
    build(&scene->front, app->front_window, on_mode_changed, app);
    build(&scene->back, app->back_window, nullptr, nullptr);
    fill(&scene->front, &preset);
    fill(&scene->back, &preset);
    gui_unlock(app->gui);
    mivo_start_transition(app);
}

bool on_event(const SceneManagerEvent* event, void* context) {
    return mivo_scene_setup_list_on_event(static_cast<MivoApp*>(context), event);
}

/* The front list's values into the preset. */
void store(MivoApp* app, SetupTimerScene* scene) {
    MivoTimerPreset preset;
    // Starts from the current preset, so settings without a row here, such as the theme name and
    // the smart home switch, survive the write.
    mivo_get_timer_preset(app, &preset);
    VarItem** items = scene->front.items;
    // The rows belong to the Gui thread, so their values are copied out under the lock and the
    // preset is written after it is released.
    gui_lock(app->gui);
    MivoTimerMode mode = (MivoTimerMode)var_item_get_value(items[VarItemListIdMode]);
    uint32_t time = (uint32_t)var_item_get_value(items[VarItemListIdTime]);
    uint32_t work = (uint32_t)var_item_get_value(items[VarItemListIdWork]);
    uint32_t rest = (uint32_t)var_item_get_value(items[VarItemListIdRest]);
    uint32_t cycles = (uint32_t)var_item_get_value(items[VarItemListIdCycles]);
    bool autostart = var_item_get_value(items[VarItemListIdAutostart]) != 0;
    bool show_work = var_item_get_value(items[VarItemListIdShowWork]) != 0;
    bool demo = var_item_get_value(items[VarItemListIdDemoMode]) != 0;
    gui_unlock(app->gui);
    preset.timer_config.mode = mode;
    // Only the chosen mode's part is written, mirroring fill. Infinite has no lengths to store.
    if(mode == MivoTimerModeSimple) {
        // Minutes to milliseconds: 25 becomes 1500000. Even 1440 minutes gives 86400000, which
        // fits easily in 32 bits.
        preset.timer_config.simple.total_time_ms = time * 60000;
    } else if(mode == MivoTimerModeInterval) {
        preset.timer_config.interval.work_time_ms = work * 60000;
        preset.timer_config.interval.rest_time_ms = rest * 60000;
        preset.timer_config.interval.cycles_count = cycles;
        preset.timer_config.interval.is_autostart_enabled = autostart;
    }
    preset.app_config.is_show_work_only_enabled = show_work;
    preset.is_demo_mode_enabled = demo;
    mivo_set_timer_preset(app, &preset);
}

void on_exit(void* context) {
    MivoApp* app = static_cast<MivoApp*>(context);
    SetupTimerScene* scene = scene_of(app);
    // The front list is the sign that on_enter has run; without it there are no rows to read or
    // free.
    if(!scene->front.list) return;
    /* While the service waits for this application it cannot answer. */
    if(!app->show_timer_requested) store(app, scene);
    gui_lock(app->gui);
    // Freed only after store, which reads its values from the front list's rows.
    var_item_list_free(scene->front.list);
    var_item_list_free(scene->back.list);
    gui_unlock(app->gui);
    *scene = {};
}

} // namespace

extern "C" const Scene mivo_scene_setup_timer = {on_enter, on_exit, on_event, sizeof(SetupTimerScene)};
