/* The account settings' scenes: waiting for the cloud, the not-linked menu, the pairing code,
 * the linked account, its menu, the unlink question and "Cannot connect". */
#include "account_settings_i.h"

#include <dialog.h>

namespace {

constexpr const char* kSpinnerFront = "/ext/shared/animations/spinner_front_8x8.anim";
constexpr const char* kSpinnerBack = "/ext/shared/animations/spinner_back_16x16.anim";
constexpr uint32_t kRed = 0xED0018;
constexpr uint32_t kWhite = 0xFFFFFF;

AccountSettings* app_of(void* context) {
    return static_cast<AccountSettings*>(context);
}

// T must be the type whose size stands in the same scene's entry at the end of the file, since the
// cast is unchecked and the scene manager reserves that many bytes.
template <typename T>
T* data_of(AccountSettings* app, AccountSceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

// Tests the type first, because the number is an application event code only for custom events.
bool is_custom(const SceneManagerEvent* event, uint32_t code) {
    return event->type == SceneManagerEventTypeCustom && event->event == code;
}

bool is_back(const SceneManagerEvent* event) {
    return event->type == SceneManagerEventTypeBack;
}

/* Back to the settings menu; the scene stays shown until the loader stops the application. */
bool to_menu(AccountSettings* app) {
    settings_frame_return_to_menu(&app->frame);
    return true;
}

// Used wherever the cloud cannot be reached for lack of a network; another application takes over,
// so no scene of this one follows.
bool to_wifi(AccountSettings* app) {
    settings_frame_replace_app(&app->frame, "wifi_settings", nullptr);
    return true;
}

// Swaps the current scene instead of stacking a new one on it, for steps that should not be
// returned to. It returns true so a handler can end with it.
bool replace(AccountSettings* app, AccountSceneId scene) {
    scene_manager_replace_current_scene(app->frame.scene_manager, scene);
    return true;
}

/* GUI thread under gui_lock: a short Ok or Start is the scene's own event. */
bool on_ok_key(const InputEvent* event, void* context) {
    // Other keys, and the press, release or long forms of these two, are passed on, so Back still
    // reaches the scene.
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    // Runs on the GUI thread, so it only queues. The number means what the current scene makes of
    // it: a new code, the linked account's menu, or the Wi-Fi settings.
    settings_frame_send_event(&app_of(context)->frame, AppEventSceneEventsStart);
    return true;
}

// Registers on the main layer for scenes whose views take no keys themselves. The context is the
// instance, which on_ok_key needs to find the frame.
void add_ok_key(AccountSettings* app) {
    gui_lock(app->frame.gui);
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), on_ok_key, app);
    gui_unlock(app->frame.gui);
}

// Must be paired with add_ok_key in the scene's exit, or a short Ok in the next scene would still
// send this event as well.
void remove_ok_key(AccountSettings* app) {
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), on_ok_key);
    gui_unlock(app->frame.gui);
}

void account_scene_connecting_on_enter(void* context) {
    AccountSettings* app = app_of(context);
    settings_status_views_alloc(&data_of<SceneConnecting>(app, AccountSceneConnecting)->statuses, &app->frame,
        kSpinnerFront, kSpinnerBack, "Connecting...", nullptr);
}

// The event says only that something changed, so the handler asks the model and moves on once the
// cloud is connected, linked or not. While it is not connected, the event is consumed and the
// spinner stays.
bool account_scene_connecting_on_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    if(is_back(event)) return to_menu(app);
    if(is_custom(event, AppEventWifiDisconnected)) return to_wifi(app);
    if(!is_custom(event, AppEventAccountStateChange)) return false;
    switch(account_model_get_state(app->model)) {
    case AccountModelStateConnectedNotLinked: return replace(app, AccountSceneNotLinkedMenu);
    case AccountModelStateConnectedLinked: return replace(app, AccountSceneLinkedInfo);
    default: return true;
    }
}

void account_scene_connecting_on_exit(void* context) {
    AccountSettings* app = app_of(context);
    settings_status_views_free(&data_of<SceneConnecting>(app, AccountSceneConnecting)->statuses, &app->frame);
}

// The item's value is the custom event it sends when chosen, which the handler below compares
// against.
const SettingsSubmenuItem kNotLinkedItems[] = {{"Get pairing code", SceneEventRequestPin}};

