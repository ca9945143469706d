/* The public calls: they run on the callers' threads and wait for "WifiSrv". */
#include <cstring>

#include "wifi_i.h"

namespace {

WifiStatus call(Wifi* wifi, WifiApiMessage* message) {
    WifiStatus result = WifiStatusMax;
    message->result = &result;
    message->api_lock = api_lock_alloc_locked();
    /* Every request in progress ends within its time-out, so this wait is bounded too. */
    tizo_check(tizo_semaphore_acquire(wifi->api_semaphore, TizoWaitForever) == TizoStatusOk);
    wifi->api_message = *message;
    memset(message, 0, sizeof(*message));
    TizoApiLock lock = wifi->api_message.api_lock;
    tizo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
    api_lock_wait_unlock_and_free(lock);
    return result;
}

} // namespace

extern "C" {

WifiStatus wifi_scan(Wifi* instance, WifiScanResult* results, size_t* count, size_t max_count) {
    tizo_check(instance && results && count && max_count >= 1);
    WifiApiMessage message = {};
    message.type = WifiRequestTypeScan;
    message.scan_results = results;
    message.scan_count = count;
    message.scan_max = max_count;
    return call(instance, &message);
}

WifiStatus wifi_connect(Wifi* instance, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    tizo_check(instance && credentials && ip_config);
    if(!wifi_credentials_are_valid(credentials)) {
        TIZO_LOG_E(TAG, "Connect refused: an SSID of 1 to %d bytes and a pass-phrase of at most %d are required",
            WIFI_SSID_MAX_LENGTH, WIFI_PASSPHRASE_MAX_LENGTH);
        return WifiStatusError;
    }
    WifiApiMessage message = {};
    message.type = WifiRequestTypeConnect;
    message.credentials = *credentials;
    message.ip_config = *ip_config;
    return call(instance, &message);
}

WifiStatus wifi_disconnect(Wifi* instance) {
    tizo_check(instance);
    WifiApiMessage message = {};
    message.type = WifiRequestTypeDisconnect;
    message.forget = true;
    return call(instance, &message);
}

bool wifi_is_setting_saved(Wifi* instance) {
    tizo_check(instance);
    return !saver_is_due(instance->saver);
}

bool wifi_has_saved_network(Wifi* instance) {
    tizo_check(instance);
    /* Written on "WifiSrv" only. */
    return __atomic_load_n(&instance->rejoin, __ATOMIC_ACQUIRE);
}

TizoState* wifi_get_state(Wifi* instance) {
    tizo_check(instance);
    return instance->state;
}

WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info) {
    tizo_check(instance && info);
    tizo_state_get(instance->state, info);
    return WifiStatusOk;
}

} // extern "C"
