/* The public calls: they run on the callers' threads and wait for "BleSrv". */
#include <cstring>

#include <core/mutex_guard.h>

#include "ble_i.h"

namespace {

// Carries one system command from request to answer: it takes the command lock, puts the request
// into current_command, wakes "BleSrv" and sleeps until the API flag is set. False covers a
// refusal before anything was handed over as well as an answer whose result is 0. The reply buffer
// has to stay valid until the return, since its address is handed over in command_reply.
bool call(Ble* ble, BleSystemCommand command, void* reply, size_t reply_size) {
    /* From "BleSrv" itself the call could never be answered. */
    tizo_check(tizo_thread_get_current_id() != ble->thread);
    /* The lock is with "BleSrv" while it starts the radio: a radio that does not answer keeps it
     * there, and the caller hears false rather than waiting for it. */
    uint32_t waited = 0;
    // Read before the first try at the lock, so that a request going unanswered during the wait
    // shows as a difference: 3 here and 4 later means the radio fell silent meanwhile.
    const uint32_t unanswered = ble->unanswered;
    while(tizo_mutex_acquire(ble->current_command_lock, BLE_CALL_LOCK_POLL_MS) != TizoStatusOk) {
        // Each failed try counts as a full slice: with 100 ms slices and a limit of 5000 + 1000 +
        // 1000 ms, the 70th failure gives up.
        waited += BLE_CALL_LOCK_POLL_MS;
        const bool silent = ble->unanswered != unanswered;
        if(ble->init_unanswered || silent || waited >= BLE_CALL_LOCK_WAIT_MS) {
            TIZO_LOG_W(TAG, "Command %u refused: the radio is %s", (unsigned)command,
                ble->init_unanswered ? "not answering its start" : silent ? "not answering" : "busy");
            return false;
        }
    }
    /* The command came free because the one before went unanswered: this one would too. */
    if(ble->unanswered != unanswered) {
        TIZO_LOG_W(TAG, "Command %u refused: the radio is not answering", (unsigned)command);
        tizo_check(tizo_mutex_release(ble->current_command_lock) == TizoStatusOk);
        return false;
    }
    // A flag left set by an earlier command would end the wait below at once. It is cleared before
    // the event is raised, because clearing it afterwards could wipe out a quick answer.
    tizo_event_flag_clear(ble->current_command_api_lock, TIZO_API_LOCK_EVENT);
    memset(&ble->current_command, 0, sizeof(ble->current_command));
    BleIntercomFrameHeader h = {};
    h.source = BleIntercomFrameSourceSystem;
    h.frame_type = BleIntercomFrameTypeRequest;
    h.command = command;
    memcpy(ble->current_command.header, &h, sizeof(h));
    ble->command_reply = reply;
    ble->command_reply_size = reply_size;
    ble->internal_command = false;
    // Raised last: the request, the reply pointer and internal_command must all be in place before
    // "BleSrv" looks at them.
    tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIncomingMessage);
    /* Every request on the link is answered or fails within BLE_ANSWER_TIMEOUT_MS. */
    tizo_event_flag_wait(ble->current_command_api_lock, TIZO_API_LOCK_EVENT, TizoFlagWaitAny, TizoWaitForever);
    // The answer is read from the buffer that held the request, so its header must be written
    // there before the flag is set.
    bool result = ble_frame_get_header(ble->current_command.header).result != 0;
    // The pointer leads into the caller's memory, such as the local in ble_get_state, so it is
    // cleared before the lock lets the next command in.
    ble->command_reply = nullptr;
    ble->command_reply_size = 0;
    memset(&ble->current_command, 0, sizeof(ble->current_command));
    tizo_check(tizo_mutex_release(ble->current_command_lock) == TizoStatusOk);
    return result;
}

// Maps a channel to its service object and crashes on any other value, so callers need no null
// test.
BleServiceObject* uart(Ble* ble, BleUartChannel channel) {
    tizo_check(ble);
    if(channel == BleUartChannelNordic) return &ble->services[BleServiceIndexNordicUart];
    if(channel == BleUartChannelHm10) return &ble->services[BleServiceIndexHm10Uart];
    tizo_crash("BLE: invalid UART channel");
}

// Positions in a UART service's characteristics array; kCnt is used here with the Nordic UART
// alone.
constexpr uint8_t kRx = 0, kTx = 1, kCnt = 2;

} // namespace