void account_scene_not_linked_menu_on_enter(void* context) {
    AccountSettings* app = app_of(context);
    settings_submenus_alloc(&data_of<SceneNotLinkedMenu>(app, AccountSceneNotLinkedMenu)->menus, &app->frame, kNotLinkedItems,
        COUNT_OF(kNotLinkedItems), SceneEventRequestPin);
}

bool account_scene_not_linked_menu_on_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    if(is_back(event)) return to_menu(app);
    if(is_custom(event, AppEventWifiDisconnected)) return to_wifi(app);
    // The link was completed while the menu was open. The connecting scene then picks the right
    // scene by the state at the next change.
    if(is_custom(event, AppEventAccountLinkDone)) return replace(app, AccountSceneConnecting);
    if(!is_custom(event, SceneEventRequestPin)) return false;
    // The menu may have been open for a while, so the account is checked again at the moment of
    // choosing: a linked one needs no code, and without a connection none could be requested.
    if(account_model_is_linked(app->model)) return replace(app, AccountSceneLinkedInfo);
    if(account_model_get_state(app->model) == AccountModelStateNotConnected) return replace(app, AccountSceneConnecting);
    // Stacked, not replaced, so this menu lies beneath the code scene and Back can return to it.
    scene_manager_next_scene(app->frame.scene_manager, AccountSceneLinkPin);
    return true;
}

void account_scene_not_linked_menu_on_exit(void* context) {
    AccountSettings* app = app_of(context);
    settings_submenus_free(&data_of<SceneNotLinkedMenu>(app, AccountSceneNotLinkedMenu)->menus, &app->frame);
}

// A countdown that ends sends the same event as the Ok key, so an expired code is renewed in the
// same way as one the owner asks for.
void on_code_ended(void* context) {
    /* GUI thread under gui_lock. */
    settings_frame_send_event(&app_of(context)->frame, SceneEventRequestPin);
}

void request_pin(AccountSettings* app) {
    SceneLinkPin* data = data_of<SceneLinkPin>(app, AccountSceneLinkPin);
    gui_lock(app->frame.gui);
    // A null code brings back the spinner on both displays, so an old code is not left standing
    // while a new one is awaited.
    link_pin_view_set_state(data->front, nullptr, 0);
    link_pin_view_set_state(data->back, nullptr, 0);
    gui_unlock(app->frame.gui);
    // Marks the wait as open before the request goes out; the code's arrival clears it, and a
    // timeout counts only while it is set.
    data->waiting = true;
    account_model_request_link_pin(app->model);
}

void account_scene_link_pin_on_enter(void* context) {
    AccountSettings* app = app_of(context);
    SceneLinkPin* data = data_of<SceneLinkPin>(app, AccountSceneLinkPin);
    // The views, the countdown callback and the key are set up under one lock, so the GUI thread
    // does not see the scene half built.
    gui_lock(app->frame.gui);
    data->front = link_pin_view_front_alloc(app->frame.front_scene_window);
    // Only the front view gets the callback. Both views count down the same code, and a callback
    // on each would request two new ones.
    link_pin_view_set_callback(data->front, on_code_ended, app);
    data->back = link_pin_view_back_alloc(app->frame.back_scene_window);
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), on_ok_key, app);
    gui_unlock(app->frame.gui);
    // Called after the lock is released, since request_pin takes it itself and then calls the
    // model, which waits for the MQTT service.
    request_pin(app);
}

bool account_scene_link_pin_on_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    SceneLinkPin* data = data_of<SceneLinkPin>(app, AccountSceneLinkPin);
    // Back is not consumed here, unlike in the menus that leave the application, so the scene
    // manager handles it.
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case SceneEventRequestPin: request_pin(app); return true;
    case AppEventAccountLinkPin:
        // From here a timeout still in the queue belongs to a wait already answered and is
        // swallowed below.
        data->waiting = false;
        gui_lock(app->frame.gui);
        // Shows the instance's own copy: on_app_event took it from the hand-over buffer, under the
        // mutex, before this handler got the event.
        link_pin_view_set_state(data->front, app->link_pin, app->pin_valid_untill);
        link_pin_view_set_state(data->back, app->link_pin, app->pin_valid_untill);
        gui_unlock(app->frame.gui);
        return true;
    // Still waiting means three seconds passed without a code, which leads to "Cannot connect";
    // otherwise the timeout came too late and the code stays shown.
    case AppEventAccountLinkPinTimeout: return data->waiting ? replace(app, AccountSceneError) : true;
    case AppEventAccountLinkDone: return replace(app, AccountSceneConnecting);
    case AppEventWifiDisconnected: return to_wifi(app);
    default: return false;
    }
}

