/* The firmware settings' scenes: the menu, automatic updates, the check with its retries, its
 * result, the install question and the low battery. Back is left to the scene manager; from the
 * bottom scene it leads to the settings menu. */
#include "firmware_settings_i.h"

#include <anim_player.h>
#include <core/mutex_guard.h>

#include <algorithm>

namespace {

// Colours as 0xRRGGBB. Grey goes through color_hex_to_rgb for the notes; green and white go into
// the dialog's spec in the order of its answers, which makes Install green and Cancel white.
constexpr uint32_t kGrey = 0x888888;
constexpr uint32_t kGreen = 0x22C55E;
constexpr uint32_t kWhite = 0xFFFFFF;
/* The pictures are in the ".image" format, the only one the image decoder takes. */
constexpr uint32_t kMutexWaitMs = 100;
// The low-battery scene's back picture. show_result spells out the same path for a failed check,
// so moving the picture touches both places.
constexpr const char* kErrorBack = "/ext/shared/images/error_back_11x11.image";
/* The low-battery scene's power events, clear of the dialogs' answers (0 Install, 1 Cancel): one
 * still queued when the scene has left reaches the scene under it, which must not take it for a
 * choice. */
constexpr uint32_t kPowerEventBase = 0x100;
// Sent by on_power_event and matched by the low-battery scene alone: 0x100 and 0x101 fall through
// the question's handler, which knows 0 and 1.
constexpr uint32_t kEventChargeChanged = kPowerEventBase;
constexpr uint32_t kEventUsbChanged = kPowerEventBase + 1;

// The cast checks nothing, so a timer, subscription or list callback in here has to be registered
// with app itself as its context.
FirmwareSettings* app_of(void* context) {
    return static_cast<FirmwareSettings*>(context);
}

// T must be the type whose sizeof stands in the Scene record of the same scene at the end of this
// namespace. The cast from void* accepts any other type, which would then misread the block or run
// past its end.
template <typename T>
T* data_of(FirmwareSettings* app, FirmwareSceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

// The type is tested first because code 0 is a real choice: whatever a Back event carries in its
// event field must not count as one.
bool is_custom(const SceneManagerEvent* event, uint32_t code) {
    return event->type == SceneManagerEventTypeCustom && event->event == code;
}

// The way other threads and timers reach a scene: they post a code and the scene's on_event does
// the work. The code doesn't say which scene it was meant for. 0 is a changed switch in the
// settings scene, the elapsed show time in the result scene and Install in the question.
void firmware_settings_internal_fire_event(FirmwareSettings* app, uint32_t event) {
    settings_frame_send_event(&app->frame, event);
}

/* Back in a scene with nothing below it leaves for the settings menu; not consumed either way. */
bool back_from_bottom(FirmwareSettings* app) {
    settings_frame_return_to_menu(&app->frame);
    return false;
}

// The builders from here to back_picture take no lock themselves; the on_enter functions call them
// between gui_lock and gui_unlock. The main axis is the caller's choice, the cross axis is
// centred.
FlexBox* flex_box(Widget* parent, FlexBoxFlow flow, FlexBoxAlign main, int32_t spacing, Align align) {
    FlexBox* box = flex_box_alloc(parent);
    flex_box_set_flow(box, flow);
    flex_box_set_align(box, main, FlexBoxAlignCenter);
    flex_box_set_spacing(box, spacing);
    widget_set_align(flex_box_get_base(box), align);
    return box;
}

Label* label(Widget* parent, const char* text, int32_t line_spacing = -1) {
    Label* l = label_alloc(parent);
    label_set_text(l, text);
    // -1 stands for leaving the label's own spacing alone, so a negative spacing can't be passed
    // this way; the low-battery scene sets its -2 with a call of its own.
    if(line_spacing >= 0) label_set_line_spacing(l, line_spacing);
    return l;
}

/* The grey lines under a back primary text, in the small font so that the column fits under the
 * navigation bar. */
void grey_note(Widget* parent, const char* text) {
    Label* l = label(parent, text);
    label_set_text_align(l, TextAlignCenter);
    label_set_text_color(l, color_hex_to_rgb(kGrey));
    label_set_text_font_size(l, LabelFontSizeSmall);
}

Image* picture(Widget* parent, const char* path) {
    Image* image = image_alloc(parent);
    image_set_source(image, path);
    return image;
}

/* The front row and the back column of the result and low-battery scenes. */
FlexBox* front_row(FirmwareSettings* app) {
    return flex_box(app->frame.front_scene_window, FlexBoxFlowRow, FlexBoxAlignStart, 2, AlignLeftMid);
}

FlexBox* back_column(FirmwareSettings* app) {
    return flex_box(app->frame.back_scene_window, FlexBoxFlowColumn, FlexBoxAlignCenter, 3, AlignCenter);
}

Image* back_picture(Widget* parent, const char* path) {
    Image* image = picture(parent, path);
    widget_set_padding(image_get_base(image), 0, 0, 2, 7);
    return image;
}

void free_boxes(FirmwareSettings* app, FlexBox** front, FlexBox** back) {
    // The scenes create both boxes together, so a null front means there is no back either. Both
    // pointers are cleared at the end, which makes a second call do nothing.
    if(!*front) return;
    // The widgets go under the lock, as they were made. The labels, pictures and spinners inside
    // are not freed one by one; freeing the boxes is all the scenes do for them.
    gui_lock(app->frame.gui);
    flex_box_free(*front);
    flex_box_free(*back);
    gui_unlock(app->frame.gui);
    *front = nullptr;
    *back = nullptr;
}

// The number beside each text comes back as a custom event when the row is chosen, and must match
// the codes tested in the main scene's on_event.
const SettingsSubmenuItem kMainItems[] = {{"Check for update", 0}, {"Settings", 1}};

void firmware_settings_internal_scene_main_on_enter(void* context) {
    FirmwareSettings* app = app_of(context);
    settings_submenus_alloc(&data_of<FirmwareSettingsMainScene>(app, FirmwareSceneMain)->menus, &app->frame,
        kMainItems, COUNT_OF(kMainItems), 0);
}

bool firmware_settings_internal_scene_main_on_event(const SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = app_of(context);
    /* The main scene is always the bottom one: the dialog a start opens gives way to it. */
    if(event->type == SceneManagerEventTypeBack) return back_from_bottom(app);
    if(is_custom(event, 0)) {
        // The check goes on top of the menu and later replaces itself with its result or the
        // question, so going back from either of those lands here and not in a second check.
        scene_manager_next_scene(app->frame.scene_manager, FirmwareSceneCheck);
        return true;
    }
    if(is_custom(event, 1)) {
        scene_manager_next_scene(app->frame.scene_manager, FirmwareSceneSettings);
        // Paired with the pop that the settings scene does on Back. A way out of that scene that
        // skips the pop would leave SETTINGS in the location shown above the menu.
        settings_frame_push_location(&app->frame, "SETTINGS");
        return true;
    }
    return false;
}

void firmware_settings_internal_scene_main_on_exit(void* context) {
    FirmwareSettings* app = app_of(context);
    settings_submenus_free(&data_of<FirmwareSettingsMainScene>(app, FirmwareSceneMain)->menus, &app->frame);
}

void on_autoupdate(VarItem* item, void* context) {
    /* GUI thread under gui_lock. */
    FirmwareSettings* app = app_of(context);
    // The switch is not saved from here: its value goes into the copy shared with the application
    // thread, and event 0 makes that thread call the updater. The GUI thread, which holds
    // gui_lock, thus never waits for the save. If the mutex can't be had in 100 ms, no event is
    // sent and nothing is saved.
    FirmwareSettingsSettingsScene* data = data_of<FirmwareSettingsSettingsScene>(app, FirmwareSceneSettings);
    /* The application thread holds the mutex only for a copy: a wait beyond that is a fault. */
    if(tizo_mutex_acquire(data->updater_settings_mutex, kMutexWaitMs) != TizoStatusOk) {
        TIZO_LOG_E(FIRMWARE_SETTINGS_TAG, "Auto-update change dropped");
        return;
    }
    data->updater_settings.autoupdate_enabled = var_item_get_value(item) != 0;
    // Released before the event goes out, so that the application thread doesn't find the mutex
    // held by the very change it is told about.
    tizo_mutex_release(data->updater_settings_mutex);
    firmware_settings_internal_fire_event(app, 0);
}

void firmware_settings_internal_scene_settings_on_enter(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsSettingsScene* data = data_of<FirmwareSettingsSettingsScene>(app, FirmwareSceneSettings);
    // The mutex and the settings must exist before the front switch does, because on_autoupdate
    // uses both. The read below needs no lock, as there is no callback yet to share the copy with.
    data->updater_settings_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    updater_get_settings(app->updater, &data->updater_settings);
    int32_t value = data->updater_settings.autoupdate_enabled ? 1 : 0;
    gui_lock(app->frame.gui);
    data->front_list = var_item_list_alloc(app->frame.front_scene_window);
    // on_autoupdate is tied to the front switch alone. The back one gets null for its callback, so
    // a change made once is stored once.
    var_item_set_value(var_item_list_add_switch(data->front_list, "Auto-update", on_autoupdate, app), value);
    data->back_list = var_item_list_alloc(app->frame.back_scene_window);
    var_item_set_value(var_item_list_add_switch(data->back_list, "Auto-update", nullptr, nullptr), value);
    gui_unlock(app->frame.gui);
}

bool firmware_settings_internal_scene_settings_on_event(const SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsSettingsScene* data = data_of<FirmwareSettingsSettingsScene>(app, FirmwareSceneSettings);
    if(event->type == SceneManagerEventTypeBack) {
        // Takes back the location pushed by the menu. The false that follows leaves the change of
        // scene itself to the scene manager.
        settings_frame_pop_location(&app->frame);
        return false;
    }
    if(!is_custom(event, 0)) return false;
    UpdaterSettings settings;
    {
        // Held just for the copy: a save made under the mutex could outlast the 100 ms that
        // on_autoupdate waits, and the change would be dropped. If the switch goes on and off
        // before the first event is handled, both events save the latest value, off.
        TizoMutexGuard guard(data->updater_settings_mutex);
        settings = data->updater_settings;
    }
    if(!updater_set_settings(app->updater, &settings)) {
        TIZO_LOG_E(FIRMWARE_SETTINGS_TAG, "Auto-update not saved");
        settings_frame_report_not_saved(&app->frame);
    }
    return true;
}

void firmware_settings_internal_scene_settings_on_exit(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsSettingsScene* data = data_of<FirmwareSettingsSettingsScene>(app, FirmwareSceneSettings);
    // The lists go before the mutex. on_autoupdate runs under gui_lock, so once the lists are
    // freed under that lock no callback can reach for the mutex.
    gui_lock(app->frame.gui);
    var_item_list_free(data->front_list);
    var_item_list_free(data->back_list);
    gui_unlock(app->frame.gui);
    tizo_mutex_free(data->updater_settings_mutex);
    *data = FirmwareSettingsSettingsScene{};
}

/* "UpdaterSvc": a finished check is the answer. */
void on_check_state(const void* item, void* context) {
    const UpdaterCheckState* state = static_cast<const UpdaterCheckState*>(item);
    // The result is sent as the event code unchanged, so the check scene's Available, NotAvailable
    // and Failure events must keep the numbers of the updater's results. States other than Stop,
    // such as the start of a check, are ignored, and so is a result numbered above Failure.
    if(state->event == UpdaterCheckEventStop && state->result <= UpdaterCheckResultFailure) {
        firmware_settings_internal_fire_event(app_of(context), static_cast<uint32_t>(state->result));
    }
}

void on_retry_timer(void* context) {
    firmware_settings_internal_fire_event(app_of(context), FirmwareSettingsCheckSceneEventRetry);
}

void on_deadline_timer(void* context) {
    // Posts instead of calling show_result: that call leads to the scene's on_exit, which frees
    // this timer, and it should not be freed from inside its own callback.
    firmware_settings_internal_fire_event(app_of(context), FirmwareSettingsCheckSceneEventDeadline);
}

// Gives nothing back to the caller. The answer arrives through on_check_state, and if none comes
// the deadline timer ends the wait.
void start_check(FirmwareSettings* app) {
    /* Mivo: a check runs already, and its end is the answer as well. */
    if(updater_check_for_update(app->updater) == UpdaterStatusMivo) {
        TIZO_LOG_I(FIRMWARE_SETTINGS_TAG, "A check is under way");
    }
}

void show_result(FirmwareSettings* app, bool up_to_date) {
    // The preset lives in app and not in the scene's data, since the check scene clears its data
    // on exit while the result scene reads the preset on enter. It must therefore be complete
    // before the scene is replaced. The picture paths are kept as pointers, so they have to be
    // literals or live as long.
    FirmwareSettingsCheckResultScenePreset& p = app->check_result_preset;
    if(up_to_date) {
        p.front_image_path = "/ext/apps_assets/firmware/images/checkmark_front_8x8.image";
        tizo_string_set_str(p.front_text, "Up to date");
        p.back_image_path = "/ext/apps_assets/firmware/images/checkmark_back_11x11.image";
        tizo_string_set_str(p.back_primary_text, "Firmware is up to date");
        tizo_string_printf(p.back_detail_text, "Current version %s", updater_get_active_version());
    } else {
        p.front_image_path = "/ext/shared/images/error_front_8x8.image";
        tizo_string_set_str(p.front_text, "Unable to check");
        p.back_image_path = "/ext/shared/images/error_back_11x11.image";
        tizo_string_set_str(p.back_primary_text, "Unable to check\nfor update");
        // Without the reset, "Current version ..." from an earlier check that went well would show
        // under the failure.
        tizo_string_reset(p.back_detail_text);
    }
    // Replaced, not stacked: the result scene leaves by going to the previous scene, which would
    // otherwise be the check and start it over.
    scene_manager_replace_current_scene(app->frame.scene_manager, FirmwareSceneCheckResult);
}

void firmware_settings_internal_scene_check_on_enter(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsCheckScene* data = data_of<FirmwareSettingsCheckScene>(app, FirmwareSceneCheck);
    gui_lock(app->frame.gui);
    data->front_box = front_row(app);
    AnimPlayer* front_spinner = anim_player_alloc(flex_box_get_base(data->front_box));
    anim_player_set_source(front_spinner, "/ext/shared/animations/spinner_front_8x8.anim");
    label(flex_box_get_base(data->front_box), "Checking...");
    // Laid out here and not by back_column, whose spacing is 3: the spinner and its text stand 8
    // apart.
    data->back_box = flex_box(app->frame.back_scene_window, FlexBoxFlowColumn, FlexBoxAlignCenter, 8, AlignCenter);
    AnimPlayer* back_spinner = anim_player_alloc(flex_box_get_base(data->back_box));
    anim_player_set_source(back_spinner, "/ext/shared/animations/spinner_back_16x16.anim");
    label(flex_box_get_base(data->back_box), "Checking for update...");
    gui_unlock(app->frame.gui);
    /* Only a check that ends from now on answers: a result already in the cell is an old one. */
    data->check_subscription = tizo_state_get_subscribe(updater_get_check_state(app->updater), nullptr, on_check_state, app);
    // The same span is kept twice. This one is polled when a failure or a retry comes in; the
    // event loop timer below fires even if neither does. The first takes microseconds and the
    // second milliseconds, hence the division by 1000: 5000000 would become 5000.
    data->timeout_timer = tizo_hal_cortex_timer_get(FIRMWARE_SETTINGS_CHECK_DEADLINE_US);
    data->retry_ms = FIRMWARE_SETTINGS_RETRY_FIRST_MS;
    data->retry_timer = tizo_event_loop_timer_alloc(app->frame.event_loop, on_retry_timer, TizoEventLoopTimerTypeOnce, app);
    /* A check that never ends gives way at the deadline too. */
    data->deadline_timer =
        tizo_event_loop_timer_alloc(app->frame.event_loop, on_deadline_timer, TizoEventLoopTimerTypeOnce, app);
    tizo_event_loop_timer_start(data->deadline_timer, FIRMWARE_SETTINGS_CHECK_DEADLINE_US / 1000);
    // Comes last because a check may end inside this call. Its answer would be lost without the
    // subscription, and a failure needs retry_ms and the retry timer ready.
    start_check(app);
}

bool firmware_settings_internal_scene_check_on_event(const SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsCheckScene* data = data_of<FirmwareSettingsCheckScene>(app, FirmwareSceneCheck);
    // Back isn't consumed, so the scene manager leaves the scene, and on_exit drops the
    // subscription and the timers of a check still under way.
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case FirmwareSettingsCheckSceneEventAvailable:
        // The question takes the check's place, with the menu under it. The question's Back and
        // Cancel look for the menu there.
        scene_manager_replace_current_scene(app->frame.scene_manager, FirmwareSceneDialog);
        return true;
    case FirmwareSettingsCheckSceneEventNotAvailable: show_result(app, true); return true;
    case FirmwareSettingsCheckSceneEventFailure:
        if(tizo_hal_cortex_timer_is_expired(data->timeout_timer)) {
            // Failures before the deadline stay hidden behind the spinner; the one that comes
            // after it is shown.
            show_result(app, false);
        } else if(!tizo_event_loop_timer_is_running(data->retry_timer)) {
            // The wait is used first and doubled afterwards, up to the longest. With a first wait
            // of 500 and a longest of 2000, say, the waits are 500, 1000, 2000, 2000. A failure
            // that arrives while a wait is running neither restarts nor doubles it.
            tizo_event_loop_timer_start(data->retry_timer, data->retry_ms);
            data->retry_ms = std::min(data->retry_ms * 2, FIRMWARE_SETTINGS_RETRY_LONGEST_MS);
        }
        return true;
    case FirmwareSettingsCheckSceneEventRetry:
        // A retry can be queued ahead of the deadline's own event, so the time is looked at once
        // more before another check starts.
        if(tizo_hal_cortex_timer_is_expired(data->timeout_timer)) {
            show_result(app, false);
        } else {
            start_check(app);
        }
        return true;
    case FirmwareSettingsCheckSceneEventDeadline: show_result(app, false); return true;
    default: return false;
    }
}

void firmware_settings_internal_scene_check_on_exit(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsCheckScene* data = data_of<FirmwareSettingsCheckScene>(app, FirmwareSceneCheck);
    // The subscription goes first, since the updater's thread can post through it at any moment;
    // then the timers, which may still be running if the user went back or an answer came early.
    tizo_state_unsubscribe(data->check_subscription);
    tizo_event_loop_timer_free(data->retry_timer);
    tizo_event_loop_timer_free(data->deadline_timer);
    free_boxes(app, &data->front_box, &data->back_box);
    *data = FirmwareSettingsCheckScene{};
}

void on_result_timer(void* context) {
    firmware_settings_internal_fire_event(app_of(context), 0);
}

void firmware_settings_internal_scene_check_result_on_enter(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsCheckResultScene* data = data_of<FirmwareSettingsCheckResultScene>(app, FirmwareSceneCheckResult);
    // Filled by show_result just before this scene is entered. The scene reads it and decides
    // nothing about the result itself.
    const FirmwareSettingsCheckResultScenePreset& p = app->check_result_preset;
    gui_lock(app->frame.gui);
    data->front_box = front_row(app);
    picture(flex_box_get_base(data->front_box), p.front_image_path);
    label(flex_box_get_base(data->front_box), tizo_string_get_cstr(p.front_text), 0);
    data->back_box = back_column(app);
    Widget* back = flex_box_get_base(data->back_box);
    back_picture(back, p.back_image_path);
    label_set_text_align(label(back, tizo_string_get_cstr(p.back_primary_text)), TextAlignCenter);
    // The detail is empty after a failed check; the label is made all the same.
    grey_note(back, tizo_string_get_cstr(p.back_detail_text));
    gui_unlock(app->frame.gui);
    data->timeout_timer = tizo_event_loop_timer_alloc(app->frame.event_loop, on_result_timer, TizoEventLoopTimerTypeOnce, app);
    tizo_event_loop_timer_start(data->timeout_timer, FIRMWARE_SETTINGS_RESULT_SHOW_MS);
}

bool firmware_settings_internal_scene_check_result_on_event(const SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = app_of(context);
    if(!is_custom(event, 0)) return false;
    // The menu, because the check was opened from it and gave its place to this scene.
    scene_manager_previous_scene(app->frame.scene_manager);
    return true;
}

void firmware_settings_internal_scene_check_result_on_exit(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsCheckResultScene* data = data_of<FirmwareSettingsCheckResultScene>(app, FirmwareSceneCheckResult);
    // Back can leave the scene before its time is up. A timer left running would then post its 0
    // to the menu, where 0 starts a check.
    tizo_event_loop_timer_free(data->timeout_timer);
    free_boxes(app, &data->front_box, &data->back_box);
    *data = FirmwareSettingsCheckResultScene{};
}

void firmware_settings_internal_scene_dialog_on_enter(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsDialogScene* data = data_of<FirmwareSettingsDialogScene>(app, FirmwareSceneDialog);
    // Kept in app because Install reads the url and sha256 from it later. It is read again on
    // every enter.
    updater_get_check_info(app->updater, &app->update_info);
    // The answers, colours and events run in parallel: Install is green and sends 0, Cancel is
    // white and sends 1. on_event tests for these two numbers.
    SettingsDialogSpec spec = {"Update available", nullptr, {"Install", "Cancel"}, {kGreen, kWhite}, {0, 1}};
    settings_dialogs_alloc(&data->dialogs, &app->frame, &spec);
    gui_lock(app->frame.gui);
    // The version goes to the back dialog alone; the front shows just the title and the answers.
    dialog_set_text_sub(data->dialogs.back, tizo_string_get_cstr(app->update_info.version));
    gui_unlock(app->frame.gui);
}

bool firmware_settings_internal_scene_dialog_on_event(const SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = app_of(context);
    SceneManager* scenes = app->frame.scene_manager;
    if(event->type == SceneManagerEventTypeBack) {
        // The question may lie on top of the menu, after a check, or be the bottom scene, when a
        // start opened it. With the menu below, false lets the scene manager step back to it;
        // otherwise Back leaves for the settings menu.
        return scene_manager_has_previous_scene(scenes, FirmwareSceneMain) ? false : back_from_bottom(app);
    }
    if(is_custom(event, 0)) {
        // The session must be granted before the install is asked for. On a low battery the
        // explaining scene is stacked on top, so that the question is still there to return to.
        // Any other refusal is just logged and the question stays, so the user can press Install
        // again.
        UpdaterStatus status = updater_session_start(app->updater);
        if(status == UpdaterStatusOk) {
            updater_install_from_url(app->updater, tizo_string_get_cstr(app->update_info.url),
                tizo_string_get_cstr(app->update_info.sha256));
        } else if(status == UpdaterStatusBatteryLow) {
            scene_manager_next_scene(scenes, FirmwareSceneLowBattery);
        } else {
            TIZO_LOG_W(FIRMWARE_SETTINGS_TAG, "No update session: %s", updater_get_status_string(status));
        }
        return true;
    }
    if(is_custom(event, 1)) {
        // The search succeeds if the menu is below. If a start opened the question, there is no
        // menu to go back to, so it takes the question's place and becomes the bottom scene.
        if(!scene_manager_search_and_switch_to_previous_scene(scenes, FirmwareSceneMain)) {
            scene_manager_replace_current_scene(scenes, FirmwareSceneMain);
        }
        return true;
    }
    return false;
}

void firmware_settings_internal_scene_dialog_on_exit(void* context) {
    settings_dialogs_free(&data_of<FirmwareSettingsDialogScene>(app_of(context), FirmwareSceneDialog)->dialogs);
}

// The 40% in these texts, and in the grey note of the scene, is wording only. What counts as too
// low is decided by the updater's status, so a change of that level has to be repeated in the
// texts.
const FirmwareSettingsLowBatteryScenePreset kCharging = {
    "/ext/apps_assets/firmware/images/charging_battery_front_8x8.image", "Charging to 40%\nto start update...",
    "Battery is charging..."};
const FirmwareSettingsLowBatteryScenePreset kNotCharging = {
    "/ext/apps_assets/firmware/images/low_battery_front_8x8.image", "Charge device up\nto 40% to update",
    "Charge your MIVO Bar"};

/* The power service's thread. */
void on_power_event(const void* message, void* context) {
    // Touches no widget and just posts, so the power service doesn't wait for the GUI. Other types
    // of power event are ignored.
    const PowerEvent* event = static_cast<const PowerEvent*>(message);
    if(event->type == PowerEventChargeAmountUpdate) firmware_settings_internal_fire_event(app_of(context), kEventChargeChanged);
    if(event->type == PowerEventUsbConnectionStateUpdate) firmware_settings_internal_fire_event(app_of(context), kEventUsbChanged);
}

void low_battery_show(FirmwareSettings* app, FirmwareSettingsLowBatteryScene* data) {
    // The USB state is read before the lock is taken, which keeps the call to the power service
    // out of it. The widgets must exist already: this runs at the end of on_enter and again on a
    // USB change.
    const FirmwareSettingsLowBatteryScenePreset* p = firmware_settings_low_battery_preset(power_is_usb_connected(app->power));
    gui_lock(app->frame.gui);
    image_set_source(data->front_image, p->front_image_path);
    label_set_text(data->front_label, p->front_text);
    label_set_text(data->back_primary_label, p->back_primary_text);
    gui_unlock(app->frame.gui);
}

void firmware_settings_internal_scene_low_battery_on_enter(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsLowBatteryScene* data = data_of<FirmwareSettingsLowBatteryScene>(app, FirmwareSceneLowBattery);
    // Subscribed before the USB state is first read, so a cable plugged in between the two still
    // brings an event. That event is only posted, so it can't touch labels that are not made yet.
    data->power_event_subscription = tizo_pubsub_subscribe(power_get_pubsub(app->power), on_power_event, app);
    gui_lock(app->frame.gui);
    data->front_box = front_row(app);
    /* "to start update..." takes the width the battery leaves but for a column of the gap. */
    lv_obj_set_style_pad_column(&flex_box_get_base(data->front_box)->obj, 1, 0);
    data->front_image = image_alloc(flex_box_get_base(data->front_box));
    /* Two lines and a descender fill the front's 16 rows only a row closer together. */
    data->front_label = label(flex_box_get_base(data->front_box), "");
    label_set_line_spacing(data->front_label, -2);
    data->back_box = back_column(app);
    Widget* back = flex_box_get_base(data->back_box);
    back_picture(back, kErrorBack);
    data->back_primary_label = label(back, "");
    label_set_text_align(data->back_primary_label, TextAlignCenter);
    grey_note(back, "40% needed to\nstart update");
    gui_unlock(app->frame.gui);
    // Fills the picture and the two empty labels. It takes gui_lock itself, hence the call after
    // the unlock.
    low_battery_show(app, data);
}

bool firmware_settings_internal_scene_low_battery_on_event(const SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = app_of(context);
    if(is_custom(event, kEventChargeChanged)) {
        // Any status but a low battery brings the question back, even one that will refuse the
        // session; the question deals with that. Nothing is installed from here: the user has to
        // choose Install again.
        if(updater_get_allowance_status(app->updater) != UpdaterStatusBatteryLow) {
            scene_manager_previous_scene(app->frame.scene_manager);
        }
        return true;
    }
    if(is_custom(event, kEventUsbChanged)) {
        low_battery_show(app, data_of<FirmwareSettingsLowBatteryScene>(app, FirmwareSceneLowBattery));
        return true;
    }
    return false;
}

void firmware_settings_internal_scene_low_battery_on_exit(void* context) {
    FirmwareSettings* app = app_of(context);
    FirmwareSettingsLowBatteryScene* data = data_of<FirmwareSettingsLowBatteryScene>(app, FirmwareSceneLowBattery);
    // Unsubscribed before the boxes go, so the power service's thread posts nothing more for a
    // scene that is being taken down.
    tizo_pubsub_unsubscribe(power_get_pubsub(app->power), data->power_event_subscription);
    free_boxes(app, &data->front_box, &data->back_box);
    *data = FirmwareSettingsLowBatteryScene{};
}

// The order is enter, exit, event, size, while the functions above stand as enter, event, exit.
// Enter and exit have the same signature, so the compiler would accept them swapped. The size must
// be that of the type the scene passes to data_of.
const Scene firmware_settings_internal_scene_main = {firmware_settings_internal_scene_main_on_enter, firmware_settings_internal_scene_main_on_exit, firmware_settings_internal_scene_main_on_event, sizeof(FirmwareSettingsMainScene)};
const Scene firmware_settings_internal_scene_settings = {firmware_settings_internal_scene_settings_on_enter, firmware_settings_internal_scene_settings_on_exit, firmware_settings_internal_scene_settings_on_event, sizeof(FirmwareSettingsSettingsScene)};
const Scene firmware_settings_internal_scene_check = {firmware_settings_internal_scene_check_on_enter, firmware_settings_internal_scene_check_on_exit, firmware_settings_internal_scene_check_on_event, sizeof(FirmwareSettingsCheckScene)};
const Scene firmware_settings_internal_scene_check_result = {firmware_settings_internal_scene_check_result_on_enter, firmware_settings_internal_scene_check_result_on_exit, firmware_settings_internal_scene_check_result_on_event, sizeof(FirmwareSettingsCheckResultScene)};
const Scene firmware_settings_internal_scene_dialog = {firmware_settings_internal_scene_dialog_on_enter, firmware_settings_internal_scene_dialog_on_exit, firmware_settings_internal_scene_dialog_on_event, sizeof(FirmwareSettingsDialogScene)};
const Scene firmware_settings_internal_scene_low_battery = {firmware_settings_internal_scene_low_battery_on_enter, firmware_settings_internal_scene_low_battery_on_exit, firmware_settings_internal_scene_low_battery_on_event, sizeof(FirmwareSettingsLowBatteryScene)};

} // namespace

// Outside the unnamed namespace, so other files can call it. The preset returned is a constant
// that lives as long as the program; the caller doesn't free it.
const FirmwareSettingsLowBatteryScenePreset* firmware_settings_low_battery_preset(bool usb_connected) {
    return usb_connected ? &kCharging : &kNotCharging;
}

// The entries must stand in the order of FirmwareSceneId: the position is all that ties a scene to
// its id here.
const SceneArray firmware_settings_internal_scenes[FirmwareSceneCount] = {
    &firmware_settings_internal_scene_main, &firmware_settings_internal_scene_settings, &firmware_settings_internal_scene_check, &firmware_settings_internal_scene_check_result, &firmware_settings_internal_scene_dialog, &firmware_settings_internal_scene_low_battery};
