/* The Wi-Fi settings' scenes: the connect hint, the state, the menu, the address and the forget
 * question. The scene shown follows the Wi-Fi state through event 1. */
#include "wifi_settings_i.h"

namespace {

// Drives the Wi-Fi pages on both displays as scenes with enter, event and exit handlers, switched
// by the frame's scene manager. Enter builds a front and a back view, event handling moves between
// scenes or refreshes the text, and exit frees what enter built. Key callbacks run on the GUI
// thread and just post an event; the handlers then change the scene. The path runs from the state
// to the menu, and from there to the address or the forget question. The scenes share the model
// and reuse the same event numbers, so a number means what the current scene makes of it.
WifiSettings* app_of(void* context) {
    return static_cast<WifiSettings*>(context);
}

// The cast is unchecked: T must be the type whose size the Scene entry with this id gives, or the
// fields land outside the block.
template <typename T>
T* data_of(WifiSettings* app, WifiSceneId scene) {
    return static_cast<T*>(scene_manager_get_scene_data(app->frame.scene_manager, scene));
}

// Other input types, such as a press or a release, give false, so one push of Ok or Start posts
// one event.
bool is_ok_or_start(const InputEvent* event) {
    return event->type == InputTypeShort && (event->key == InputKeyOk || event->key == InputKeyStart);
}

// Callbacks must be removed from the same layer they were added to, so both go through here.
GuiLayer* main_layer(WifiSettings* app) {
    return gui_get_layer(app->frame.gui, GuiLayerIdMain);
}

// The type is tested along with the code, so a Back event can't be mistaken for a custom one by
// its number.
bool is_custom(const SceneManagerEvent* event, uint32_t code) {
    return event->type == SceneManagerEventTypeCustom && event->event == code;
}

/* A lost configuration falls back to the connect hint. */
bool fell_back(WifiSettings* app) {
    // Being offline with a saved network is Disconnected and gives false, so the scene stays. On
    // true the scene has been replaced, and the caller must not touch its views any more.
    if(wifi_model_get_state(app->model) != WifiModelStateNotConfigured) return false;
    scene_manager_replace_current_scene(app->frame.scene_manager, WifiSceneNotConnected);
    return true;
}

void wifi_scene_not_connected_on_enter(void* context) {
    WifiSettings* app = app_of(context);
    SceneWifiNotConnected* data = data_of<SceneWifiNotConnected>(app, WifiSceneNotConnected);
    // The lock covers the creation of both views, as the GUI thread works on the same widget tree.
    gui_lock(app->frame.gui);
    data->front = wifi_not_connected_view_front_alloc(app->frame.front_scene_window);
    /* Above the navigation bar: the code covers the whole back display. */
    data->back = wifi_not_connected_view_back_alloc(
        gui_layer_get_root_widget(gui_get_layer(app->frame.gui, GuiLayerIdSystem), GuiDisplayIdBack));
    gui_unlock(app->frame.gui);
}

bool wifi_scene_not_connected_on_event(const SceneManagerEvent* event, void* context) {
    WifiSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return true;
    }
    if(is_custom(event, WifiSettingsEventStateChanged)) {
        // Just Connected leads on. A change to Disconnected, with a network saved but out of
        // reach, keeps the hint on the displays.
        if(wifi_model_get_state(app->model) == WifiModelStateConnected) {
            // Replacing keeps the hint from staying beneath the state scene, where going back
            // would find it.
            scene_manager_replace_current_scene(app->frame.scene_manager, WifiSceneState);
        }
        return true;
    }
    return false;
}

void wifi_scene_not_connected_on_exit(void* context) {
    WifiSettings* app = app_of(context);
    SceneWifiNotConnected* data = data_of<SceneWifiNotConnected>(app, WifiSceneNotConnected);
    gui_lock(app->frame.gui);
    wifi_not_connected_view_free(data->front);
    wifi_not_connected_view_free(data->back);
    gui_unlock(app->frame.gui);
    *data = {};
}

// Copies the model's state and name into both views. It takes gui_lock itself, so it is called
// after enter has released it, and it needs both views to exist.
void update_state(WifiSettings* app) {
    SceneWifiState* data = data_of<SceneWifiState>(app, WifiSceneState);
    bool connected = wifi_model_get_state(app->model) == WifiModelStateConnected;
    TizoString* ssid = tizo_string_alloc();
    wifi_model_get_ssid(app->model, ssid);
    // An empty name becomes null, which keeps the last name on display when the connection drops.
    // The pointer goes into ssid, so ssid is freed after both views have been given it.
    const char* name = tizo_string_empty(ssid) ? nullptr : tizo_string_get_cstr(ssid);
    gui_lock(app->frame.gui);
    wifi_state_view_set_state(data->front, connected, name);
    wifi_state_view_set_state(data->back, connected, name);
    gui_unlock(app->frame.gui);
    tizo_string_free(ssid);
}