void account_scene_link_pin_on_exit(void* context) {
    AccountSettings* app = app_of(context);
    SceneLinkPin* data = data_of<SceneLinkPin>(app, AccountSceneLinkPin);
    /* A code asked for but not come yet has no one left to show it to. */
    tizo_timer_stop(app->model->link_timeout_timer);
    // The key is removed under the same lock that frees the views, so no Ok is taken for a scene
    // half torn down.
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), on_ok_key);
    link_pin_view_free(data->front);
    link_pin_view_free(data->back);
    gui_unlock(app->frame.gui);
    data->front = nullptr;
    data->back = nullptr;
}

// Reads the address before taking gui_lock, because the model waits for the MQTT service and the
// GUI thread should not be held up for that.
void account_scene_linked_info_on_enter(void* context) {
    AccountSettings* app = app_of(context);
    SceneLinkedInfo* data = data_of<SceneLinkedInfo>(app, AccountSceneLinkedInfo);
    TizoString* email = tizo_string_alloc();
    account_settings_get_short_email(app, email);
    gui_lock(app->frame.gui);
    data->front = account_info_view_front_alloc(app->frame.front_scene_window);
    account_info_view_set_state(data->front, tizo_string_get_cstr(email));
    data->back = account_info_view_back_alloc(app->frame.back_scene_window);
    account_info_view_set_state(data->back, tizo_string_get_cstr(email));
    gui_unlock(app->frame.gui);
    tizo_string_free(email);
    // Outside the locked block, because add_ok_key takes gui_lock itself.
    add_ok_key(app);
}

// Ok opens the account's menu on top of this scene, while Back leaves the application. A lost
// Wi-Fi connection is not handled, since the address can be shown without one.
bool account_scene_linked_info_on_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    if(is_back(event)) return to_menu(app);
    if(!is_custom(event, SceneEventConfirm)) return false;
    scene_manager_next_scene(app->frame.scene_manager, AccountSceneLinkedMenu);
    return true;
}

void account_scene_linked_info_on_exit(void* context) {
    AccountSettings* app = app_of(context);
    SceneLinkedInfo* data = data_of<SceneLinkedInfo>(app, AccountSceneLinkedInfo);
    // The key goes before the views, in the reverse of the order on entering, and outside the
    // block below because it takes the lock itself.
    remove_ok_key(app);
    gui_lock(app->frame.gui);
    account_info_view_free(data->front);
    account_info_view_free(data->back);
    gui_unlock(app->frame.gui);
    data->front = nullptr;
    data->back = nullptr;
}

// Uses the same number as the Ok event of the account scene before it; each handler acts on it for
// its own scene only.
const SettingsSubmenuItem kLinkedItems[] = {{"Unlink account", SceneEventConfirm}};

void account_scene_linked_menu_on_enter(void* context) {
    AccountSettings* app = app_of(context);
    settings_submenus_alloc(&data_of<SceneLinkedMenu>(app, AccountSceneLinkedMenu)->menus, &app->frame, kLinkedItems,
        COUNT_OF(kLinkedItems), SceneEventConfirm);
}

bool account_scene_linked_menu_on_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    // The account was unlinked while the menu was open, so its items no longer apply and the
    // connecting scene waits for the new state.
    if(is_custom(event, AppEventAccountUnlinked)) return replace(app, AccountSceneConnecting);
    if(!is_custom(event, SceneEventConfirm)) return false;
    // Stacked above the menu, so Cancel in the question returns to it.
    scene_manager_next_scene(app->frame.scene_manager, AccountSceneUnlink);
    return true;
}

void account_scene_linked_menu_on_exit(void* context) {
    AccountSettings* app = app_of(context);
    settings_submenus_free(&data_of<SceneLinkedMenu>(app, AccountSceneLinkedMenu)->menus, &app->frame);
}