extern "C" {

bool ble_start(Ble* instance) {
    tizo_check(instance);
    return call(instance, BleSystemCommandEnable, nullptr, 0);
}

bool ble_stop(Ble* instance) {
    tizo_check(instance);
    return call(instance, BleSystemCommandDisable, nullptr, 0);
}

bool ble_is_setting_saved(Ble* instance) {
    tizo_check(instance);
    return !saver_is_due(instance->settings_saver);
}

bool ble_get_state(Ble* instance, BleState* state) {
    tizo_check(instance && state);
    // Filled through a local, so *state keeps its old content when the call fails.
    BleState reply = {};
    if(!call(instance, BleSystemCommandGetStatus, &reply, sizeof(reply))) return false;
    *state = reply;
    return true;
}

bool ble_forget(Ble* instance) {
    tizo_check(instance);
    BleState state = {};
    if(!ble_get_state(instance, &state)) return false;
    // In Error or Reset the pairing command is not sent at all, and the caller hears false.
    if(state.status == BleServiceStatusError || state.status == BleServiceStatusReset) return false;
    return call(instance, BleSystemCommandForgetPairing, nullptr, 0);
}

// Queues the request and returns without waiting for the radio. False means the ring was full:
// done was not stored and will not be called for this request.
bool ble_request_start(Ble* instance, BleRequest request, BleRequestDone done, void* context) {
    tizo_check(instance && done && request <= BleRequestForget);
    tizo_check(tizo_thread_get_current_id() != instance->thread);
    tizo_mutex_acquire(instance->waiting_mutex, TizoWaitForever);
    const bool room = instance->waiting_count < BLE_REQUESTS_WAITING_MAX;
    if(room) {
        // The first free slot follows the oldest entry by waiting_count places and wraps: in a
        // ring of 3 with first 2 and count 1, it is (2 + 1) % 3 = 0.
        auto& slot = instance->waiting[(instance->waiting_first + instance->waiting_count) % BLE_REQUESTS_WAITING_MAX];
        slot.request = request;
        slot.done = done;
        slot.context = context;
        instance->waiting_count++;
    }
    tizo_mutex_release(instance->waiting_mutex);
    // Raised once the mutex is free, so "BleSrv" does not wake only to wait for this thread.
    if(room) tizo_event_loop_set_custom_event(instance->event_loop, BleEventTypeRequestWaiting);
    return room;
}

bool ble_is_radio_ready(Ble* instance) {
    tizo_check(instance);
    if(instance->init_unanswered) return false;
    if(!instance->intercom) return instance->link_up;
    /* Before the link's first take-up is over, a request waits for the radio's start. The link's
     * own cell, not the service's copy: the service may not have heard of a link just up. */
    if(intercom_is_starting(instance->intercom)) return true;
    uint8_t link = IntercomStatusUnknown;
    tizo_state_get(intercom_get_state(instance->intercom), &link);
    return link == IntercomStatusOk;
}

TizoPubSub* ble_get_pubsub(Ble* instance) {
    tizo_check(instance);
    return instance->on_status_change;
}

// True means the value was stored for sending, not that it arrived; the tx-done callback reports
// that. A further write made before "BleSrv" sends the value replaces it.
bool ble_uart_tx_data(Ble* instance, BleUartChannel channel, const uint8_t* data, size_t size) {
    BleServiceObject* service = uart(instance, channel);
    tizo_check(data || size == 0);
    return ble_service_write_data(service, kTx, data, size);
}

// The callback and its context change together under service_lock, which "BleSrv" also holds while
// it runs the callback, so a new pair is never seen half set.
void ble_uart_set_rx_callback(Ble* instance, BleUartChannel channel, BleCharacteristicUpdateCallback callback, void* context) {
    BleServiceObject* service = uart(instance, channel);
    TizoMutexGuard guard(service->service_lock);
    service->characteristics[kRx].update_callback = callback;
    service->characteristics[kRx].update_context = context;
}

void ble_uart_set_tx_done_callback(Ble* instance, BleUartChannel channel, BleCharacteristicTxDoneCallback callback, void* context) {
    BleServiceObject* service = uart(instance, channel);
    TizoMutexGuard guard(service->service_lock);
    service->characteristics[kTx].tx_done_callback = callback;
    service->characteristics[kTx].tx_done_context = context;
}

void ble_uart_set_session_callback(Ble* instance, BleCharacteristicUpdateCallback callback, void* context) {
    BleServiceObject* service = uart(instance, BleUartChannelNordic);
    TizoMutexGuard guard(service->service_lock);
    service->characteristics[kCnt].update_callback = callback;
    service->characteristics[kCnt].update_context = context;
}

void ble_uart_session_set_value(Ble* instance, uint32_t value) {
    // Lowest byte first, whatever the processor's order: 0x12345678 becomes 78 56 34 12.
    const uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    tizo_check(ble_service_write_data(uart(instance, BleUartChannelNordic), kCnt, bytes, sizeof(bytes)));
}

bool ble_uart_is_remote_bonded(Ble* instance) {
    tizo_check(instance);
    // Inside an Rx or session callback the answer concerns the central that wrote the data, as
    // recorded when its frame arrived; the link may since have passed to another one.
    if(instance->delivering && tizo_thread_get_current_id() == instance->thread) return instance->delivering_bonded;
    return instance->link_bonded;
}

uint32_t ble_uart_get_central(Ble* instance) {
    tizo_check(instance);
    if(instance->delivering && tizo_thread_get_current_id() == instance->thread) return instance->delivering_central;
    return instance->link_central;
}

} // extern "C"
