/* The settings menu's scenes: Start (the title cards) and Main (one row per settings
 * application). Handlers run on the menu's thread; key and menu callbacks on the GUI thread only
 * queue events. */
#include "settings_menu_i.h"

#include <applications.h>
#include <app_desc.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kFrontIcon = "/ext/apps_assets/settings/animations/settings_front_13x13.anim";
constexpr const char* kBackIcon = "/ext/apps_assets/settings/images/settings_back_18x18.image";
constexpr uint32_t kWaveFirstMs = 1000;
constexpr uint32_t kWaveEveryMs = 5000;

SettingsApp* app_of(void* context) {
    return static_cast<SettingsApp*>(context);
}

// The cast is unchecked: T must be the struct whose size the Scene entry for that id gives.
template <typename T>
T* data_of(SettingsApp* app, SettingsSceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

// Takes only a short Ok or Start; any other event, Back included, gets false and stays unconsumed.
// The scene change itself waits for start_on_event.
bool start_on_key(const InputEvent* event, void* context) {
    /* GUI thread under gui_lock. */
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    settings_frame_send_event(&app_of(context)->frame, SceneCustomEventStartOrOkClicked);
    return true;
}

// Runs from the frame's event loop, not under gui_lock, so it takes the lock itself. The first run
// restarts the timer with the longer period: the waves come about 1 s, 6 s and 11 s after the
// scene is entered.
void start_on_timer(void* context) {
    SettingsApp* app = app_of(context);
    SettingsSceneStart* data = data_of<SettingsSceneStart>(app, SettingsSceneIdStart);
    gui_lock(app->frame.gui);
    anim_title_card_run_background_anim(data->front_card);
    gui_unlock(app->frame.gui);
    if(data->is_timer_initial_run) {
        data->is_timer_initial_run = false;
        tizo_event_loop_timer_start(data->timer, kWaveEveryMs);
    }
}

// Builds both cards under one hold of gui_lock, so the GUI never draws one without the other. The
// key callback goes in under the same hold, and start_on_exit must undo all of it.
void start_on_enter(void* context) {
    SettingsApp* app = app_of(context);
    SettingsSceneStart* data = data_of<SettingsSceneStart>(app, SettingsSceneIdStart);
    gui_lock(app->frame.gui);
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), start_on_key, app);
    data->front_card = anim_title_card_alloc(app->frame.front_scene_window);
    anim_title_card_set_icon(data->front_card, kFrontIcon);
    anim_title_card_set_title(data->front_card, "SETTINGS");
    // start_on_exit leaves this flag alone, so coming back from the list shows the icon "steady"
    // instead of playing "enter" again. When the menu starts with an argument, this scene has
    // already been entered once, so the first Back also shows "steady".
    anim_title_card_run_icon_anim(data->front_card, data->is_not_first_enter ? "steady" : "enter");
    data->back_card = title_card_alloc(app->frame.back_scene_window);
    title_card_set_icon(data->back_card, kBackIcon);
    title_card_set_title(data->back_card, "SETTINGS");
    settings_frame_set_nav_bar_visible(&app->frame, false);
    gui_unlock(app->frame.gui);
    data->is_not_first_enter = true;
    data->timer = tizo_event_loop_timer_alloc(app->frame.event_loop, start_on_timer, TizoEventLoopTimerTypePeriodic, app);
    tizo_event_loop_timer_start(data->timer, kWaveFirstMs);
    data->is_timer_initial_run = true;
}

bool start_on_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = app_of(context);
    SettingsSceneStart* data = data_of<SettingsSceneStart>(app, SettingsSceneIdStart);
    /* The menu never leaves by Back: only the switch ends it. */
    if(event->type == SceneManagerEventTypeBack) return true;
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case SceneCustomEventStartOrOkClicked:
        scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdMain);
        return true;
    // Only the front card has an icon animation to play; the back card holds a still image.
    case SceneCustomEventAboutToExit:
        gui_lock(app->frame.gui);
        anim_title_card_run_icon_anim(data->front_card, "exit");
        gui_unlock(app->frame.gui);
        return true;
    default:
        return false;
    }
}

// The timer goes first because its callback draws on front_card, which must still exist whenever
// it runs. The key callback is removed under the same lock that frees the cards, so no key arrives
// for a card that is gone.
void start_on_exit(void* context) {
    SettingsApp* app = app_of(context);
    SettingsSceneStart* data = data_of<SettingsSceneStart>(app, SettingsSceneIdStart);
    tizo_event_loop_timer_stop(data->timer);
    tizo_event_loop_timer_free(data->timer);
    data->timer = nullptr;
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), start_on_key);
    anim_title_card_free(data->front_card);
    title_card_free(data->back_card);
    gui_unlock(app->frame.gui);
    data->front_card = nullptr;
    data->back_card = nullptr;
}

// One visible row. The texts are copies because the descriptor they come from is reset for the
// next entry and freed before the menus are built. table_row is the index in TAVRIK_SETTINGS_APPS,
// not the place in the list: if the second of four applications is hidden, the third has table_row
// 2 but list position 1.
struct Row {
    uint32_t table_row;
    std::string front_title;
    std::string back_title;
    std::string extra;
    std::string front_icon;
    std::string back_icon;
};

