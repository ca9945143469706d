/* The smart-home settings' entry (describe or run), the application-wide events and the
 * scenes: the menu, pairing, the commissioning's three outcomes, forgetting and the restart. */
#include "matter_settings_i.h"

#include <app_desc.h>
#include <core/memmgr.h>
#include <power.h>

namespace {

// Drives the application as a stack of scenes over one SettingsFrame. matter_settings_entry sets
// up the frame, the Wi-Fi poller and the Matter subscription, enters the main scene and blocks in
// settings_frame_run until the loop stops. Menu choices and Matter news both arrive as events:
// on_app_event takes the commissioning and lost Wi-Fi ones whatever scene shows, and the others
// are left to the current scene's handler. Scenes build their views on entry and free them on
// exit; main and pairing, which can give up halfway through entry, record in ui_initialized
// whether there is anything to free.
constexpr const char* kInfoFront = "/ext/apps_assets/settings/images/info_front_7x7.image";
constexpr const char* kSpinnerFront = "/ext/apps_assets/settings/images/spinner_front_7x7.image";
constexpr const char* kSpinnerBack = "/ext/apps_assets/settings/images/spinner_back_16x16.image";
constexpr const char* kLogo = "/ext/apps_assets/matter_settings/images/matter_back_14x14.image";
constexpr uint32_t kRebootAfterMs = 2500;

bool on_app_event(uint32_t event, void* context);

const SettingsFrameConfig kConfig = {
    "matter_settings", 8, matter_scenes, SceneIdCount, "SMART HOME", nullptr, true, false, on_app_event,
};

MatterSettings* app_of(void* context) {
    return static_cast<MatterSettings*>(context);
}

// The cast is unchecked: T has to be the type whose size the scene's Scene record gives, or the
// fields land outside the scene's data.
template <typename T>
T* data_of(MatterSettings* app, SceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

bool is_custom(const SceneManagerEvent* event, uint32_t code) {
    return event->type == SceneManagerEventTypeCustom && event->event == code;
}

/* The commissioning's progress replaces whatever shows; a lost Wi-Fi link hands over. */
bool on_app_event(uint32_t event, void* context) {
    MatterSettings* app = app_of(context);
    // Indexed by the event's number: 1 gives SceneIdCommissionStart, 2 SceneIdCommissionDone and 3
    // SceneIdCommissionFail. Entry 0 only fills the gap, as the range check below starts at 1.
    static const SceneId kOutcomes[] = {SceneIdMain, SceneIdCommissionStart, SceneIdCommissionDone, SceneIdCommissionFail};
    if(event >= AppEventMatterCommStart && event <= AppEventMatterCommFail) {
        // Replacing keeps the scenes below, so a commissioning begun from the menu still has the
        // main scene to go back to. The outcome is pushed on top only when the manager reports
        // that nothing was replaced.
        if(!scene_manager_replace_current_scene(app->frame.scene_manager, kOutcomes[event])) {
            scene_manager_next_scene(app->frame.scene_manager, kOutcomes[event]);
        }
        return true;
    }
    if(event == AppEventRequiredWifiNotAvailable) {
        settings_frame_replace_app(&app->frame, "wifi_settings", nullptr);
        return true;
    }
    // Events 5 to 8 come through here unhandled and are answered by the main scene and the forget
    // question.
    return false;
}

/* Matter service thread: commissioning news become events 1 to 3. NeverStarted (0) is no news
 * and would read as "about to exit". A window a restart closed is a commissioning that can no
 * longer happen: the codes on the screen open nothing. */
void on_matter(const void* message, void* context) {
    const MatterEvent* event = static_cast<const MatterEvent*>(message);
    if(event->type == MatterEventTypeCommissioningWindow && event->window.state == MatterWindowStateClosedByRestart) {
        // Sent as event 3, the same as a failed commissioning, so the codes give way to "Cannot
        // connect".
        settings_frame_send_event(&app_of(context)->frame, static_cast<uint32_t>(MatterCommissioningStatusFailed));
        return;
    }
    if(event->type != MatterEventTypeCommissioning) return;
    MatterCommissioningStatus status = event->commissioning.status;
    if(status < MatterCommissioningStatusStarted || status > MatterCommissioningStatusFailed) return;
    // The cast works because the statuses Started to Failed have the same numbers as
    // AppEventMatterCommStart to AppEventMatterCommFail; renumbering one enum means renumbering
    // the other. Only the event is sent from this thread, and the scene change follows in
    // on_app_event.
    settings_frame_send_event(&app_of(context)->frame, static_cast<uint32_t>(status));
}

// Returns false so that Back stays unconsumed and the scene manager pops the scene. With the main
// scene below, that pop is all that happens; without it, the settings menu has been asked for
// first.
bool leave(MatterSettings* app) {
    matter_settings_exit_if_last(app);
    return false;
}

void main_on_item(uint32_t index, void* context) {
    /* GUI thread under gui_lock. */
    MatterSettings* app = app_of(context);
    // The index is stored before the event goes out, because the main scene's handler reads it
    // when the event arrives. It is atomic as the writer is the GUI thread and the reader the
    // application's.
    data_of<MatterScene>(app, SceneIdMain)->menu_idx.store(index);
    settings_frame_send_event(&app->frame, AppEventSceneEventsStart);
}

void matter_scene_main_on_enter(void* context) {
    MatterSettings* app = app_of(context);
    MatterScene* data = data_of<MatterScene>(app, SceneIdMain);
    // Cleared before the early returns below, so that on_exit does not free submenus that were not
    // built in this entry.
    data->ui_initialized = false;
    MatterCommissionedFabrics fabrics = {};
    MatterStatus status = matter_get_commissioned_fabrics(app->matter, &fabrics);
    if(status != MatterStatusOk) {
        TIZO_LOG_E(MATTER_SETTINGS_TAG, "Commissioned fabrics unknown: %d", static_cast<int>(status));
        // Without the number of pairings there is no menu to choose, so the loop is stopped:
        // settings_frame_run returns and the entry cleans up.
        tizo_event_loop_stop(app->frame.event_loop);
        return;
    }
    // No pairings means nothing to forget, so the menu is skipped. The change of scene is left to
    // on_event and no views are built here.
    if(fabrics.count == 0) {
        settings_frame_send_event(&app->frame, AppEventNoPairing);
        return;
    }
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    settings_frame_set_nav_bar_visible(&app->frame, true);
    for(int i = 0; i < 2; i++) {
        data->submenus[i] = submenu_alloc(windows[i]);
        // Both displays list the same rows, but only the front submenu gets a callback, so a
        // choice is reported from one place. The numbers 0 and 1 are what main_on_item receives as
        // index.
        submenu_add_item(data->submenus[i], "Pair new controller", 0, i == 0 ? main_on_item : nullptr, app);
        submenu_add_item(data->submenus[i], "Forget all pairings", 1, i == 0 ? main_on_item : nullptr, app);
    }
    gui_unlock(app->frame.gui);
    data->ui_initialized = true;
}

bool matter_scene_main_on_event(const SceneManagerEvent* event, void* context) {
    MatterSettings* app = app_of(context);
    MatterScene* data = data_of<MatterScene>(app, SceneIdMain);
    if(event->type == SceneManagerEventTypeBack) return leave(app);
    if(is_custom(event, AppEventSceneEventsStart)) {
        // Index 0 is "Pair new controller"; the other row, 1, leads to the forget question.
        scene_manager_next_scene(app->frame.scene_manager, data->menu_idx.load() == 0 ? SceneIdPairing : SceneIdForgetConfirm);
        return true;
    }
    if(is_custom(event, AppEventNoPairing)) {
        // Replaced rather than covered: with no main scene left below, Back from pairing goes to
        // the settings menu instead of to a menu that would send the user straight here again.
        scene_manager_replace_current_scene(app->frame.scene_manager, SceneIdPairing);
        return true;
    }
    return false;
}

void matter_scene_main_on_exit(void* context) {
    MatterSettings* app = app_of(context);
    MatterScene* data = data_of<MatterScene>(app, SceneIdMain);
    if(!data->ui_initialized) return;
    gui_lock(app->frame.gui);
    submenu_free(data->submenus[0]);
    submenu_free(data->submenus[1]);
    gui_unlock(app->frame.gui);
    data->ui_initialized = false;
}

void matter_scene_pairing_on_enter(void* context) {
    MatterSettings* app = app_of(context);
    MatterScenePairing* data = data_of<MatterScenePairing>(app, SceneIdPairing);
    data->ui_initialized = false;
    // Checked before the commissioning window is asked for, so without a link no window is opened.
    // on_app_event answers the event by switching to the Wi-Fi settings.
    if(wifi_poller_get_state(app->wifi_poller) != WifiPollerStateLinkUp) {
        settings_frame_send_event(&app->frame, AppEventRequiredWifiNotAvailable);
        return;
    }
    MatterCommissioningInfo info = {};
    // Opens the window and fills in both codes in one call; entering this scene again asks for a
    // window again.
    MatterStatus status = matter_enable_commissioning(app->matter, &info);
    if(status != MatterStatusOk) {
        TIZO_LOG_E(MATTER_SETTINGS_TAG, "Commissioning window refused: %d", static_cast<int>(status));
        tizo_event_loop_stop(app->frame.event_loop);
        return;
    }
    // Both arrays are read as C strings further on, by strlen and by the label, so a terminator is
    // forced into the last byte in case the service filled them to the end.
    info.qr_code[sizeof(info.qr_code) - 1] = '\0';
    info.manual_code[sizeof(info.manual_code) - 1] = '\0';
    gui_lock(app->frame.gui);
    data->front_prompt = status_view_alloc(app->frame.front_scene_window);
    status_view_set_icon(data->front_prompt, kInfoFront);
    status_view_set_header(data->front_prompt, "Look at back\nscreen");
    data->back_codes = matter_code_view_alloc(app->frame.back_scene_window);
    matter_code_view_set_logo_path(data->back_codes, kLogo);
    matter_code_view_set_codes(data->back_codes, info.qr_code, info.manual_code);
    gui_unlock(app->frame.gui);
    data->ui_initialized = true;
}

bool matter_scene_pairing_on_event(const SceneManagerEvent* event, void* context) {
    // leave runs only for Back, and as it returns false the handler's result is false for every
    // event.
    return event->type == SceneManagerEventTypeBack && leave(app_of(context));
}

void matter_scene_pairing_on_exit(void* context) {
    MatterSettings* app = app_of(context);
    MatterScenePairing* data = data_of<MatterScenePairing>(app, SceneIdPairing);
    // Entry without Wi-Fi or with a refused window built no views, so there is nothing to free.
    if(!data->ui_initialized) return;
    gui_lock(app->frame.gui);
    status_view_free(data->front_prompt);
    matter_code_view_free(data->back_codes);
    gui_unlock(app->frame.gui);
    data->ui_initialized = false;
}

void status_enter(MatterSettings* app, SceneId scene, const char* front, const char* back, const char* header,
    const char* text) {
    settings_status_views_alloc(&data_of<MatterSceneStatus>(app, scene)->views, &app->frame, front, back, header, text);
}

// Serves the four status scenes. Only the reboot scene assigns timer; the other three rely on it
// being null in their scene data. The timer goes before the views, and clearing the pointer keeps
// a later exit from freeing it twice.
void status_exit(MatterSettings* app, SceneId scene) {
    MatterSceneStatus* data = data_of<MatterSceneStatus>(app, scene);
    if(data->timer) tizo_event_loop_timer_free(data->timer);
    data->timer = nullptr;
    settings_status_views_free(&data->views, &app->frame);
}

void matter_scene_commission_start_on_enter(void* context) {
    status_enter(app_of(context), SceneIdCommissionStart, kSpinnerFront, kSpinnerBack, "Connecting...",
        "Might take a few minutes");
}
void matter_scene_commission_start_on_exit(void* context) {
    status_exit(app_of(context), SceneIdCommissionStart);
}
bool matter_scene_commission_start_on_event(const SceneManagerEvent* event, void* context) {
    UNUSED(context);
    // Returning true consumes Back, so the user stays on the spinner until an outcome event
    // replaces this scene.
    return event->type == SceneManagerEventTypeBack;
}

void matter_scene_commission_done_on_enter(void* context) {
    status_enter(app_of(context), SceneIdCommissionDone, "/ext/apps_assets/settings/images/checkmark_front_8x6.image",
        "/ext/apps_assets/settings/images/checkmark_back_12x10.image", "Connected", nullptr);
}
void matter_scene_commission_done_on_exit(void* context) {
    status_exit(app_of(context), SceneIdCommissionDone);
}
void matter_scene_commission_fail_on_enter(void* context) {
    status_enter(app_of(context), SceneIdCommissionFail, "/ext/apps_assets/settings/images/cross_front_7x7.image",
        "/ext/apps_assets/settings/images/cross_back_10x11.image", "Cannot connect", nullptr);
}
void matter_scene_commission_fail_on_exit(void* context) {
    status_exit(app_of(context), SceneIdCommissionFail);
}
// Shared by the success and failure scenes: Back leads to the main scene if it lies below,
// otherwise to the settings menu.
bool outcome_event(const SceneManagerEvent* event, void* context) {
    return event->type == SceneManagerEventTypeBack && leave(app_of(context));
}

// Called from the application's event loop once the wait is over. The power record is held just
// for the one request.
void on_reboot_timer(void* context) {
    Power* power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    TIZO_LOG_I(MATTER_SETTINGS_TAG, "Restarting after forgetting all pairings");
    power_reboot(power, PowerRebootNormal);
    tizo_record_close(RECORD_POWER);
    UNUSED(context);
}

void matter_scene_reboot_on_enter(void* context) {
    MatterSettings* app = app_of(context);
    status_enter(app, SceneIdReboot, kSpinnerFront, kSpinnerBack, "Restarting device...", nullptr);
    MatterSceneStatus* data = data_of<SettingsSceneReboot>(app, SceneIdReboot);
    /* The loop keeps running while the message shows. */
    data->timer = tizo_event_loop_timer_alloc(app->frame.event_loop, on_reboot_timer, TizoEventLoopTimerTypeOnce, app);
    // The wait leaves 2500 ms to read the message. Leaving the scene earlier frees the timer in
    // status_exit.
    tizo_event_loop_timer_start(data->timer, kRebootAfterMs);
}
void matter_scene_reboot_on_exit(void* context) {
    status_exit(app_of(context), SceneIdReboot);
}
bool matter_scene_reboot_on_event(const SceneManagerEvent* event, void* context) {
    UNUSED(context);
    // Back is consumed here as well, so the user cannot leave while the restart is pending.
    return event->type == SceneManagerEventTypeBack;
}

void forget_enter(void* context) {
    MatterSettings* app = app_of(context);
    // The pairs line up by position: "Forget" goes with 0xED0018 and AppEventForget, "Cancel" with
    // 0xFFFFFF and AppEventCancel. A change of order has to be made in all three.
    SettingsDialogSpec spec = {"Forget all\npairings?", "Forget all pairings?", {"Forget", "Cancel"},
        {0xED0018, 0xFFFFFF}, {AppEventForget, AppEventCancel}};
    settings_dialogs_alloc(&data_of<MatterSceneForgetConfirm>(app, SceneIdForgetConfirm)->dialogs, &app->frame, &spec);
}

bool forget_event(const SceneManagerEvent* event, void* context) {
    MatterSettings* app = app_of(context);
    if(is_custom(event, AppEventForget)) {
        // The reset hangs on this answer alone; opening the question or cancelling it leaves the
        // pairings as they are.
        MatterStatus status = matter_factory_reset(app->matter);
        if(status != MatterStatusOk) TIZO_LOG_E(MATTER_SETTINGS_TAG, "Matter reset failed: %d", static_cast<int>(status));
        // Replacing takes the question off the stack, so it no longer lies under the restart
        // message.
        scene_manager_replace_current_scene(app->frame.scene_manager, SceneIdReboot);
        return true;
    }
    if(is_custom(event, AppEventCancel)) {
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    return false;
}

// Needs no ui_initialized check, because forget_enter has no early return before the dialogs are
// built.
void forget_exit(void* context) {
    settings_dialogs_free(&data_of<MatterSceneForgetConfirm>(app_of(context), SceneIdForgetConfirm)->dialogs);
}

// In these records the last field is the size of the scene's data and must belong to the type its
// handlers pass to data_of.
const Scene matter_scene_main = {matter_scene_main_on_enter, matter_scene_main_on_exit, matter_scene_main_on_event, sizeof(MatterScene)};
const Scene matter_scene_pairing = {matter_scene_pairing_on_enter, matter_scene_pairing_on_exit, matter_scene_pairing_on_event, sizeof(MatterScenePairing)};
const Scene matter_scene_commission_start = {matter_scene_commission_start_on_enter, matter_scene_commission_start_on_exit, matter_scene_commission_start_on_event, sizeof(SettingsSceneCommissionStart)};
const Scene matter_scene_commission_done = {matter_scene_commission_done_on_enter, matter_scene_commission_done_on_exit, outcome_event, sizeof(MatterSceneCommissionDone)};
const Scene matter_scene_commission_fail = {matter_scene_commission_fail_on_enter, matter_scene_commission_fail_on_exit, outcome_event, sizeof(SettingsSceneCommissionFail)};
const Scene matter_scene_reboot = {matter_scene_reboot_on_enter, matter_scene_reboot_on_exit, matter_scene_reboot_on_event, sizeof(SettingsSceneReboot)};
const Scene kForget = {forget_enter, forget_exit, forget_event, sizeof(MatterSceneForgetConfirm)};

} // namespace

// A SceneId is the index into this array, so the order has to follow the enum: kForget stands last
// because SceneIdForgetConfirm is 6.
const SceneArray matter_scenes[SceneIdCount] = {&matter_scene_main, &matter_scene_pairing, &matter_scene_commission_start, &matter_scene_commission_done, &matter_scene_commission_fail, &matter_scene_reboot, &kForget};

// Does nothing while the main scene lies below. It asks for the settings menu when Back is pressed
// on the main scene itself, or on a scene that took its place because there were no pairings.
void matter_settings_exit_if_last(MatterSettings* app) {
    if(!scene_manager_has_previous_scene(app->frame.scene_manager, SceneIdMain)) {
        settings_frame_return_to_menu(&app->frame);
    }
}

extern "C" int32_t matter_settings_entry(void* arg) {
    if(arg) {
        settings_app_descriptor_set(static_cast<SettingsAppDescriptor*>(arg), "Smart home",
            "/ext/apps_assets/matter_settings/images/house_front_8x8.image",
            "/ext/apps_assets/matter_settings/images/house_back_11x11.image");
        return 0;
    }
    MatterSettings* app = static_cast<MatterSettings*>(tizo_malloc(sizeof(MatterSettings)));
    settings_frame_alloc(&app->frame, &kConfig, app);
    app->wifi_poller = wifi_poller_alloc();
    app->matter = static_cast<Matter*>(tizo_record_open(RECORD_MATTER));
    app->matter_subscription = tizo_pubsub_subscribe(matter_get_pubsub(app->matter), on_matter, app);
    // The first scene comes last in the setup: main asks app->matter for the pairings on entry,
    // and pairing reads the Wi-Fi poller.
    scene_manager_next_scene(app->frame.scene_manager, SceneIdMain);
    settings_frame_run(&app->frame);
    // on_matter sends into the frame from the Matter service's thread, so the subscription has to
    // end before the frame is freed. Matter's record stays open until after that, as its pubsub is
    // needed here.
    tizo_pubsub_unsubscribe(matter_get_pubsub(app->matter), app->matter_subscription);
    settings_frame_free(&app->frame);
    tizo_record_close(RECORD_MATTER);
    wifi_poller_free(app->wifi_poller);
    tizo_free(app);
    return 0;
}
