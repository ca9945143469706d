/* The apps menu's scenes: Start (the title cards) and Main (the list). Handlers run on the
 * application thread; widget and key callbacks on the Gui thread only queue events. */
#include "apps_menu_i.h"

#include <cstring>

namespace {

constexpr const char* kFrontIconAnim = "/ext/apps_assets/apps_menu/animations/apps_menu_front_13x13.anim";
constexpr const char* kBackIcon = "/ext/apps_assets/apps_menu/images/apps_menu_back_18x18.image";
constexpr const char* kClockFrontIcon = "/ext/apps_assets/apps_menu/images/clock_front_8x8.image";
constexpr const char* kClockBackIcon = "/ext/apps_assets/apps_menu/images/clock_back_11x11.image";
// Timer intervals for start_on_timer: the background animation runs first 1000 ms after the card
// is entered, then every 5000 ms, so at about 1 s, 6 s and 11 s.
constexpr uint32_t kWaveFirstMs = 1000;
constexpr uint32_t kWaveEveryMs = 5000;

AppsMenu* app_of(void* context) {
    return static_cast<AppsMenu*>(context);
}

// The cast is unchecked: T has to be the type whose size the scene gives in its Scene entry at the
// end of this file, otherwise a handler reads past its data.
template <typename T>
T* data_of(AppsMenu* app, AppsMenuScene scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->scene_manager, scene));
}

void set_nav_bar_visible(AppsMenu* app, bool visible) {
    widget_set_visible(nav_bar_get_base(app->back_nav_bar), visible);
}

// Claims short presses of Ok and Start and leaves other keys unclaimed. The scene change itself
// waits for start_on_event, because this thread already holds gui_lock and start_on_exit takes it
// again.
bool start_on_key(const InputEvent* event, void* context) {
    /* Gui thread under gui_lock. */
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    apps_menu_send_event(app_of(context), AppsMenuCustomEventLaunchMain);
    return true;
}

// Takes gui_lock itself because front_card is also drawn by the Gui thread. It needs a live card,
// which start_on_enter and start_on_exit ensure by starting the timer after the card exists and
// stopping it before the card is freed.
void start_on_timer(void* context) {
    AppsMenu* app = app_of(context);
    AppsMenuSceneStartData* data = data_of<AppsMenuSceneStartData>(app, AppsMenuSceneStart);
    gui_lock(app->gui);
    anim_title_card_run_background_anim(data->front_card);
    gui_unlock(app->gui);
    // The timer is periodic, so it would go on at the short first interval; starting it again once
    // moves it to the long one.
    if(data->is_timer_initial_run) {
        data->is_timer_initial_run = false;
        tizo_event_loop_timer_start(data->timer, kWaveEveryMs);
    }
}

// Builds both cards under one gui_lock, so the displays never show a half-made scene, and starts
// the timer only after the lock is released.
void start_on_enter(void* context) {
    AppsMenu* app = app_of(context);
    AppsMenuSceneStartData* data = data_of<AppsMenuSceneStartData>(app, AppsMenuSceneStart);
    gui_lock(app->gui);
    data->front_card = anim_title_card_alloc(app->front_scene_window);
    anim_title_card_set_icon(data->front_card, kFrontIconAnim);
    anim_title_card_set_title(data->front_card, "APPS");
    // The flag outlives start_on_exit, which leaves it alone: the first visit plays "enter", and a
    // return from the list goes straight to "steady".
    anim_title_card_run_icon_anim(data->front_card, data->is_not_first_enter ? "steady" : "enter");
    data->back_card = title_card_alloc(app->back_scene_window);
    title_card_set_icon(data->back_card, kBackIcon);
    title_card_set_title(data->back_card, "APPS");
    // Each scene sets the bar for itself on entering, so neither exit handler has to restore it.
    set_nav_bar_visible(app, false);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), start_on_key, app);
    gui_unlock(app->gui);
    data->is_not_first_enter = true;
    data->is_timer_initial_run = true;
    data->timer = tizo_event_loop_timer_alloc(app->event_loop, start_on_timer, TizoEventLoopTimerTypePeriodic, app);
    tizo_event_loop_timer_start(data->timer, kWaveFirstMs);
}

bool start_on_event(const SceneManagerEvent* event, void* context) {
    AppsMenu* app = app_of(context);
    AppsMenuSceneStartData* data = data_of<AppsMenuSceneStartData>(app, AppsMenuSceneStart);
    // Claiming Back keeps the menu on this card, since there is no earlier scene to return to.
    if(event->type == SceneManagerEventTypeBack) return true;
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case AppsMenuCustomEventLaunchMain:
        scene_manager_next_scene(app->scene_manager, AppsMenuSceneMain);
        return true;
    // The cards exist only between enter and exit, so this event has to be handled while the start
    // scene is still the current one.
    case AppsMenuCustomEventAboutToExit:
        gui_lock(app->gui);
        anim_title_card_run_icon_anim(data->front_card, "exit");
        gui_unlock(app->gui);
        return true;
    default:
        return false;
    }
}

