/* The repeater's links to the real Bluetooth LE service (its Nordic UART) and the web server. */
#include <web_server.h>

#include "ble_http_repeater_i.h"

namespace {

// The cast is unchecked, so every link must be called with the same Ble* that was stored in
// links.ble.
Ble* ble_of(void* ble) {
    return static_cast<Ble*>(ble);
}

// The entries are matched to the fields of BleHttpRepeaterLinks by position, so keep both in the
// same order. The lambdas capture nothing, which lets them convert to plain function pointers.
const BleHttpRepeaterLinks kLinks = {
    nullptr,
    [](void* ble, const uint8_t* data, size_t size) { return ble_uart_tx_data(ble_of(ble), BleUartChannelNordic, data, size); },
    [](void* ble, BleCharacteristicUpdateCallback callback, void* context) {
        ble_uart_set_rx_callback(ble_of(ble), BleUartChannelNordic, callback, context);
    },
    [](void* ble, BleCharacteristicTxDoneCallback callback, void* context) {
        ble_uart_set_tx_done_callback(ble_of(ble), BleUartChannelNordic, callback, context);
    },
    [](void* ble, BleCharacteristicUpdateCallback callback, void* context) {
        ble_uart_set_session_callback(ble_of(ble), callback, context);
    },
    [](void* ble, uint32_t value) { ble_uart_session_set_value(ble_of(ble), value); },
    [](void* ble) { return ble_uart_is_remote_bonded(ble_of(ble)); },
    [](void* ble) { return ble_uart_get_central(ble_of(ble)); },
    [](void* ble, void (*callback)(const void*, void*), void* context) -> void* {
        return tizo_pubsub_subscribe(ble_get_pubsub(ble_of(ble)), callback, context);
    },
    [](void* ble, void* subscription) {
        // Takes only the pointer that the subscribe entry above returned for the same ble.
        tizo_pubsub_unsubscribe(ble_get_pubsub(ble_of(ble)), static_cast<TizoPubSubSubscription*>(subscription));
    },
    web_srv_get_port,
};

} // namespace

extern "C" {

void ble_http_repeater_start(Ble* ble) {
    // kLinks is const with a null ble, so the service is filled into a local copy; it may end with
    // this call because ble_http_repeater_start_with copies it.
    BleHttpRepeaterLinks links = kLinks;
    links.ble = ble;
    ble_http_repeater_start_with(&links);
}

int32_t ble_http_repeater_ble_srv(void* context) {
    UNUSED(context);
    // Static, so the pointer handed to ble_srv does not depend on this stack frame.
    static const BleCompanion repeater = {ble_http_repeater_init, ble_http_repeater_start, ble_http_repeater_stop};
    return ble_srv(const_cast<BleCompanion*>(&repeater));
}

} // extern "C"
