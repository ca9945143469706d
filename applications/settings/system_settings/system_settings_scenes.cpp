/* The system settings' scenes. Each step deeper pushes a location on the navigation bar; every
 * way back to the power menu pops what its branch pushed, and only that. */
#include "system_settings_i.h"

#include <tizo_hal_nvm.h>

namespace {

constexpr const char* kSpinnerFront = "/ext/apps_assets/settings/images/spinner_front_7x7.image";
constexpr const char* kSpinnerBack = "/ext/apps_assets/settings/images/spinner_back_16x16.image";
// Shared by the restart and the factory reset: the message shows for 2.5 seconds before either one
// acts.
constexpr uint32_t kRestartAfterMs = 2500;
constexpr uint32_t kInfoEveryMs = 500;
constexpr uint32_t kRed = 0xED0018;
constexpr uint32_t kWhite = 0xFFFFFF;

SystemSettings* app_of(void* context) {
    return static_cast<SystemSettings*>(context);
}

// The caller has to pair T with the scene id by hand. The data comes back untyped, with the size
// given in that scene's Scene entry below, so a wrong pair still compiles but reads the memory as
// another struct.
template <typename T>
T* data_of(SystemSettings* app, SystemSceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

// The same few codes are reused by every scene with its own meaning: SystemEventFirst is "Power"
// in the main menu, "Yes" in the shut-down dialog and a timer tick in the factory reset. A handler
// must therefore interpret a code only for its own scene.
bool is_custom(const SceneManagerEvent* event, uint32_t code) {
    return event->type == SceneManagerEventTypeCustom && event->event == code;
}

// For steps that add a title to the navigation bar. Scenes entered through
// scene_manager_next_scene alone (the dialog after the unplug screen, the restart, the reset)
// share the title of the scene before them, so leaving them must not pop a second one.
void enter(SystemSettings* app, SystemSceneId scene, const char* location) {
    scene_manager_next_scene(app->frame.scene_manager, scene);
    settings_frame_push_location(&app->frame, location);
}

/* Pop one location and the scene. */
bool back_one(SystemSettings* app) {
    // Undoes exactly one enter(), so it suits only scenes that were entered that way. The true
    // result lets handlers return it directly as "handled".
    settings_frame_pop_location(&app->frame);
    scene_manager_previous_scene(app->frame.scene_manager);
    return true;
}

/* From anywhere in the shut-down branch straight to the power menu, "SHUT DOWN" popped. */
bool back_to_power_menu(SystemSettings* app) {
    // One pop is right at either depth: the power menu pushed "SHUT DOWN" once, and moving on from
    // the unplug screen to the dialog pushed nothing. The search then passes over the unplug
    // screen if it is in the history.
    settings_frame_pop_location(&app->frame);
    scene_manager_search_and_switch_to_previous_scene(app->frame.scene_manager, SystemScenePowerMenu);
    return true;
}

// An item's id arrives in on_event as the event code and is also what menu_index stores, so labels
// can be reordered without touching the handlers.
const SettingsSubmenuItem kMainItems[] = {
    {"Power", SystemEventFirst}, {"Debug", SystemEventSecond}, {"Factory reset", SystemEventThird}};
const SettingsSubmenuItem kPowerItems[] = {
    {"Shut down", SystemEventFirst}, {"Restart device", SystemEventSecond}, {"Info", SystemEventThird}};

void system_settings_scene_main_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneSystem* data = data_of<SettingsSceneSystem>(app, SystemSceneMain);
    // The exit frees the menus but leaves menu_index alone, so coming back from a deeper scene
    // selects the item that led there.
    settings_submenus_alloc(&data->menus, &app->frame, kMainItems, COUNT_OF(kMainItems), data->menu_index);
}

bool system_settings_scene_main_on_event(const SceneManagerEvent* event, void* context) {
    SystemSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        // Nothing is popped here, because the main menu pushed no location of its own.
        settings_frame_return_to_menu(&app->frame);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    // Recorded before any branch runs, so the chosen item is already stored when its scene is
    // entered.
    data_of<SettingsSceneSystem>(app, SystemSceneMain)->menu_index = event->event;
    if(event->event == SystemEventFirst) {
        enter(app, SystemScenePowerMenu, "POWER");
        return true;
    }
    if(event->event == SystemEventSecond) {
        enter(app, SystemSceneDebug, "DEBUG");
        return true;
    }
    if(event->event == SystemEventThird) {
        enter(app, SystemSceneFactoryResetConfirm, "FACTORY RESET");
        return true;
    }
    return false;
}

void system_settings_scene_main_on_exit(void* context) {
    SystemSettings* app = app_of(context);
    settings_submenus_free(&data_of<SettingsSceneSystem>(app, SystemSceneMain)->menus, &app->frame);
}

void system_settings_scene_power_menu_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneSystem* data = data_of<SettingsSceneSystem>(app, SystemScenePowerMenu);
    settings_submenus_alloc(&data->menus, &app->frame, kPowerItems, COUNT_OF(kPowerItems), data->menu_index);
}

