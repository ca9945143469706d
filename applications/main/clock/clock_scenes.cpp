/* The clock's scenes: Main (the clock beside the Start/Setup menu), Clock (full screen) and
 * Setup (the two switches). Handlers run on the application thread; widget callbacks on the Gui
 * thread under gui_lock only queue events. */
#include "clock_i.h"

#include <core/mutex_guard.h>

namespace {

constexpr const char* kStartMenuAnim = "/ext/shared/animations/start_menu_31x16.anim";
constexpr const char* kStartIcon = "/ext/shared/images/start_11x11.image";
constexpr const char* kSetupIcon = "/ext/shared/images/setup_11x11.image";

Clock* clock_of(void* context) {
    return static_cast<Clock*>(context);
}

// T has to be the data struct whose size stands in that scene's entry at the end of the file. The
// cast is unchecked, so a wrong pairing would read one scene's data as another's.
template <typename T>
T* data_of(Clock* clock, ClockSceneIdx scene) {
    return static_cast<T*>(scene_manager_get_scene_data(clock->scene_manager, scene));
}

// Serves the Tick event in Main and Clock. The time is fetched into a local copy first, so
// gui_lock is held only while the labels change. The view does not advance by itself: without a
// tick its text stands still.
void set_time(Clock* clock, ClockView* view) {
    DateTime now;
    clock_get_local_time(clock, &now);
    gui_lock(clock->gui);
    clock_view_set_date_time(view, &now);
    gui_unlock(clock->gui);
}

// index is the number given to menu_add_item in main_on_enter: 0 is Start, and everything else
// counts as Setup, so a third item would need its own case here.
void on_main_menu(uint32_t index, void* context) {
    clock_send_event(clock_of(context), index == 0 ? ClockCustomEventStart : ClockCustomEventSetup);
}

// Builds both displays within one gui_lock, after the time and format have been read. The front
// widgets all hang under front_container, which lets main_on_exit drop them with a single call.
void main_on_enter(void* context) {
    Clock* clock = clock_of(context);
    ClockSceneMainData* data = data_of<ClockSceneMainData>(clock, ClockSceneIdxMain);
    DateTime now;
    clock_get_local_time(clock, &now);
    TimeSettingTimeFormat format = clock_get_time_format(clock);
    gui_lock(clock->gui);
    data->front_container = widget_alloc(clock->front_scene_window);
    lv_obj_remove_flag(&data->front_container->obj, LV_OBJ_FLAG_SCROLLABLE);
    data->front_clock = clock_view_alloc(data->front_container);
    Widget* view = clock_view_get_base(data->front_clock);
    widget_set_align(view, AlignLeftMid);
    // Main leaves the seconds off whatever the setting says; show_seconds counts in the
    // full-screen clock only. The options go in before clock_view_set_date_time because that call
    // builds the text from them, and a new view starts with seconds on.
    clock_view_set_show_seconds(data->front_clock, false);
    clock_view_set_show_date(data->front_clock, clock->settings.show_date);
    clock_view_set_time_format(data->front_clock, format);
    clock_view_set_date_time(data->front_clock, &now);
    /* Both displays follow the same keys: only the back menu reports the choice, so a choice is
     * acted on once. */
    data->front_menu = anim_menu_alloc(data->front_container);
    anim_menu_set_source(data->front_menu, kStartMenuAnim, 2);
    Widget* menu = anim_menu_get_base(data->front_menu);
    widget_set_align(menu, AlignRightMid);
    data->front_fader = overlap_fader_alloc(data->front_container);
    widget_set_width(overlap_fader_get_base(data->front_fader), 10);
    // LVGL works out positions lazily, so the layout is forced here. Without it the fader would be
    // aligned to a menu that has no final position yet.
    lv_obj_update_layout(&data->front_container->obj);
    overlap_fader_align_to(data->front_fader, menu, OverlapFaderSideLeft);
    data->back_menu = menu_alloc(clock->back_scene_window);
    menu_add_item(data->back_menu, "Start", kStartIcon, nullptr, 0, on_main_menu, clock);
    menu_add_item(data->back_menu, "Setup", kSetupIcon, nullptr, 1, on_main_menu, clock);
    transition_overlay_start(clock->front_transition_overlay);
    gui_unlock(clock->gui);
}

// Returns true only for the three custom events used here. Back gets false and is left to the
// caller, which is how Back in the menu leads out of the clock.
bool main_on_event(const SceneManagerEvent* event, void* context) {
    Clock* clock = clock_of(context);
    if(event->type != SceneManagerEventTypeCustom) return false;
    ClockSceneMainData* data = data_of<ClockSceneMainData>(clock, ClockSceneIdxMain);
    switch(event->event) {
    case ClockCustomEventTick:
        set_time(clock, data->front_clock);
        return true;
    case ClockCustomEventStart:
        // The full-screen clock has no navigation bar on the back display. clock_on_event shows
        // the bar again on Back, so hiding and showing must stay paired.
        gui_lock(clock->gui);
        widget_set_visible(nav_bar_get_base(clock->back_nav_bar), false);
        gui_unlock(clock->gui);
        // Comes before the scene change because clock_on_enter starts the overlay as soon as it
        // has built the new view.
        clock_show_select_transition(clock);
        scene_manager_next_scene(clock->scene_manager, ClockSceneIdxClock);
        return true;
    case ClockCustomEventSetup:
        gui_lock(clock->gui);
        // Matched by the nav_bar_pop_location in setup_on_event; a way out of Setup that skipped
        // the pop would leave "SETUP" on the bar.
        nav_bar_push_location(clock->back_nav_bar, "SETUP");
        gui_unlock(clock->gui);
        scene_manager_next_scene(clock->scene_manager, ClockSceneIdxSetup);
        return true;
    default:
        return false;
    }
}

// The view, menu and fader of the front display go with their container and must not be freed one
// by one as well. Clearing the data afterwards leaves no pointers to deleted widgets.
void main_on_exit(void* context) {
    Clock* clock = clock_of(context);
    ClockSceneMainData* data = data_of<ClockSceneMainData>(clock, ClockSceneIdxMain);
    gui_lock(clock->gui);
    menu_free(data->back_menu);
    widget_free(data->front_container);
    gui_unlock(clock->gui);
    *data = {};
}

void clock_on_enter(void* context) {
    Clock* clock = clock_of(context);
    ClockSceneClockData* data = data_of<ClockSceneClockData>(clock, ClockSceneIdxClock);
    DateTime now;
    clock_get_local_time(clock, &now);
    TimeSettingTimeFormat format = clock_get_time_format(clock);
    gui_lock(clock->gui);
    data->front_clock = clock_view_alloc(clock->front_scene_window);
    widget_set_align(clock_view_get_base(data->front_clock), AlignCenter);
    clock_view_set_show_seconds(data->front_clock, clock->settings.show_seconds);
    clock_view_set_show_date(data->front_clock, clock->settings.show_date);
    clock_view_set_time_format(data->front_clock, format);
    clock_view_set_date_time(data->front_clock, &now);
    data->back_card = mirror_card_alloc(clock->back_scene_window);
    mirror_card_set_header_text(data->back_card, "CLOCK");
    mirror_card_set_show_footer(data->back_card, false);
    Widget* card = mirror_card_get_base(data->back_card);
    widget_set_align(card, AlignCenter);
    widget_set_margin(card, 0, 0, 2, 2);
    transition_overlay_start(clock->front_transition_overlay);
    gui_unlock(clock->gui);
}

// Answers Back itself and returns true, unlike Main and Setup, since the way out depends on
// whether Main lies below this scene.
bool clock_on_event(const SceneManagerEvent* event, void* context) {
    Clock* clock = clock_of(context);
    ClockSceneClockData* data = data_of<ClockSceneClockData>(clock, ClockSceneIdxClock);
    if(event->type == SceneManagerEventTypeCustom && event->event == ClockCustomEventTick) {
        set_time(clock, data->front_clock);
        return true;
    }
    if(event->type != SceneManagerEventTypeBack) return false;
    gui_lock(clock->gui);
    widget_set_visible(nav_bar_get_base(clock->back_nav_bar), true);
    gui_unlock(clock->gui);
    clock_show_back_transition(clock);
    /* Started with "-s" there is nothing below: the menu takes the clock's place. */
    if(scene_manager_has_previous_scene(clock->scene_manager, ClockSceneIdxMain)) {
        scene_manager_search_and_switch_to_previous_scene(clock->scene_manager, ClockSceneIdxMain);
    } else {
        scene_manager_replace_current_scene(clock->scene_manager, ClockSceneIdxMain);
    }
    return true;
}

// Both widgets sit directly in the scene windows, which outlive the scene, so each is freed by
// itself.
void clock_on_exit(void* context) {
    Clock* clock = clock_of(context);
    ClockSceneClockData* data = data_of<ClockSceneClockData>(clock, ClockSceneIdxClock);
    gui_lock(clock->gui);
    clock_view_free(data->front_clock);
    mirror_card_free(data->back_card);
    gui_unlock(clock->gui);
    *data = {};
}

enum SetupRow : uint32_t { SetupRowShowDate = 0, SetupRowShowSeconds = 1 };

// Context of one switch row. It tells on_setup_change which setting to write, so one callback
// serves both rows.
struct SetupItem {
    Clock* clock;
    SetupRow row;
};
// Kept at file scope because the lists hold pointers to these items after setup_on_enter has
// returned. Each entry into Setup fills them anew, so they serve one Clock at a time.
SetupItem setup_items[2];

void on_setup_change(VarItem* item, void* context) {
    /* Gui thread under gui_lock: the setting is written under the scene's mutex and saved on the
     * application thread. */
    SetupItem* setup = static_cast<SetupItem*>(context);
    Clock* clock = setup->clock;
    ClockSceneSetupData* data = data_of<ClockSceneSetupData>(clock, ClockSceneIdxSetup);
    bool on = var_item_get_value(item) != 0;
    {
        // The guard's block ends before the event is sent, so the application thread can take the
        // mutex at once.
        TizoMutexGuard guard(data->settings_mutex);
        if(setup->row == SetupRowShowDate) {
            clock->settings.show_date = on;
        } else {
            clock->settings.show_seconds = on;
        }
    }
    // The event carries no value; setup_on_event copies the settings as they are when it runs. If
    // both switches change before the first event is handled, two events are queued and both saves
    // write the final pair.
    clock_send_event(clock, ClockCustomEventStart);
}

// reports is true for one list only, so a key press that moves both lists writes the setting once.
// The switches start from clock->settings.
VarItemList* setup_list(Clock* clock, Widget* parent, bool reports) {
    VarItemList* list = var_item_list_alloc(parent);
    VarItem* date = var_item_list_add_switch(list, "Show date", reports ? on_setup_change : nullptr, &setup_items[0]);
    var_item_set_value(date, clock->settings.show_date ? 1 : 0);
    VarItem* seconds =
        var_item_list_add_switch(list, "Show seconds", reports ? on_setup_change : nullptr, &setup_items[1]);
    var_item_set_value(seconds, clock->settings.show_seconds ? 1 : 0);
    return list;
}

void setup_on_enter(void* context) {
    Clock* clock = clock_of(context);
    ClockSceneSetupData* data = data_of<ClockSceneSetupData>(clock, ClockSceneIdxSetup);
    setup_items[0] = {clock, SetupRowShowDate};
    setup_items[1] = {clock, SetupRowShowSeconds};
    // The mutex and setup_items must be ready before gui_unlock, for from then on the Gui thread
    // may call on_setup_change, which uses both.
    data->settings_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    gui_lock(clock->gui);
    data->front_list = setup_list(clock, clock->front_scene_window, true);
    data->back_list = setup_list(clock, clock->back_scene_window, false);
    gui_unlock(clock->gui);
}

bool setup_on_event(const SceneManagerEvent* event, void* context) {
    Clock* clock = clock_of(context);
    ClockSceneSetupData* data = data_of<ClockSceneSetupData>(clock, ClockSceneIdxSetup);
    if(event->type == SceneManagerEventTypeBack) {
        gui_lock(clock->gui);
        nav_bar_pop_location(clock->back_nav_bar);
        gui_unlock(clock->gui);
        // Only the location is taken off here; false leaves the step back to Main to the caller.
        return false;
    }
    // Ticks are turned away too, as Setup shows no time. In this scene the Start event means that
    // a switch has changed.
    if(event->type != SceneManagerEventTypeCustom || event->event != ClockCustomEventStart) return false;
    ClockSettings copy;
    {
        // Only the copy is made under the mutex. Holding it during the save would block
        // on_setup_change, which waits for it with gui_lock held, and so hold up the displays for
        // as long as storage takes.
        TizoMutexGuard guard(data->settings_mutex);
        copy = clock->settings;
    }
    clock_settings_save(clock, &copy);
    return true;
}

void setup_on_exit(void* context) {
    Clock* clock = clock_of(context);
    ClockSceneSetupData* data = data_of<ClockSceneSetupData>(clock, ClockSceneIdxSetup);
    gui_lock(clock->gui);
    var_item_list_free(data->front_list);
    var_item_list_free(data->back_list);
    gui_unlock(clock->gui);
    // Freed after the lists: once they are gone under gui_lock, no on_setup_change can still be
    // using the mutex.
    tizo_mutex_free(data->settings_mutex);
    *data = {};
}

// The size in each entry must be that of the struct its three handlers pass to data_of.
const Scene clock_scene_main = {main_on_enter, main_on_exit, main_on_event, sizeof(ClockSceneMainData)};
const Scene clock_scene_clock = {clock_on_enter, clock_on_exit, clock_on_event, sizeof(ClockSceneClockData)};
const Scene clock_scene_setup = {setup_on_enter, setup_on_exit, setup_on_event, sizeof(ClockSceneSetupData)};

} // namespace

// Indexed by ClockSceneIdx, so the order here must follow the enum: Main, Clock, Setup.
const SceneArray clock_internal_scenes[ClockSceneIdxCount] = {&clock_scene_main, &clock_scene_clock, &clock_scene_setup};
