/* The Wi-Fi settings' entry (describe or run) and its model over the Wi-Fi service. */
#include "wifi_settings_i.h"

#include <app_desc.h>
#include <core/memmgr.h>

#include <cinttypes>
#include <new>

namespace {

constexpr const char* kIconDir = "/ext/apps_assets/wifi_settings/images/";

const SettingsFrameConfig kConfig = {
    "wifi_settings", 4, wifi_settings_scenes, WifiSceneCount, "Wi-Fi", nullptr, true, false, nullptr,
};

// The item is ignored: a change is only a signal, and whoever is told reads the state from the
// service. Until a callback is set the change is dropped, which loses nothing since the state can
// be read at any time.
void on_cell(const void* item, void* context) {
    UNUSED(item);
    WifiModel* model = static_cast<WifiModel*>(context);
    WifiModelStateCallback callback = model->callback.load();
    if(callback) callback(model->context.load());
}

// Starts from a zeroed structure, so its fields are defined whatever the call fills in; its status
// is not passed on.
WifiInfo info_of(WifiModel* model) {
    WifiInfo info = {};
    wifi_get_info(model->wifi, &info);
    return info;
}

// Reduces the service's states to the three the application shows. A connection wins without a
// look at the saved network. Connecting or reconnecting counts as disconnected even with nothing
// saved, so the connect hint does not show while a network is being joined.
WifiModelState state_of(Wifi* wifi, const WifiInfo& info) {
    if(info.state == WifiStateConnected) return WifiModelStateConnected;
    /* Offline with a saved network is "Offline": the service is joining it again by itself. */
    if((info.state == WifiStateDisconnected || info.state == WifiStateUnknown) && !wifi_has_saved_network(wifi)) {
        return WifiModelStateNotConfigured;
    }
    return WifiModelStateDisconnected;
}

// Carries no state with it: the event only says that something changed, so its handler has to ask
// the model.
void wifi_settings_wifi_state_callback(void* context) {
    settings_frame_send_event(&static_cast<WifiSettings*>(context)->frame, WifiSettingsEventStateChanged);
}

// Opens the service just long enough to read the state, without a model or a subscription, as the
// row is described once and not followed. The error icons are the starting choice and stay for a
// disconnected state.
void describe(SettingsAppDescriptor* descriptor) {
    Wifi* wifi = static_cast<Wifi*>(tizo_record_open(RECORD_WIFI));
    WifiInfo info = {};
    wifi_get_info(wifi, &info);
    const char* front = "wifi_front_error_8x8.image";
    const char* back = "wifi_back_error_11x11.image";
    switch(state_of(wifi, info)) {
    case WifiModelStateConnected:
        front = "wifi_front_ok_8x8.image";
        back = "wifi_back_ok_11x11.image";
        break;
    case WifiModelStateNotConfigured:
        front = "wifi_front_gray_8x8.image";
        back = "wifi_back_11x11.image";
        break;
    case WifiModelStateDisconnected: break;
    }
    tizo_record_close(RECORD_WIFI);
    // The icons are left out here because their paths depend on the state; they are put together
    // in the two strings below.
    settings_app_descriptor_set(descriptor, "Wi-Fi", nullptr, nullptr);
    tizo_string_printf(descriptor->front_icon, "%s%s", kIconDir, front);
    tizo_string_printf(descriptor->back_icon, "%s%s", kIconDir, back);
}

} // namespace

WifiModel* wifi_model_alloc(void) {
    // The memory comes from the system's allocator, so the object is constructed in place to start
    // its atomics properly. For the same reason wifi_model_free calls the destructor itself before
    // it releases the memory.
    WifiModel* model = new(tizo_malloc(sizeof(WifiModel))) WifiModel();
    model->wifi = static_cast<Wifi*>(tizo_record_open(RECORD_WIFI));
    model->state_sub = tizo_state_get_subscribe(wifi_get_state(model->wifi), nullptr, on_cell, model);
    return model;
}

// Ends the subscription before the model is destroyed, because on_cell has the model as its
// context.
void wifi_model_free(WifiModel* model) {
    tizo_check(model);
    model->callback.store(nullptr);
    tizo_state_unsubscribe(model->state_sub);
    tizo_record_close(RECORD_WIFI);
    model->~WifiModel();
    tizo_free(model);
}

// Asks the service on each call; nothing is kept in the model that could be out of date.
WifiModelState wifi_model_get_state(WifiModel* model) {
    tizo_check(model);
    return state_of(model->wifi, info_of(model));
}

void wifi_model_get_ssid(WifiModel* model, TizoString* ssid) {
    tizo_check(model && ssid);
    WifiInfo info = info_of(model);
    // Ends the text within the array, even if the name fills it to the last byte.
    info.ssid[WIFI_SSID_SIZE - 1] = '\0';
    tizo_string_set_str(ssid, info.ssid);
}

// Writes the address whatever the link's state is, so the caller has to decide when there is none
// to show. Any type other than IPv4 gives the fixed text.
void wifi_model_get_ip(WifiModel* model, TizoString* ip) {
    tizo_check(model && ip);
    WifiInfo info = info_of(model);
    if(info.ip_config.type != WifiIpTypeV4) {
        tizo_string_set_str(ip, "IP v6");
        return;
    }
    const uint8_t* a = info.ip_config.ip4.address.addr;
    tizo_string_printf(ip, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

void wifi_model_set_state_callback(WifiModel* model, WifiModelStateCallback callback, void* context) {
    tizo_check(model);
    model->context.store(context);
    model->callback.store(callback);
}

// The result says whether the change reached storage, not how the disconnecting went: a failure
// there is only logged. Being disconnected already is no failure, as a saved network can be
// forgotten while offline.
bool wifi_model_forget(WifiModel* model) {
    tizo_check(model);
    WifiStatus status = wifi_disconnect(model->wifi);
    if(status != WifiStatusOk && status != WifiStatusAlreadyDisconnected) {
        TIZO_LOG_W(WIFI_SETTINGS_TAG, "Forgetting the network: %s", wifi_status_get_text(status));
    }
    return wifi_is_setting_saved(model->wifi);
}

extern "C" int32_t wifi_settings_entry(void* arg) {
    if(arg) {
        describe(static_cast<SettingsAppDescriptor*>(arg));
        return 0;
    }
    WifiSettings* app = static_cast<WifiSettings*>(tizo_malloc(sizeof(WifiSettings)));
    settings_frame_alloc(&app->frame, &kConfig, app);
    app->model = wifi_model_alloc();
    // Set before the state is read for the first scene, so a change in between queues an event
    // instead of going unnoticed. The frame already exists by then, as the callback sends to it.
    wifi_model_set_state_callback(app->model, wifi_settings_wifi_state_callback, app);
    scene_manager_next_scene(app->frame.scene_manager,
        wifi_model_get_state(app->model) == WifiModelStateNotConfigured ? WifiSceneNotConnected : WifiSceneState);
    settings_frame_run(&app->frame);
    /* The scenes go first: they read the model as they exit. */
    wifi_model_set_state_callback(app->model, nullptr, nullptr);
    settings_frame_free(&app->frame);
    wifi_model_free(app->model);
    tizo_free(app);
    return 0;
}