bool state_on_key(const InputEvent* event, void* context) {
    /* GUI thread under gui_lock. */
    if(!is_ok_or_start(event)) return false;
    // The scene isn't changed here: the exit handler takes gui_lock and removes this very
    // callback, so that work is left to the event handler.
    settings_frame_send_event(&app_of(context)->frame, WifiSettingsEventFirst);
    return true;
}

void wifi_scene_state_on_enter(void* context) {
    WifiSettings* app = app_of(context);
    SceneWifiState* data = data_of<SceneWifiState>(app, WifiSceneState);
    gui_lock(app->frame.gui);
    data->front = wifi_state_view_front_alloc(app->frame.front_scene_window);
    data->back = wifi_state_view_back_alloc(app->frame.back_scene_window);
    // Added under the same lock as the views, so no key gets in between; app comes back as the
    // callback's context.
    gui_layer_add_input_callback(main_layer(app), state_on_key, app);
    gui_unlock(app->frame.gui);
    update_state(app);
}

bool wifi_scene_state_on_event(const SceneManagerEvent* event, void* context) {
    WifiSettings* app = app_of(context);
    if(event->type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return true;
    }
    if(is_custom(event, WifiSettingsEventStateChanged)) {
        // Update runs just when the scene stays, since after a fallback the views it writes to are
        // gone.
        if(!fell_back(app)) update_state(app);
        return true;
    }
    if(is_custom(event, WifiSettingsEventFirst)) {
        scene_manager_next_scene(app->frame.scene_manager, WifiSceneMenu);
        return true;
    }
    return false;
}

void wifi_scene_state_on_exit(void* context) {
    WifiSettings* app = app_of(context);
    SceneWifiState* data = data_of<SceneWifiState>(app, WifiSceneState);
    gui_lock(app->frame.gui);
    // Key callbacks run under gui_lock, so none is in progress here and none can follow once the
    // lock is released.
    gui_layer_remove_input_callback(main_layer(app), state_on_key);
    wifi_state_view_free(data->front);
    wifi_state_view_free(data->back);
    gui_unlock(app->frame.gui);
    *data = {};
}

// The events are those the menu's handler tests: First opens the address, Second the forget
// question. Changing one side means changing the other.
const SettingsSubmenuItem kMenuItems[] = {
    {"View IP address", WifiSettingsEventFirst},
    {"Forget network", WifiSettingsEventSecond},
};

void wifi_scene_menu_on_enter(void* context) {
    WifiSettings* app = app_of(context);
    SceneWifiMenu* data = data_of<SceneWifiMenu>(app, WifiSceneMenu);
    settings_submenus_alloc(&data->menus, &app->frame, kMenuItems, COUNT_OF(kMenuItems), WifiSettingsEventFirst);
}

bool wifi_scene_menu_on_event(const SceneManagerEvent* event, void* context) {
    WifiSettings* app = app_of(context);
    if(is_custom(event, WifiSettingsEventFirst)) {
        scene_manager_next_scene(app->frame.scene_manager, WifiSceneInfo);
        return true;
    }
    if(is_custom(event, WifiSettingsEventSecond)) {
        scene_manager_next_scene(app->frame.scene_manager, WifiSceneForget);
        return true;
    }
    if(is_custom(event, WifiSettingsEventStateChanged)) {
        // The result isn't needed: the menu shows nothing that depends on the state, so there is
        // nothing to refresh when the scene stays.
        fell_back(app);
        return true;
    }
    return false;
}

void wifi_scene_menu_on_exit(void* context) {
    WifiSettings* app = app_of(context);
    settings_submenus_free(&data_of<SceneWifiMenu>(app, WifiSceneMenu)->menus, &app->frame);
}

// Works as update_state does, but always passes a string: the view requires a non-null address
// even when offline, where it shows "none" instead.
void update_info(WifiSettings* app) {
    SceneWifiInfo* data = data_of<SceneWifiInfo>(app, WifiSceneInfo);
    bool connected = wifi_model_get_state(app->model) == WifiModelStateConnected;
    TizoString* ip = tizo_string_alloc();
    wifi_model_get_ip(app->model, ip);
    gui_lock(app->frame.gui);
    wifi_info_view_set_address(data->front, connected, tizo_string_get_cstr(ip));
    wifi_info_view_set_address(data->back, connected, tizo_string_get_cstr(ip));
    gui_unlock(app->frame.gui);
    tizo_string_free(ip);
}