// Undoes start_on_enter. The timer goes first, since its callback uses front_card, and the key
// callback is removed under the same lock that covers freeing the cards.
void start_on_exit(void* context) {
    AppsMenu* app = app_of(context);
    AppsMenuSceneStartData* data = data_of<AppsMenuSceneStartData>(app, AppsMenuSceneStart);
    tizo_event_loop_timer_stop(data->timer);
    tizo_event_loop_timer_free(data->timer);
    data->timer = nullptr;
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), start_on_key);
    anim_title_card_free(data->front_card);
    title_card_free(data->back_card);
    gui_unlock(app->gui);
    data->front_card = nullptr;
    data->back_card = nullptr;
}

// The index is stored before the event is queued, so main_on_event finds it in place. If the event
// is dropped because one is already waiting, that earlier event acts on the newer index.
void main_on_item(uint32_t index, void* context) {
    /* Gui thread under gui_lock. */
    AppsMenu* app = app_of(context);
    data_of<AppsMenuSceneMainData>(app, AppsMenuSceneMain)->menu_idx.store(index);
    apps_menu_send_event(app, AppsMenuCustomEventSceneEventsStart);
}

void main_on_enter(void* context) {
    AppsMenu* app = app_of(context);
    AppsMenuSceneMainData* data = data_of<AppsMenuSceneMainData>(app, AppsMenuSceneMain);
    gui_lock(app->gui);
    /* Both lists follow the same keys: only the front one reports, so a choice counts once. */
    data->front_menu = menu_alloc(app->front_scene_window);
    // The item's index comes back through main_on_item and selects the name in apps_menu_entries,
    // so a new item needs its own AppsMenuEntryIdx value and a name at that position.
    menu_add_item(data->front_menu, "Clock", kClockFrontIcon, "", AppsMenuEntryIdxClock, main_on_item, app);
    data->back_menu = menu_alloc(app->back_scene_window);
    menu_add_item(data->back_menu, "Clock", kClockBackIcon, nullptr, AppsMenuEntryIdxClock, nullptr, nullptr);
    set_nav_bar_visible(app, true);
    gui_unlock(app->gui);
}

// Acts on a chosen item and leaves everything else unclaimed, Back included, which lets the scene
// manager return to the start card.
bool main_on_event(const SceneManagerEvent* event, void* context) {
    AppsMenu* app = app_of(context);
    AppsMenuSceneMainData* data = data_of<AppsMenuSceneMainData>(app, AppsMenuSceneMain);
    if(event->type != SceneManagerEventTypeCustom || event->event != AppsMenuCustomEventSceneEventsStart) return false;
    uint32_t index = data->menu_idx.load();
    // Guards the array read below: with one entry, only index 0 passes.
    tizo_check(index < AppsMenuEntryIdxsCount);
    const char* name = apps_menu_entries[index];
    // Copies at most 32 characters into the 33-byte field. strncpy writes no terminator when the
    // name fills that space, so the next line sets the last byte.
    strncpy(app->settings.active_application, name, sizeof(app->settings.active_application) - 1);
    app->settings.active_application[sizeof(app->settings.active_application) - 1] = '\0';
    // Saved before the desktop is asked, because a desktop that accepts the request stops this
    // menu. After a refusal the list stays up and the choice remains saved.
    apps_menu_settings_save(app);
    if(!desktop_replace_current_app(app->desktop, name, nullptr)) {
        TIZO_LOG_W(APPS_MENU_TAG, "The desktop did not take '%s'", name);
    }
    return true;
}

// Frees both lists under one lock, so the Gui thread cannot walk one of them while it goes away.
void main_on_exit(void* context) {
    AppsMenu* app = app_of(context);
    AppsMenuSceneMainData* data = data_of<AppsMenuSceneMainData>(app, AppsMenuSceneMain);
    gui_lock(app->gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->gui);
    data->front_menu = nullptr;
    data->back_menu = nullptr;
}

// The last field is the size of the data the scene manager keeps for the scene; it must stay in
// step with the type the handlers pass to data_of.
const Scene apps_menu_scene_start = {start_on_enter, start_on_exit, start_on_event, sizeof(AppsMenuSceneStartData)};
const Scene apps_menu_scene_main = {main_on_enter, main_on_exit, main_on_event, sizeof(AppsMenuSceneMainData)};

} // namespace

// The order follows AppsMenuScene: Start at 0, Main at 1.
const SceneArray apps_menu_scenes[AppsMenuSceneCount] = {&apps_menu_scene_start, &apps_menu_scene_main};