bool system_settings_scene_power_menu_on_event(const SceneManagerEvent* event, void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneSystem* data = data_of<SettingsSceneSystem>(app, SystemScenePowerMenu);
    if(event->type == SceneManagerEventTypeBack) {
        // Leaving upwards puts the selection back on "Shut down" for the next visit, while
        // returning from a deeper scene keeps the chosen item.
        data->menu_index = SystemEventFirst;
        return back_one(app);
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    data->menu_index = event->event;
    switch(event->event) {
    case SystemEventFirst:
        // The connection is read at the moment of choosing: with USB connected the unplug screen
        // comes first, otherwise the dialog opens directly. Both routes push the same single
        // location, which back_to_power_menu relies on.
        enter(app,
            power_is_usb_connected(app->power) ? SystemScenePowerUnplugUsb : SystemScenePowerShutDownConfirm,
            "SHUT DOWN");
        return true;
    case SystemEventSecond: enter(app, SystemScenePowerRestartConfirm, "RESTART"); return true;
    case SystemEventThird: enter(app, SystemScenePowerInfo, "INFO"); return true;
    default: return false;
    }
}

void system_settings_scene_power_menu_on_exit(void* context) {
    SystemSettings* app = app_of(context);
    settings_submenus_free(&data_of<SettingsSceneSystem>(app, SystemScenePowerMenu)->menus, &app->frame);
}

void system_settings_scene_power_shut_down_confirm_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    // Labels, colors and events match by position: the red "Yes" sends SystemEventFirst and the
    // white "Cancel" sends SystemEventSecond.
    SettingsDialogSpec spec = {"Shut down\ndevice?", "Shut down device?", {"Yes", "Cancel"}, {kRed, kWhite},
        {SystemEventFirst, SystemEventSecond}};
    settings_dialogs_alloc(
        &data_of<SceneSystemPowerShutDownConfirm>(app, SystemScenePowerShutDownConfirm)->dialogs, &app->frame, &spec);
}

bool system_settings_scene_power_shut_down_confirm_on_event(const SceneManagerEvent* event, void* context) {
    SystemSettings* app = app_of(context);
    // Back and "Cancel" do the same, and both go past the unplug screen even when it led here.
    if(event->type == SceneManagerEventTypeBack || is_custom(event, SystemEventSecond)) return back_to_power_menu(app);
    if(!is_custom(event, SystemEventFirst)) return false;
    // When the power-off is accepted there is no scene change; the dialog simply stays up. A false
    // result falls through to the refusal handling below.
    if(power_off(app->power)) return true;
    /* USB power came back meanwhile: back to the unplug screen when it led here (its location
     * stays), else to the power menu. */
    TIZO_LOG_W(SYSTEM_SETTINGS_TAG, "Shut-down refused: USB power is present");
    // The history tells the two routes apart. If USB was connected when "Shut down" was chosen,
    // the stack is power menu, unplug screen, dialog, and one step back shows the unplug screen
    // again. If it was not, the stack is power menu, dialog, and there is no such screen to return
    // to.
    if(scene_manager_has_previous_scene(app->frame.scene_manager, SystemScenePowerUnplugUsb)) {
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    // Choosing "Shut down" again makes the power menu read the connection anew, so the unplug
    // screen then appears if the cable is still in.
    return back_to_power_menu(app);
}

void system_settings_scene_power_shut_down_confirm_on_exit(void* context) {
    settings_dialogs_free(&data_of<SceneSystemPowerShutDownConfirm>(app_of(context), SystemScenePowerShutDownConfirm)->dialogs);
}

// Only queues an event and leaves the scene change to on_event. The message's new state is not
// passed on: plugging in and unplugging both send the same code, and the handler asks the power
// service which one holds.
void on_power_event(const void* message, void* context) {
    const PowerEvent* event = static_cast<const PowerEvent*>(message);
    if(event->type == PowerEventUsbConnectionStateUpdate) settings_frame_send_event(&app_of(context)->frame, SystemEventFirst);
}

void system_settings_scene_power_unplug_usb_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsScenePowerUnplugUsb* data = data_of<SettingsScenePowerUnplugUsb>(app, SystemScenePowerUnplugUsb);
    settings_status_views_alloc(&data->statuses, &app->frame, "/ext/apps_assets/settings/images/warning_front_8x8.image",
        "/ext/apps_assets/settings/images/error_back_11x11.image", "Unplug USB cable\nto continue", nullptr);
    data->power_subscription = tizo_pubsub_subscribe(power_get_pubsub(app->power), on_power_event, app);
}

