/* The public calls: they run on the callers' threads and wait for "WifiSrv". */
#include <cstring>

#include "wifi_i.h"

namespace {

/* A blocking caller's request: its lock and where its results go, on its own stack. */
struct Waiter {
    // Created locked and opened by waiter_done; the waiting side frees it.
    TizoApiLock lock;
    WifiStatus status;
    WifiScanResult* results;
    size_t* count;
};

void waiter_done(WifiStatus status, const WifiScanResult* results, size_t count, void* context) {
    Waiter* waiter = static_cast<Waiter*>(context);
    waiter->status = status;
    // results is null for connect and disconnect, which have nothing to copy. After a failed scan
    // the caller's array and count stay as they were.
    if(status == WifiStatusOk && waiter->results) {
        memcpy(waiter->results, results, count * sizeof(*results));
        *waiter->count = count;
    }
    // Must come last: once the lock opens, call() may return and the Waiter on its stack is gone,
    // so nothing may touch waiter after this.
    api_lock_unlock(waiter->lock);
}

// Turns a queued request into a blocking one: message carries waiter_done, and this thread sleeps
// until that opens the lock. Calling it on "WifiSrv" would block the very thread that processes
// the request.
WifiStatus call(Wifi* wifi, WifiApiMessage* message, WifiScanResult* results = nullptr, size_t* count = nullptr) {
    Waiter waiter = {api_lock_alloc_locked(), WifiStatusMax, results, count};
    message->done = waiter_done;
    message->done_context = &waiter;
    /* Every request ends within its time-out, so a place comes free and these waits are bounded. */
    tizo_check(wifi_request_queue(wifi, message, TizoWaitForever));
    memset(message, 0, sizeof(*message));
    api_lock_wait_unlock_and_free(waiter.lock);
    return waiter.status;
}

bool connect_refused(const WifiCredentials* credentials) {
    if(wifi_credentials_are_valid(credentials)) return false;
    TIZO_LOG_E(TAG, "Connect refused: an SSID of 1 to %d bytes and a pass-phrase of at most %d are required",
        WIFI_SSID_MAX_LENGTH, WIFI_PASSPHRASE_MAX_LENGTH);
    return true;
}

WifiApiMessage scan_message(size_t max_count) {
    WifiApiMessage message = {};
    message.type = WifiRequestTypeScan;
    message.scan_max = max_count;
    return message;
}

WifiApiMessage connect_message(const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    WifiApiMessage message = {};
    message.type = WifiRequestTypeConnect;
    message.credentials = *credentials;
    message.ip_config = *ip_config;
    return message;
}

WifiApiMessage disconnect_message() {
    WifiApiMessage message = {};
    message.type = WifiRequestTypeDisconnect;
    message.forget = true;
    return message;
}

// Queues without waiting for a place: while WIFI_REQUESTS_WAITING_MAX requests are waiting it
// returns false at once.
bool start(Wifi* wifi, WifiApiMessage* message, WifiRequestDone done, void* context) {
    // Set before queueing, as "WifiSrv" may take the request up before wifi_request_queue returns
    // here.
    message->done = done;
    message->done_context = context;
    bool queued = wifi_request_queue(wifi, message, 0);
    memset(message, 0, sizeof(*message));
    if(!queued) TIZO_LOG_W(TAG, "Request refused: %d requests are waiting", WIFI_REQUESTS_WAITING_MAX);
    return queued;
}

} // namespace

extern "C" {

// results needs room for max_count entries. count is output only: its value on entry is ignored,
// and it is written only with WifiStatusOk.
WifiStatus wifi_scan(Wifi* instance, WifiScanResult* results, size_t* count, size_t max_count) {
    tizo_check(instance && results && count && max_count >= 1);
    WifiApiMessage message = scan_message(max_count);
    return call(instance, &message, results, count);
}

WifiStatus wifi_connect(Wifi* instance, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    tizo_check(instance && credentials && ip_config);
    if(connect_refused(credentials)) return WifiStatusError;
    WifiApiMessage message = connect_message(credentials, ip_config);
    return call(instance, &message);
}

WifiStatus wifi_disconnect(Wifi* instance) {
    tizo_check(instance);
    WifiApiMessage message = disconnect_message();
    return call(instance, &message);
}

bool wifi_scan_start(Wifi* instance, size_t max_count, WifiRequestDone done, void* context) {
    tizo_check(instance && done && max_count >= 1);
    WifiApiMessage message = scan_message(max_count);
    return start(instance, &message, done, context);
}

// False means only that no place was free. Refused credentials are reported through done instead,
// and the return is true.
bool wifi_connect_start(
    Wifi* instance, const WifiCredentials* credentials, const WifiIpConfig* ip_config, WifiRequestDone done, void* context) {
    tizo_check(instance && credentials && ip_config && done);
    if(connect_refused(credentials)) {
        // Runs on the caller's own thread before this function returns, so the caller must not
        // hold a lock that done takes.
        done(WifiStatusError, nullptr, 0, context);
        return true;
    }
    WifiApiMessage message = connect_message(credentials, ip_config);
    return start(instance, &message, done, context);
}

bool wifi_disconnect_start(Wifi* instance, WifiRequestDone done, void* context) {
    tizo_check(instance && done);
    WifiApiMessage message = disconnect_message();
    return start(instance, &message, done, context);
}

bool wifi_is_setting_saved(Wifi* instance) {
    tizo_check(instance);
    return !saver_is_due(instance->saver);
}

// Tells whether a network is to be rejoined, not whether the link is up.
bool wifi_has_saved_network(Wifi* instance) {
    tizo_check(instance);
    /* Written on "WifiSrv" only. */
    return __atomic_load_n(&instance->rejoin, __ATOMIC_ACQUIRE);
}

bool wifi_is_radio_silent(Wifi* instance) {
    tizo_check(instance);
    return __atomic_load_n(&instance->radio_silent, __ATOMIC_ACQUIRE);
}

TizoState* wifi_get_state(Wifi* instance) {
    tizo_check(instance);
    return instance->state;
}

// Reads the state cell without queueing a request, so it does not wait for the radio, and
// WifiStatusOk is its only result.
WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info) {
    tizo_check(instance && info);
    tizo_state_get(instance->state, info);
    return WifiStatusOk;
}

// A state other than Unknown counts as ready. While it is Unknown the intercom decides: starting
// up or a link that is Ok gives true, so true does not promise that the radio has answered yet.
bool wifi_is_radio_ready(Wifi* instance) {
    tizo_check(instance);
    WifiInfo info = {};
    tizo_state_get(instance->state, &info);
    if(info.state != WifiStateUnknown) return true;
    if(!instance->intercom) return false;
    if(intercom_is_starting(instance->intercom)) return true;
    uint8_t link = IntercomStatusUnknown;
    tizo_state_get(intercom_get_state(instance->intercom), &link);
    return link == IntercomStatusOk;
}

} // extern "C"