void account_scene_unlink_on_enter(void* context) {
    AccountSettings* app = app_of(context);
    SceneUnlink* data = data_of<SceneUnlink>(app, AccountSceneUnlink);
    TizoString* email = tizo_string_alloc();
    // The address is fetched before the dialogs are built and before the lock is taken, because
    // reading it waits for the MQTT service.
    account_settings_get_short_email(app, email);
    // Labels, colors and events are matched by position: the first option is Unlink in red with
    // SceneEventUnlink, the second Cancel in white with SceneEventCancel. The text left null here
    // is set below.
    SettingsDialogSpec spec = {
        "Unlink", nullptr, {"Unlink", "Cancel"}, {kRed, kWhite}, {SceneEventUnlink, SceneEventCancel}};
    settings_dialogs_alloc(&data->dialogs, &app->frame, &spec);
    gui_lock(app->frame.gui);
    // Front and back dialogs get the same address and the same selected option, so the two
    // displays agree from the start.
    for(Dialog* dialog : {data->dialogs.front, data->dialogs.back}) {
        dialog_set_text_sub(dialog, tizo_string_get_cstr(email));
        dialog_select_option(dialog, 1);
    }
    gui_unlock(app->frame.gui);
    tizo_string_free(email);
}

// Cancel has a number of its own, one above Unlink, because this scene must tell two answers apart
// where the others need one event.
bool account_scene_unlink_on_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    if(is_custom(event, SceneEventUnlink)) {
        account_model_unlink(app->model);
        return to_menu(app);
    }
    if(is_custom(event, SceneEventCancel)) {
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    // Unlinked by some other way while the question is open: there is nothing left to ask, so the
    // scene gives way to the connecting one.
    if(is_custom(event, AppEventAccountUnlinked)) return replace(app, AccountSceneConnecting);
    return false;
}

void account_scene_unlink_on_exit(void* context) {
    settings_dialogs_free(&data_of<SceneUnlink>(app_of(context), AccountSceneUnlink)->dialogs);
}

// Entered when a code did not come in time. The status views take no Ok key, so it is added here
// to lead to the Wi-Fi settings.
void account_scene_error_on_enter(void* context) {
    AccountSettings* app = app_of(context);
    settings_status_views_alloc(&data_of<SceneError>(app, AccountSceneError)->statuses, &app->frame,
        "/ext/apps_assets/settings/images/error_front_7x7.image", "/ext/apps_assets/settings/images/error_back_10x10.image",
        "Cannot connect", nullptr);
    add_ok_key(app);
}

bool account_scene_error_on_event(const SceneManagerEvent* event, void* context) {
    AccountSettings* app = app_of(context);
    if(is_back(event)) return to_menu(app);
    if(is_custom(event, SceneEventOpenWifiSettings)) return to_wifi(app);
    return false;
}

void account_scene_error_on_exit(void* context) {
    AccountSettings* app = app_of(context);
    // Before the views are freed, and without gui_lock held, since remove_ok_key takes it.
    remove_ok_key(app);
    settings_status_views_free(&data_of<SceneError>(app, AccountSceneError)->statuses, &app->frame);
}

// Each entry lists enter, exit and event handler in that order, then the size of the scene's data.
// That size must belong to the type its handlers pass to data_of.
const Scene account_scene_connecting = {account_scene_connecting_on_enter, account_scene_connecting_on_exit, account_scene_connecting_on_event, sizeof(SceneConnecting)};
const Scene account_scene_not_linked_menu = {account_scene_not_linked_menu_on_enter, account_scene_not_linked_menu_on_exit, account_scene_not_linked_menu_on_event, sizeof(SceneNotLinkedMenu)};
const Scene account_scene_link_pin = {account_scene_link_pin_on_enter, account_scene_link_pin_on_exit, account_scene_link_pin_on_event, sizeof(SceneLinkPin)};
const Scene account_scene_linked_info = {account_scene_linked_info_on_enter, account_scene_linked_info_on_exit, account_scene_linked_info_on_event, sizeof(SceneLinkedInfo)};
const Scene account_scene_linked_menu = {account_scene_linked_menu_on_enter, account_scene_linked_menu_on_exit, account_scene_linked_menu_on_event, sizeof(SceneLinkedMenu)};
const Scene account_scene_unlink = {account_scene_unlink_on_enter, account_scene_unlink_on_exit, account_scene_unlink_on_event, sizeof(SceneUnlink)};
const Scene account_scene_error = {account_scene_error_on_enter, account_scene_error_on_exit, account_scene_error_on_event, sizeof(SceneError)};

} // namespace

// Indexed by AccountSceneId, so the order here must follow that enum: LinkPin is 2 and stands
// third. An entry out of place would open another scene with the wrong data size.
const SceneArray account_settings_scenes[AccountSceneCount] = {
    &account_scene_connecting, &account_scene_not_linked_menu, &account_scene_link_pin, &account_scene_linked_info, &account_scene_linked_menu, &account_scene_unlink, &account_scene_error};