bool system_settings_scene_power_unplug_usb_on_event(const SceneManagerEvent* event, void* context) {
    SystemSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) return back_to_power_menu(app);
    if(!is_custom(event, SystemEventFirst)) return false;
    // Tests the state at handling time, not at the time of the event, so a cable pulled and put
    // back in before the event is handled leaves this screen up.
    if(!power_is_usb_connected(app->power)) {
        // No location is pushed, so the dialog stays under "SHUT DOWN". This scene remains in the
        // history, which is what the dialog checks when the power-off is refused.
        scene_manager_next_scene(app->frame.scene_manager, SystemScenePowerShutDownConfirm);
    }
    return true;
}

void system_settings_scene_power_unplug_usb_on_exit(void* context) {
    SystemSettings* app = app_of(context);
    SettingsScenePowerUnplugUsb* data = data_of<SettingsScenePowerUnplugUsb>(app, SystemScenePowerUnplugUsb);
    // The subscription must not outlive this screen: the SystemEventFirst it sends means "Yes" in
    // the shut-down dialog.
    tizo_pubsub_unsubscribe(power_get_pubsub(app->power), data->power_subscription);
    data->power_subscription = nullptr;
    settings_status_views_free(&data->statuses, &app->frame);
}

void system_settings_scene_power_restart_confirm_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsDialogSpec spec = {"Restart device?", nullptr, {"Restart", "Cancel"}, {kWhite, kWhite},
        {SystemEventFirst, SystemEventSecond}};
    settings_dialogs_alloc(
        &data_of<SceneSystemPowerRestartConfirm>(app, SystemScenePowerRestartConfirm)->dialogs, &app->frame, &spec);
}

bool system_settings_scene_power_restart_confirm_on_event(const SceneManagerEvent* event, void* context) {
    SystemSettings* app = app_of(context);
    // One step back is enough, since this dialog is only reached through enter() from the power
    // menu.
    if(event->type == SceneManagerEventTypeBack || is_custom(event, SystemEventSecond)) return back_one(app);
    if(!is_custom(event, SystemEventFirst)) return false;
    // Entered without a location of its own, so the bar keeps showing "RESTART".
    scene_manager_next_scene(app->frame.scene_manager, SystemScenePowerRestart);
    return true;
}

void system_settings_scene_power_restart_confirm_on_exit(void* context) {
    settings_dialogs_free(&data_of<SceneSystemPowerRestartConfirm>(app_of(context), SystemScenePowerRestartConfirm)->dialogs);
}

// Runs once from the event loop and reboots directly, without an event through the scene manager.
void on_restart_timer(void* context) {
    SystemSettings* app = app_of(context);
    TIZO_LOG_I(SYSTEM_SETTINGS_TAG, "Restarting");
    power_reboot(app->power, PowerRebootNormal);
}

void system_settings_scene_power_restart_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsScenePowerRestart* data = data_of<SettingsScenePowerRestart>(app, SystemScenePowerRestart);
    settings_status_views_alloc(&data->statuses, &app->frame, kSpinnerFront, kSpinnerBack, "Restarting device...", nullptr);
    /* The loop keeps running while the message shows, so the loader can still stop it. */
    data->timer = tizo_event_loop_timer_alloc(app->frame.event_loop, on_restart_timer, TizoEventLoopTimerTypeOnce, app);
    tizo_event_loop_timer_start(data->timer, kRestartAfterMs);
}

