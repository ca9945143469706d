/* Channel 1 messages from the co-processor into the Wi-Fi service, as the receive thread hands
 * them on: the size check and the queue, then the response handling of the service loop for the
 * request in progress and the link reports.
 *
 * Input: one byte for the situation (0 nothing in progress and Connected, 1 a Scan in progress
 * while Disconnected, 2 a Disconnect in progress, 3 nothing in progress and Reconnecting, 4 the
 * radio asked for its link after a leave it never answered), one
 * byte for the scan caller's room (1..28 results), one for the tag of the request in progress
 * (1..255), then messages of 1016 bytes; the last may be shorter. */
#include <cstdint>
#include <cstring>

#include <tizo_fuzz.h>

#include "../wifi_i.h"

namespace {

void run(const uint8_t* data, size_t size) {
    if(size < 3) return;
    const uint8_t situation = data[0] % 5;
    const size_t room = data[1] % WIFI_SCAN_RESULTS_MAX + 1;
    const uint8_t tag = (uint8_t)(data[2] % 255 + 1);
    data += 3;
    size -= 3;

    Wifi* wifi = wifi_alloc();
    wifi_netif_add(&wifi->netif, wifi, nullptr);

    static const WifiState kStates[] = {
        WifiStateConnected, WifiStateDisconnected, WifiStateDisconnecting, WifiStateReconnecting, WifiStateDisconnecting};
    WifiInfo info = {};
    info.state = kStates[situation];
    /* A static address: bringing the interface back needs no lease from anyone. */
    info.ip_config.mgmt = WifiIpManagementStatic;
    tizo_state_set(wifi->state, &info);

    struct Caller {
        WifiScanResult results[WIFI_SCAN_RESULTS_MAX + 1];
        size_t count = 0;
        WifiStatus status = WifiStatusMax;
    } caller;
    memset(caller.results, 0x7F, sizeof(caller.results));
    wifi->leave_unconfirmed = situation == 4;
    if(situation == 1 || situation == 2 || situation == 4) {
        tizo_check(tizo_semaphore_acquire(wifi->api_semaphore, 0) == TizoStatusOk);
        wifi->in_progress = true;
        static const WifiRequestType kTypes[] = {WifiRequestTypeInit, WifiRequestTypeScan, WifiRequestTypeDisconnect,
            WifiRequestTypeInit, WifiRequestTypeBackendInfo};
        wifi->api_message.type = kTypes[situation];
        wifi->api_message.status = WifiStatusMax;
        wifi->api_message.done = [](WifiStatus status, const WifiScanResult* results, size_t count, void* context) {
            Caller* c = static_cast<Caller*>(context);
            c->status = status;
            if(results) memcpy(c->results, results, count * sizeof(*results));
            c->count = count;
        };
        wifi->api_message.done_context = &caller;
        wifi->api_message.scan_max = room;
        wifi->request_tag = tag;
    }
    WifiScanResult* results = caller.results;
    const size_t& count = caller.count;

    WifiResponse* response = static_cast<WifiResponse*>(tizo_malloc(sizeof(WifiResponse)));
    /* Whether any whole message could answer the request in progress: untagged, or its tag. */
    bool answerable = false;
    while(size > 0) {
        size_t chunk = size < WIFI_RESPONSE_SIZE ? size : WIFI_RESPONSE_SIZE;
        if(chunk == WIFI_RESPONSE_SIZE && (data[2] == 0 || data[2] == tag)) answerable = true;
        wifi_receive(data, chunk, wifi);
        data += chunk;
        size -= chunk;
        while(tizo_message_queue_get(wifi->response_queue, response, 0) == TizoStatusOk) wifi_process_response(wifi, response);
    }
    tizo_free(response);

    if(count > room) TIZO_FUZZ_FAULT();
    /* A late answer (another tag) never ends the request in progress. */
    if(caller.status != WifiStatusMax && !answerable) TIZO_FUZZ_FAULT();
    for(size_t i = 0; i < count; i++) {
        if(strnlen(results[i].ssid, WIFI_SSID_SIZE) >= WIFI_SSID_SIZE) TIZO_FUZZ_FAULT();
    }
    /* Nothing is written past the caller's room. */
    if(results[room].ssid[0] != 0x7F) TIZO_FUZZ_FAULT();
    /* The loop keeps its lists outside the runtime's heap. */
    tizo_event_loop_unsubscribe(wifi->event_loop, wifi->response_queue);
    tizo_event_loop_timer_free(wifi->response_timer);
    tizo_event_loop_timer_free(wifi->init_retry_timer);
    tizo_event_loop_timer_free(wifi->rejoin_timer);
    tizo_event_loop_timer_free(wifi->reconnect_timer);
    tizo_event_loop_timer_free(wifi->query_timer);
    tizo_event_loop_free(wifi->event_loop);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* The instance has a state cell, which has no free. */
    tizo_fuzz_run_releasing([&] { run(data, size); });
    return 0;
}
