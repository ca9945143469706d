/* The smart-home settings' Wi-Fi poller: a small thread that reads the Wi-Fi link every 2 s, so
 * the application never asks the Wi-Fi service from its own thread while it builds a scene. */
#include "matter_settings_i.h"

#include <core/memmgr.h>
#include <core/mutex_guard.h>
#include <wifi.h>

#define TAG "WifiPoller"

namespace {

constexpr uint32_t kPollMs = 2000;
constexpr uint32_t kMutexMs = 1000;

void poll(WifiPoller* poller, Wifi* wifi) {
    WifiInfo info = {};
    WifiStatus status = wifi_get_info(wifi, &info);
    if(status != WifiStatusOk) {
        TIZO_LOG_E(TAG, "wifi_get_info_failed: %d", static_cast<int>(status));
        return;
    }
    TizoMutexGuard guard(poller->mutex, kMutexMs);
    poller->state = info.state == WifiStateConnected ? WifiPollerStateLinkUp : WifiPollerStateLinkDown;
}

int32_t poller_thread(void* context) {
    WifiPoller* poller = static_cast<WifiPoller*>(context);
    Wifi* wifi = static_cast<Wifi*>(tizo_record_open(RECORD_WIFI));
    do {
        poll(poller, wifi);
    } while(tizo_thread_flags_wait(WifiPollerFlagStop, TizoFlagWaitAny, kPollMs) & TizoFlagError);
    tizo_record_close(RECORD_WIFI);
    return 0;
}

void on_poller_state(TizoThread* thread, TizoThreadState state, void* context) {
    if(state != TizoThreadStateStopped) return;
    WifiPoller* poller = static_cast<WifiPoller*>(context);
    tizo_thread_free(thread);
    tizo_mutex_free(poller->mutex);
    tizo_free(poller);
}

} // namespace

WifiPoller* wifi_poller_alloc(void) {
    WifiPoller* poller = static_cast<WifiPoller*>(tizo_malloc(sizeof(WifiPoller)));
    poller->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    poller->state = WifiPollerStateLinkDown;
    /* The link as it is now, so that a scene asking at once does not see it down. */
    Wifi* wifi = static_cast<Wifi*>(tizo_record_open(RECORD_WIFI));
    poll(poller, wifi);
    tizo_record_close(RECORD_WIFI);
    poller->thread = tizo_thread_alloc_ex("SettingsWifiPoller", 2048, poller_thread, poller);
    tizo_thread_set_state_callback(poller->thread, on_poller_state);
    tizo_thread_set_state_context(poller->thread, poller);
    tizo_thread_start(poller->thread);
    return poller;
}

WifiPollerState wifi_poller_get_state(WifiPoller* poller) {
    tizo_check(poller);
    TizoMutexGuard guard(poller->mutex, kMutexMs);
    return poller->state;
}

void wifi_poller_free(WifiPoller* poller) {
    tizo_check(poller);
    tizo_thread_flags_set(tizo_thread_get_id(poller->thread), WifiPollerFlagStop);
}