// Back is reported as handled, which keeps the scene manager from going back to the dialog; other
// events are reported as unhandled.
bool system_settings_scene_power_restart_on_event(const SceneManagerEvent* event, void* context) {
    UNUSED(context);
    /* Nothing leaves the restart. */
    return event->type == SceneManagerEventTypeBack;
}

void system_settings_scene_power_restart_on_exit(void* context) {
    SystemSettings* app = app_of(context);
    SettingsScenePowerRestart* data = data_of<SettingsScenePowerRestart>(app, SystemScenePowerRestart);
    // Leaving the scene before the timer has fired drops the restart.
    tizo_event_loop_timer_free(data->timer);
    data->timer = nullptr;
    settings_status_views_free(&data->statuses, &app->frame);
}

// Serves both as the periodic timer's callback and as a direct call on entry, hence the untyped
// context. The figures are fetched and formatted before gui_lock is taken, so the GUI is held up
// only while the two labels change.
void refresh_info(void* context) {
    SystemSettings* app = app_of(context);
    SettingsScenePowerInfo* data = data_of<SettingsScenePowerInfo>(app, SystemScenePowerInfo);
    PowerInfo info;
    power_get_info(app->power, &info);
    system_settings_power_text(data->power_info_str, &info);
    gui_lock(app->frame.gui);
    for(Label* label : data->power_info) label_set_text(label, tizo_string_get_cstr(data->power_info_str));
    gui_unlock(app->frame.gui);
}

void system_settings_scene_power_info_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsScenePowerInfo* data = data_of<SettingsScenePowerInfo>(app, SystemScenePowerInfo);
    data->power_info_str = tizo_string_alloc();
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    for(int i = 0; i < 2; i++) {
        // The windows belong to the frame, not to this scene, so the mode set here has to be put
        // back in on_exit.
        widget_set_scrollbar_mode(windows[i], WidgetScrollBarModeAuto);
        data->power_info[i] = label_alloc(windows[i]);
        // Makes the #888888 marks from system_settings_power_text color the captions; without it
        // they would show as plain characters.
        label_set_inline_text_color_formatting(data->power_info[i], true);
    }
    gui_unlock(app->frame.gui);
    // The first fill comes after the string and both labels exist, and after the unlock because
    // refresh_info takes gui_lock itself. Without this call the labels would have no figures until
    // the first tick, 500 ms later.
    refresh_info(app);
    data->tick = tizo_event_loop_timer_alloc(app->frame.event_loop, refresh_info, TizoEventLoopTimerTypePeriodic, app);
    tizo_event_loop_timer_start(data->tick, kInfoEveryMs);
}

bool system_settings_scene_power_info_on_event(const SceneManagerEvent* event, void* context) {
    // The && matters: back_one runs only for Back, and every other event returns false without
    // touching the navigation.
    return event->type == SceneManagerEventTypeBack && back_one(app_of(context));
}

void system_settings_scene_power_info_on_exit(void* context) {
    SystemSettings* app = app_of(context);
    SettingsScenePowerInfo* data = data_of<SettingsScenePowerInfo>(app, SystemScenePowerInfo);
    // The tick goes first, because refresh_info writes to the labels and the string that are freed
    // below.
    tizo_event_loop_timer_free(data->tick);
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    for(int i = 0; i < 2; i++) {
        label_free(data->power_info[i]);
        widget_set_scrollbar_mode(windows[i], WidgetScrollBarModeOff);
        // The next scene draws into the same windows and would otherwise start at the offset this
        // one was scrolled to.
        lv_obj_scroll_to_y(&windows[i]->obj, 0, LV_ANIM_OFF);
    }
    gui_unlock(app->frame.gui);
    tizo_string_free(data->power_info_str);
    data->power_info_str = nullptr;
    data->tick = nullptr;
}

// Indexed by DebugApps. on_dev_mode stores the selector's position as the state, so "Off" has to
// stay first.
const char* const kDevModeValues[DebugAppsCount] = {"Off", "On"};

void on_dev_mode(VarItem* item, void* context) {
    /* GUI thread under gui_lock. */
    SystemSettings* app = app_of(context);
    // Stored before the event is sent, because the handler reads this value and the event carries
    // none. If On and then Off are chosen before the first event is handled, both events apply
    // Off, so the flag ends at the latest choice.
    data_of<SettingsSceneDebug>(app, SystemSceneDebug)->debug_apps.store(static_cast<uint8_t>(var_item_get_value(item)));
    settings_frame_send_event(&app->frame, SystemEventFirst);
}