bool info_on_key(const InputEvent* event, void* context) {
    /* GUI thread under gui_lock. */
    if(!is_ok_or_start(event)) return false;
    settings_frame_send_event(&app_of(context)->frame, WifiSettingsEventFirst);
    return true;
}

void wifi_scene_info_on_enter(void* context) {
    WifiSettings* app = app_of(context);
    SceneWifiInfo* data = data_of<SceneWifiInfo>(app, WifiSceneInfo);
    gui_lock(app->frame.gui);
    data->front = wifi_info_view_front_alloc(app->frame.front_scene_window);
    data->back = wifi_info_view_back_alloc(app->frame.back_scene_window);
    gui_layer_add_input_callback(main_layer(app), info_on_key, app);
    gui_unlock(app->frame.gui);
    update_info(app);
}

bool wifi_scene_info_on_event(const SceneManagerEvent* event, void* context) {
    WifiSettings* app = app_of(context);
    if(is_custom(event, WifiSettingsEventStateChanged)) {
        if(!fell_back(app)) update_info(app);
        return true;
    }
    if(is_custom(event, WifiSettingsEventFirst)) {
        // Ok or Start acts as the "Back" button drawn on the back display. Back itself has no
        // branch here and is returned as unhandled.
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    return false;
}

void wifi_scene_info_on_exit(void* context) {
    WifiSettings* app = app_of(context);
    SceneWifiInfo* data = data_of<SceneWifiInfo>(app, WifiSceneInfo);
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(main_layer(app), info_on_key);
    wifi_info_view_free(data->front);
    wifi_info_view_free(data->back);
    gui_unlock(app->frame.gui);
    *data = {};
}

void wifi_scene_forget_on_enter(void* context) {
    WifiSettings* app = app_of(context);
    // Labels and events pair up by position: "Forget" sends First and "Cancel" sends Second, as
    // the handler below expects.
    SettingsDialogSpec spec = {
        "Forget network?", nullptr, {"Forget", "Cancel"}, {0xED0018, 0xFFFFFF},
        {WifiSettingsEventFirst, WifiSettingsEventSecond}};
    settings_dialogs_alloc(&data_of<SceneWifiForget>(app, WifiSceneForget)->dialogs, &app->frame, &spec);
}

bool wifi_scene_forget_on_event(const SceneManagerEvent* event, void* context) {
    WifiSettings* app = app_of(context);
    if(is_custom(event, WifiSettingsEventFirst)) {
        // Blocks until the service has answered, so the return to the menu comes after that. No
        // gui_lock is taken here, so the displays aren't held up by the wait.
        wifi_model_forget(app->model);
        settings_frame_return_to_menu(&app->frame);
        return true;
    }
    if(is_custom(event, WifiSettingsEventSecond)) {
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    return false;
}

void wifi_scene_forget_on_exit(void* context) {
    settings_dialogs_free(&data_of<SceneWifiForget>(app_of(context), WifiSceneForget)->dialogs);
}

// The last field is the size of the scene's data and must belong to the same struct that the
// handlers pass to data_of.
const Scene wifi_scene_not_connected = {wifi_scene_not_connected_on_enter, wifi_scene_not_connected_on_exit, wifi_scene_not_connected_on_event, sizeof(SceneWifiNotConnected)};
const Scene wifi_scene_state = {wifi_scene_state_on_enter, wifi_scene_state_on_exit, wifi_scene_state_on_event, sizeof(SceneWifiState)};
const Scene wifi_scene_menu = {wifi_scene_menu_on_enter, wifi_scene_menu_on_exit, wifi_scene_menu_on_event, sizeof(SceneWifiMenu)};
const Scene wifi_scene_info = {wifi_scene_info_on_enter, wifi_scene_info_on_exit, wifi_scene_info_on_event, sizeof(SceneWifiInfo)};
const Scene wifi_scene_forget = {wifi_scene_forget_on_enter, wifi_scene_forget_on_exit, wifi_scene_forget_on_event, sizeof(SceneWifiForget)};

} // namespace

// Indexed by WifiSceneId, so the order must follow the enum: WifiSceneInfo is 3, and the entry at
// index 3 is wifi_scene_info. A new scene needs its place in both.
const SceneArray wifi_settings_scenes[WifiSceneCount] = {&wifi_scene_not_connected, &wifi_scene_state, &wifi_scene_menu, &wifi_scene_info, &wifi_scene_forget};