/* Every entry describes its row on this thread before the lists are built, without gui_lock:
 * a row whose service is slow to answer delays the list but never holds up the GUI. */
std::vector<Row> describe_rows() {
    std::vector<Row> rows;
    SettingsAppDescriptor* descriptor = settings_app_descriptor_alloc();
    for(size_t i = 0; i < TAVRIK_SETTINGS_APPS_COUNT; i++) {
        settings_app_descriptor_reset(descriptor);
        // This is the application's own entry function; given a descriptor it fills in the row and
        // returns instead of running the application.
        TAVRIK_SETTINGS_APPS[i].app(descriptor);
        // A hidden application is skipped, but i still counts it, so the rows after it keep their
        // true table index.
        if(!descriptor->display_in_menu) continue;
        rows.push_back({static_cast<uint32_t>(i), tizo_string_get_cstr(descriptor->front_title),
            tizo_string_get_cstr(descriptor->back_title), tizo_string_get_cstr(descriptor->menu_extra),
            tizo_string_get_cstr(descriptor->front_icon), tizo_string_get_cstr(descriptor->back_icon)});
    }
    settings_app_descriptor_free(descriptor);
    return rows;
}

// index is the table_row given to menu_add_item. It is stored before the event is sent, so that
// main_on_event, on the other thread, finds the choice already there.
void main_on_item(uint32_t index, void* context) {
    /* GUI thread under gui_lock. */
    SettingsApp* app = app_of(context);
    data_of<SettingsSceneMain>(app, SettingsSceneIdMain)->row.store(index);
    settings_frame_send_event(&app->frame, SceneCustomEventStartOrOkClicked);
}

void main_on_enter(void* context) {
    SettingsApp* app = app_of(context);
    SettingsSceneMain* data = data_of<SettingsSceneMain>(app, SettingsSceneIdMain);
    std::vector<Row> rows = describe_rows();
    // A position in the visible list, as the menus expect, not a table index. It stays 0, the
    // first row, when there is no argument or when no visible row has that appid.
    uint32_t selected = 0;
    for(uint32_t position = 0; position < rows.size(); position++) {
        const char* appid = TAVRIK_SETTINGS_APPS[rows[position].table_row].appid;
        if(app->launching_subapp && strcmp(app->launching_subapp, appid) == 0) selected = position;
    }
    gui_lock(app->frame.gui);
    /* Both lists follow the same keys: only the front one reports, so a choice counts once. */
    data->front_menu = menu_alloc(app->frame.front_scene_window);
    data->back_menu = menu_alloc(app->frame.back_scene_window);
    for(const Row& row : rows) {
        menu_add_item(data->front_menu, row.front_title.c_str(), row.front_icon.c_str(), row.extra.c_str(),
            row.table_row, main_on_item, app);
        menu_add_item(
            data->back_menu, row.back_title.c_str(), row.back_icon.c_str(), row.extra.c_str(), row.table_row, nullptr, nullptr);
    }
    // With every application hidden there is no item to select, and the lists are shown empty.
    if(!rows.empty()) {
        menu_set_selected_item_index(data->front_menu, selected);
        menu_set_selected_item_index(data->back_menu, selected);
    }
    settings_frame_set_nav_bar_visible(&app->frame, true);
    gui_unlock(app->frame.gui);
    // The argument counts for one entry only: going back to the card and in again selects the
    // first row. Null also keeps settings_app from freeing the string a second time.
    tizo_free(app->launching_subapp);
    app->launching_subapp = nullptr;
}

// Back is not handled here, so false leaves it to the default handling, which returns to the title
// card.
bool main_on_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = app_of(context);
    SettingsSceneMain* data = data_of<SettingsSceneMain>(app, SettingsSceneIdMain);
    if(event->type != SceneManagerEventTypeCustom || event->event != SceneCustomEventStartOrOkClicked) return false;
    uint32_t row = data->row.load();
    // The value indexes the table directly, so a row outside it stops here rather than reading
    // past the end.
    tizo_check(row < TAVRIK_SETTINGS_APPS_COUNT);
    // Applications are started by name, while the row to select on return is matched by appid; a
    // table entry needs both to be right.
    settings_frame_replace_app(&app->frame, TAVRIK_SETTINGS_APPS[row].name, nullptr);
    return true;
}

// Menu callbacks run under gui_lock, so holding it here means none is in progress while the menus
// are freed.
void main_on_exit(void* context) {
    SettingsApp* app = app_of(context);
    SettingsSceneMain* data = data_of<SettingsSceneMain>(app, SettingsSceneIdMain);
    gui_lock(app->frame.gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    data->front_menu = nullptr;
    data->back_menu = nullptr;
}

// The size must belong to the type that data_of is asked for with this scene's id; the handlers
// stand in the order enter, exit, event.
const Scene settings_scene_start = {start_on_enter, start_on_exit, start_on_event, sizeof(SettingsSceneStart)};
const Scene settings_scene_main = {main_on_enter, main_on_exit, main_on_event, sizeof(SettingsSceneMain)};

} // namespace

// Indexed by SettingsSceneId, so the order must follow the enum: Start is 0 and Main is 1.
const SceneArray settings_scenes[SettingsSceneIdCount] = {&settings_scene_start, &settings_scene_main};