void system_settings_scene_debug_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneDebug* data = data_of<SettingsSceneDebug>(app, SystemSceneDebug);
    // The stored flag is read again on each entry; the atomic only carries a choice from the GUI
    // thread to the application thread.
    data->debug_apps.store(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug) ? DebugAppsOn : DebugAppsOff);
    gui_lock(app->frame.gui);
    data->front_list = var_item_list_alloc(app->frame.front_scene_window);
    VarItem* front = var_item_list_add_selector(
        data->front_list, "Dev mode", nullptr, kDevModeValues, DebugAppsCount, on_dev_mode, app);
    var_item_set_value(front, data->debug_apps.load());
    data->back_list = var_item_list_alloc(app->frame.back_scene_window);
    // Only the front selector has a callback, so the back list never reports a change itself.
    VarItem* back =
        var_item_list_add_selector(data->back_list, "Dev mode", nullptr, kDevModeValues, DebugAppsCount, nullptr, nullptr);
    var_item_set_value(back, data->debug_apps.load());
    gui_unlock(app->frame.gui);
}

bool system_settings_scene_debug_on_event(const SceneManagerEvent* event, void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneDebug* data = data_of<SettingsSceneDebug>(app, SystemSceneDebug);
    if(event->type == SceneManagerEventTypeBack) return back_one(app);
    if(is_custom(event, SystemEventFirst)) {
        // The flag is written here rather than in on_dev_mode, which keeps the NVM access out of
        // the GUI thread and its lock.
        if(data->debug_apps.load() == DebugAppsOn) {
            tizo_hal_nvm_set_flag(TizoHalNvmFlagDebug);
        } else {
            tizo_hal_nvm_reset_flag(TizoHalNvmFlagDebug);
        }
    }
    return event->type == SceneManagerEventTypeCustom;
}

void system_settings_scene_debug_on_exit(void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneDebug* data = data_of<SettingsSceneDebug>(app, SystemSceneDebug);
    // on_dev_mode runs under this same lock, so it cannot be in the middle of a call while the
    // lists are freed.
    gui_lock(app->frame.gui);
    var_item_list_free(data->front_list);
    var_item_list_free(data->back_list);
    gui_unlock(app->frame.gui);
    data->front_list = nullptr;
    data->back_list = nullptr;
}

void system_settings_scene_factory_reset_confirm_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsDialogSpec spec = {"Reset\ndevice?", "Reset the device? All user\ndata will be erased", {"Reset", "Cancel"},
        {kRed, kWhite}, {SystemEventFirst, SystemEventSecond}};
    settings_dialogs_alloc(
        &data_of<SceneSystemFactoryResetConfirm>(app, SystemSceneFactoryResetConfirm)->dialogs, &app->frame, &spec);
}

bool system_settings_scene_factory_reset_confirm_on_event(const SceneManagerEvent* event, void* context) {
    SystemSettings* app = app_of(context);
    // Pops "FACTORY RESET" and returns to the main menu, which opened this dialog.
    if(event->type == SceneManagerEventTypeBack || is_custom(event, SystemEventSecond)) return back_one(app);
    if(!is_custom(event, SystemEventFirst)) return false;
    // Entered without a location; the reset scene pops the "FACTORY RESET" pushed for this dialog
    // when it leaves.
    scene_manager_next_scene(app->frame.scene_manager, SystemSceneFactoryReset);
    return true;
}

void system_settings_scene_factory_reset_confirm_on_exit(void* context) {
    settings_dialogs_free(&data_of<SceneSystemFactoryResetConfirm>(app_of(context), SystemSceneFactoryResetConfirm)->dialogs);
}

// Unlike on_restart_timer it does not act itself: the event leads through the scene's on_event to
// factory_try, for the first attempt, each retry and the final check alike.
void on_factory_timer(void* context) {
    settings_frame_send_event(&app_of(context)->frame, SystemEventFirst);
}

