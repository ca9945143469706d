/* Channel 5 messages from the co-processor into the Bluetooth LE service, as the receive thread
 * hands them on: the frame checks, the mailbox and the service buffers, then the command table's
 * handlers and the GATT mirror's processing on the service loop, with the UART callbacks set.
 *
 * Input: one byte for the request on the link (its value modulo 3: 0 none, 1 GetStatus, 2
 * ForgetPairing; its value divided by 3, plus 1: the request's tag), then messages, each a 2-byte
 * little-endian length and that many bytes (the last may be shorter). */
#include <cstdint>
#include <cstring>

#include <tizo_fuzz.h>

#include "../ble_i.h"

namespace {

size_t g_sent;

size_t capture(Ble* ble, const void* data, size_t size) {
    BleFrameCheck check = ble_frame_check(static_cast<const uint8_t*>(data), size);
    /* What this side sends is always a whole, valid frame. */
    if(check != BleFrameCheckOk) TIZO_FUZZ_FAULT();
    g_sent++;
    return size;
}

void on_rx(size_t size, const uint8_t* data, void* context) {
    if(size > BLE_UART_NORDIC_DATA_SIZE) TIZO_FUZZ_FAULT();
    /* The value is readable to its last byte (the sanitizer checks the copy). */
    uint8_t copy[BLE_UART_NORDIC_DATA_SIZE];
    memcpy(copy, data, size);
    (void)ble_uart_is_remote_bonded(static_cast<Ble*>(context));
}

void on_done(void* context) {
    ++*static_cast<uint32_t*>(context);
}

void drain(Ble* ble) {
    BleServiceObject* service = nullptr;
    while(tizo_message_queue_get(ble->message_queue, &service, 0) == TizoStatusOk) ble_service_process(service);
}

void run(const uint8_t* data, size_t size) {
    if(size < 1) return;
    static const uint8_t kInFlight[] = {0, BleSystemCommandGetStatus, BleSystemCommandForgetPairing};
    const uint8_t in_flight = kInFlight[data[0] % 3];
    const uint8_t tag = (uint8_t)(data[0] / 3 + 1);
    data++;
    size--;

    Ble* ble = ble_alloc();
    ble->transmit = capture;
    ble->status = BleServiceStatusAdvertising;
    for(BleServiceObject& service : ble->services) service.ready = true;
    BleState reply = {};
    uint32_t done = 0;
    ble_uart_set_rx_callback(ble, BleUartChannelNordic, on_rx, ble);
    ble_uart_set_tx_done_callback(ble, BleUartChannelNordic, on_done, &done);
    if(in_flight) {
        ble->in_flight = in_flight;
        ble->in_flight_tag = tag;
        ble->command_reply = &reply;
        ble->command_reply_size = sizeof(reply);
    }

    bool answerable = false;
    while(size >= 2) {
        size_t length = data[0] | (data[1] << 8);
        data += 2;
        size -= 2;
        if(length > size) length = size;
        /* Whether a frame could answer the request on the link: untagged, or its tag. */
        if(length > offsetof(BleIntercomFrameHeader, padding0) && data[0] == BleIntercomFrameSourceSystem &&
            (data[3] == 0 || data[3] == tag)) {
            answerable = true;
        }
        ble_receive(data, length, ble);
        data += length;
        size -= length;
        if(tizo_semaphore_get_count(ble->mailbox_lock) == 0) ble_handle_events(ble, BleEventTypeFrameReceived);
        drain(ble);
    }
    /* A late answer (another tag) never ends the request on the link. */
    if(in_flight && ble->in_flight == 0 && !answerable) TIZO_FUZZ_FAULT();
    if(strnlen(ble->remote_device_address, BLE_REMOTE_DEVICE_ADDRESS_SIZE) >= BLE_REMOTE_DEVICE_ADDRESS_SIZE) TIZO_FUZZ_FAULT();
    if(strnlen(reply.remote_device_address, BLE_REMOTE_DEVICE_ADDRESS_SIZE) >= BLE_REMOTE_DEVICE_ADDRESS_SIZE) TIZO_FUZZ_FAULT();
    for(const BleServiceObject& service : ble->services) {
        for(uint8_t c = 0; c < service.descriptor->characteristic_count; c++) {
            if(service.characteristics[c].data_size > service.characteristics[c].max_data_size) TIZO_FUZZ_FAULT();
        }
    }
    tizo_event_loop_unsubscribe(ble->event_loop, ble->message_queue);
    tizo_event_loop_timer_free(ble->answer_timer);
    tizo_event_loop_timer_free(ble->retry_timer);
    tizo_event_loop_timer_free(ble->init_retry_timer);
    saver_free(ble->settings_saver);
    tizo_event_loop_free(ble->event_loop);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* The instance has a publish/subscribe channel, which has no free. */
    tizo_fuzz_run_releasing([&] { run(data, size); });
    return 0;
}