/* The reset could not go on: say why, and Back leaves. */
void factory_stop(SystemSettings* app, SettingsSceneFactoryReset* data, FactoryResetState state) {
    // Indexed by FactoryResetState, so the order must follow that enum. The callers pass only the
    // three stopped states; the first text keeps the positions aligned.
    static const char* const kWhy[] = {
        "Restarting device...", "Charge to 40%\nto reset", "Updater busy\ntry again later", "Reset failed\ntry again later"};
    // Leaving FactoryResetWaiting has two effects: factory_try ignores later timer events, and
    // Back is let through in on_event.
    data->state = state;
    TIZO_LOG_W(SYSTEM_SETTINGS_TAG, "Factory reset stopped: %s", kWhy[state]);
    gui_lock(app->frame.gui);
    // The views made on entry are reused, with the spinner and its text replaced on both displays.
    status_view_set_icon(data->statuses.front, "/ext/apps_assets/settings/images/warning_front_8x8.image");
    status_view_set_icon(data->statuses.back, "/ext/apps_assets/settings/images/error_back_11x11.image");
    status_view_set_header(data->statuses.front, kWhy[state]);
    status_view_set_header(data->statuses.back, kWhy[state]);
    gui_unlock(app->frame.gui);
}

/* Application thread: one attempt at the session, then the reset. A reset that says it failed
 * shows so at once; one that asked for the restart and still runs well after has failed too. */
void factory_try(SystemSettings* app, SettingsSceneFactoryReset* data) {
    // A stop is final for this visit; another attempt needs the scene to be entered again.
    if(data->state != FactoryResetWaiting) return;
    // Reached only after a reset that asked for the restart. The busy branch also brings tries to
    // 12, but it stops there itself and changes the state, so 12 while still waiting means the 10
    // seconds ran out and the device is still running.
    if(data->tries == SYSTEM_SETTINGS_RESET_TRIES) {
        factory_stop(app, data, FactoryResetFailed);
        return;
    }
    Updater* updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    UpdaterStatus status = updater_session_start(updater);
    if(status == UpdaterStatusOk) {
        TIZO_LOG_I(SYSTEM_SETTINGS_TAG, "Factory reset");
        const bool restarting = factory_reset_perform(updater, false);
        // The session is ended whether or not the reset succeeded, before the result is looked at.
        updater_session_stop(updater);
        /* Never asked again: the next timer only says it failed. */
        data->tries = SYSTEM_SETTINGS_RESET_TRIES;
        if(restarting) {
            // The same one-shot timer now serves as a deadline: if it fires, the next call ends in
            // the failure branch at the top.
            tizo_event_loop_timer_start(data->timer, SYSTEM_SETTINGS_RESET_RESTART_MS);
        } else {
            factory_stop(app, data, FactoryResetFailed);
        }
    } else if(status == UpdaterStatusBatteryLow) {
        // A low battery stops at the first refusal, without retries; any other refusal is treated
        // as busy and asked again.
        factory_stop(app, data, FactoryResetBatteryLow);
    } else if(++data->tries == SYSTEM_SETTINGS_RESET_TRIES) {
        // The twelfth refusal in a row. With 5000 ms between attempts it comes about 55 seconds
        // after the first one (11 waits of 5 seconds).
        factory_stop(app, data, FactoryResetBusy);
    } else {
        TIZO_LOG_I(SYSTEM_SETTINGS_TAG, "Updater busy (%s), asking again", updater_get_status_string(status));
        // The timer fires once per start, so each retry has to arm it again.
        tizo_event_loop_timer_start(data->timer, SYSTEM_SETTINGS_RESET_RETRY_MS);
    }
    // The record is held only during an attempt, not through the waits. Both early returns come
    // before the open, so every open reaches this close.
    tizo_record_close(RECORD_UPDATER);
}

void system_settings_scene_factory_reset_on_enter(void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneFactoryReset* data = data_of<SettingsSceneFactoryReset>(app, SystemSceneFactoryReset);
    settings_status_views_alloc(&data->statuses, &app->frame, kSpinnerFront, kSpinnerBack, "Restarting device...", nullptr);
    // Both are set on each entry: a count of 12 left from an earlier visit would make factory_try
    // report a failure without asking the updater.
    data->tries = 0;
    data->state = FactoryResetWaiting;
    /* The loop keeps running while the message shows, so the loader can still stop it. */
    data->timer = tizo_event_loop_timer_alloc(app->frame.event_loop, on_factory_timer, TizoEventLoopTimerTypeOnce, app);
    // Starts the first attempt only; factory_try arms the same timer for everything after it.
    tizo_event_loop_timer_start(data->timer, kRestartAfterMs);
}

bool system_settings_scene_factory_reset_on_event(const SceneManagerEvent* event, void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneFactoryReset* data = data_of<SettingsSceneFactoryReset>(app, SystemSceneFactoryReset);
    if(event->type == SceneManagerEventTypeBack) {
        /* Nothing leaves a reset under way; one that stopped leads back to the main menu. */
        if(data->state == FactoryResetWaiting) return true;
        // One pop covers two scenes, since only the dialog was given a location. The search goes
        // past that dialog, so a stopped reset does not return to its question.
        settings_frame_pop_location(&app->frame);
        scene_manager_search_and_switch_to_previous_scene(app->frame.scene_manager, SystemSceneMain);
        return true;
    }
    if(!is_custom(event, SystemEventFirst)) return false;
    factory_try(app, data);
    return true;
}

void system_settings_scene_factory_reset_on_exit(void* context) {
    SystemSettings* app = app_of(context);
    SettingsSceneFactoryReset* data = data_of<SettingsSceneFactoryReset>(app, SystemSceneFactoryReset);
    // Also drops a retry or deadline that is still pending, so no tick is sent once the scene is
    // gone.
    tizo_event_loop_timer_free(data->timer);
    data->timer = nullptr;
    settings_status_views_free(&data->statuses, &app->frame);
}

// The order is enter, exit, event, then the size of the scene's data. That size must come from the
// same struct the scene's handlers pass to data_of.
const Scene system_settings_scene_main = {system_settings_scene_main_on_enter, system_settings_scene_main_on_exit, system_settings_scene_main_on_event, sizeof(SettingsSceneSystem)};
const Scene system_settings_scene_power_menu = {system_settings_scene_power_menu_on_enter, system_settings_scene_power_menu_on_exit, system_settings_scene_power_menu_on_event, sizeof(SettingsSceneSystem)};
const Scene system_settings_scene_power_shut_down_confirm = {system_settings_scene_power_shut_down_confirm_on_enter, system_settings_scene_power_shut_down_confirm_on_exit, system_settings_scene_power_shut_down_confirm_on_event, sizeof(SceneSystemPowerShutDownConfirm)};
const Scene system_settings_scene_power_unplug_usb = {system_settings_scene_power_unplug_usb_on_enter, system_settings_scene_power_unplug_usb_on_exit, system_settings_scene_power_unplug_usb_on_event, sizeof(SettingsScenePowerUnplugUsb)};
const Scene system_settings_scene_power_restart_confirm = {system_settings_scene_power_restart_confirm_on_enter, system_settings_scene_power_restart_confirm_on_exit, system_settings_scene_power_restart_confirm_on_event, sizeof(SceneSystemPowerRestartConfirm)};
const Scene system_settings_scene_power_restart = {system_settings_scene_power_restart_on_enter, system_settings_scene_power_restart_on_exit, system_settings_scene_power_restart_on_event, sizeof(SettingsScenePowerRestart)};
const Scene system_settings_scene_power_info = {system_settings_scene_power_info_on_enter, system_settings_scene_power_info_on_exit, system_settings_scene_power_info_on_event, sizeof(SettingsScenePowerInfo)};
const Scene system_settings_scene_debug = {system_settings_scene_debug_on_enter, system_settings_scene_debug_on_exit, system_settings_scene_debug_on_event, sizeof(SettingsSceneDebug)};
const Scene system_settings_scene_factory_reset_confirm = {system_settings_scene_factory_reset_confirm_on_enter, system_settings_scene_factory_reset_confirm_on_exit, system_settings_scene_factory_reset_confirm_on_event, sizeof(SceneSystemFactoryResetConfirm)};
const Scene system_settings_scene_factory_reset = {system_settings_scene_factory_reset_on_enter, system_settings_scene_factory_reset_on_exit, system_settings_scene_factory_reset_on_event, sizeof(SettingsSceneFactoryReset)};

} // namespace

// The position is the SystemSceneId that the scene manager is asked for, so the entries must
// follow the enum: index 2 is the shut-down dialog and index 9 the factory reset. A swapped pair
// would open the wrong scene without a compile error.
const SceneArray system_settings_scenes[SystemSceneCount] = {
    &system_settings_scene_main, &system_settings_scene_power_menu, &system_settings_scene_power_shut_down_confirm, &system_settings_scene_power_unplug_usb, &system_settings_scene_power_restart_confirm, &system_settings_scene_power_restart, &system_settings_scene_power_info, &system_settings_scene_debug, &system_settings_scene_factory_reset_confirm, &system_settings_scene_factory_reset};
