/* "MatterSrv": the requests to the co-processor's Matter back end, its frames, the switch state
 * cell and the fabric cache, all on the service's event loop. */
#include <cstdio>
#include <cstring>

#include <tizo_hal_rtc.h>
#include <tizo_hal_version.h>

#include "matter_i.h"

#define TAG "Matter"

namespace {

typedef MatterStatus (*RequestHandler)(Matter* matter);
typedef void (*FrameHandler)(Matter* matter, const MatterIntercomFrame* frame);

MatterStatus send_frame(Matter* matter, MatterIntercomFrameType type) {
    matter->tx_frame.type = type;
    matter->tx_frame.reserved = 0;
    size_t sent = intercom_tx(matter->intercom_ch, &matter->tx_frame, sizeof(matter->tx_frame), MATTER_TIMEOUT_MS);
    if(sent != sizeof(matter->tx_frame)) {
        TIZO_LOG_E(TAG, "Frame type %u not sent", (unsigned)type);
        return MatterStatusTimeout;
    }
    return MatterStatusOk;
}

void clear_frame(Matter* matter) {
    memset(&matter->tx_frame, 0, sizeof(matter->tx_frame));
}

/* The CD goes whole or not at all: a declaration cut to the field would not verify. */
bool read_cd(Matter* matter) {
    char path[64];
    matter_cert_path(matter->cert_config.actual, path, sizeof(path));
    File* file = storage_file_alloc(matter->storage);
    size_t read = 0;
    bool fits = false;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        uint64_t size = storage_file_size(file);
        fits = size <= MATTER_CD_DATA_SIZE;
        if(fits) read = storage_file_read(file, matter->tx_frame.initialization.data, (size_t)size);
        if(read != size) read = 0;
    }
    storage_file_free(file);
    if(!fits || read == 0) {
        memset(matter->tx_frame.initialization.data, 0, sizeof(matter->tx_frame.initialization.data));
        TIZO_LOG_E(TAG, "Failed to read certification data file");
        return false;
    }
    matter->tx_frame.initialization.length = (uint16_t)read;
    TIZO_LOG_D(TAG, "Certification data file read success");
    return true;
}

MatterStatus handle_init_backend(Matter* matter) {
    if(matter->cert_config.actual >= MatterCertificationTypeMax) return MatterStatusBadConfig;
    clear_frame(matter);
    if(!read_cd(matter)) return MatterStatusFsError;
    uint8_t number = tizo_hal_version_get_hw_version();
    const char* text = tizo_hal_version_get_hw_version_code();
    if(number == 0 || !text) {
        number = MATTER_DEFAULT_HARDWARE_VERSION;
        text = MATTER_DEFAULT_HARDWARE_VERSION_STR;
    }
    matter->tx_frame.initialization.hardware_version_num = number;
    snprintf(matter->tx_frame.initialization.hardware_version_str, MATTER_HARDWARE_VERSION_STR_SIZE, "%s", text);
    MatterStatus sent = send_frame(matter, MatterIntercomFrameTypeInitialization);
    return sent == MatterStatusOk ? MatterStatusMax : sent;
}

MatterSwitchState current_switch_state(Matter* matter) {
    MatterSwitchState state = MatterSwitchStateUnknown;
    tizo_state_get(matter->switch_state, &state);
    return state;
}

MatterStatus handle_set_switch_state(Matter* matter) {
    MatterSwitchState wanted = matter->api_message.data.switch_state;
    if(wanted == current_switch_state(matter)) return MatterStatusOk;
    clear_frame(matter);
    matter->tx_frame.switch_state = wanted;
    return send_frame(matter, MatterIntercomFrameTypeSwitchState);
}

MatterStatus handle_set_switch_startup_mode(Matter* matter) {
    clear_frame(matter);
    matter->tx_frame.switch_startup_mode = matter->api_message.data.startup_mode;
    return send_frame(matter, MatterIntercomFrameTypeSwitchStartupMode);
}

MatterStatus handle_start_commissioning(Matter* matter) {
    clear_frame(matter);
    MatterStatus sent = send_frame(matter, MatterIntercomFrameTypeCommission);
    return sent == MatterStatusOk ? MatterStatusMax : sent;
}

MatterStatus handle_get_fabrics(Matter* matter) {
    *matter->api_message.data.fabrics = matter->fabrics;
    return MatterStatusOk;
}

MatterStatus handle_factory_reset(Matter* matter) {
    clear_frame(matter);
    return send_frame(matter, MatterIntercomFrameTypeReset);
}

const RequestHandler kRequestHandlers[MatterApiMessageTypeMax] = {
    handle_init_backend,
    handle_set_switch_state,
    handle_set_switch_startup_mode,
    handle_start_commissioning,
    handle_get_fabrics,
    handle_factory_reset,
};

bool awaiting(Matter* matter, MatterApiMessageType type) {
    return matter->reply_awaited && matter->api_message.type == type;
}

void complete_awaited(Matter* matter) {
    tizo_event_loop_timer_stop(matter->timeout_timer);
    matter_api_unlock(matter, MatterStatusOk);
}

void drop(Matter* matter, const MatterIntercomFrame* frame, const char* why) {
    matter->frames_dropped++;
    TIZO_LOG_W(TAG, "Frame type %u dropped: %s", (unsigned)frame->type, why);
}

void on_backend_ready(Matter* matter, const MatterIntercomFrame* frame) {
    if(!awaiting(matter, MatterApiMessageTypeInitBackend)) {
        drop(matter, frame, "no initialization in progress");
        return;
    }
    TIZO_LOG_I(TAG, "Backend ready");
    complete_awaited(matter);
}

void on_switch_state(Matter* matter, const MatterIntercomFrame* frame) {
    MatterSwitchState reported = (MatterSwitchState)frame->switch_state;
    if(reported > MatterSwitchStateOn) {
        drop(matter, frame, "unknown switch state");
        return;
    }
    if(reported != current_switch_state(matter)) tizo_state_set(matter->switch_state, &reported);
}

void copy_text(char* to, size_t to_size, const char* from, size_t from_size) {
    size_t n = strnlen(from, from_size);
    if(n > to_size - 1) n = to_size - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

void on_pairing_codes(Matter* matter, const MatterIntercomFrame* frame) {
    if(!awaiting(matter, MatterApiMessageTypeStartCommissioning)) {
        drop(matter, frame, "no commissioning request in progress");
        return;
    }
    MatterCommissioningInfo* info = matter->api_message.data.commissioning_info;
    copy_text(info->qr_code, sizeof(info->qr_code), frame->pairing_codes.qr_code, sizeof(frame->pairing_codes.qr_code));
    copy_text(info->manual_code, sizeof(info->manual_code), frame->pairing_codes.manual_code,
        sizeof(frame->pairing_codes.manual_code));
    info->window_duration_s = MATTER_WINDOW_DURATION_S;
    TIZO_LOG_I(TAG, "QR code: %s", info->qr_code);
    TIZO_LOG_I(TAG, "Manual code: %s", info->manual_code);
    complete_awaited(matter);
}

void on_commission_status(Matter* matter, const MatterIntercomFrame* frame) {
    MatterCommissioningStatus status = (MatterCommissioningStatus)frame->commissioning_status;
    if(status > MatterCommissioningStatusFailed) {
        drop(matter, frame, "unknown commissioning status");
        return;
    }
    matter->fabrics.last_status = status;
    matter->fabrics.last_status_at = (time_t)tizo_hal_rtc_get_timestamp_ms();
    MatterEvent event = {};
    event.type = MatterEventTypeCommissioning;
    event.commissioning.status = status;
    tizo_pubsub_publish(matter->pubsub, &event);
}

void on_fabric_count(Matter* matter, const MatterIntercomFrame* frame) {
    matter->fabrics.count = frame->fabric_count;
}

const FrameHandler kFrameHandlers[MatterIntercomFrameTypeMax] = {
    nullptr,
    on_backend_ready,
    on_switch_state,
    nullptr,
    nullptr,
    nullptr,
    on_pairing_codes,
    on_commission_status,
    on_fabric_count,
};

void on_timeout(void* context) {
    Matter* matter = static_cast<Matter*>(context);
    if(!matter->reply_awaited || tizo_get_tick() - matter->awaited_since < tizo_ms_to_ticks(MATTER_TIMEOUT_MS)) {
        return;
    }
    TIZO_LOG_E(TAG, "Response timeout");
    matter_api_unlock(matter, MatterStatusTimeout);
}

void on_frames(void* object, void* context) {
    UNUSED(object);
    Matter* matter = static_cast<Matter*>(context);
    MatterIntercomFrame frame;
    while(tizo_message_queue_get(matter->rx_queue, &frame, 0) == TizoStatusOk) matter_process_frame(matter, &frame);
}

void on_custom_event(uint32_t events, void* context) {
    tizo_check((events & ~MATTER_CUSTOM_EVENT_REQUEST) == 0);
    if(events & MATTER_CUSTOM_EVENT_REQUEST) matter_process_request(static_cast<Matter*>(context));
}

void log_switch_state(const void* item, void* context) {
    UNUSED(context);
    MatterSwitchState state = *static_cast<const MatterSwitchState*>(item);
    if(state == MatterSwitchStateUnknown) return;
    TIZO_LOG_I(TAG, "Switch state: %s", state == MatterSwitchStateOn ? "ON" : "OFF");
}

} // namespace

extern "C" {

void matter_api_unlock(Matter* matter, MatterStatus status) {
    MatterApiMessage* message = &matter->api_message;
    if(message->result) *message->result = status;
    if(message->api_lock) api_lock_unlock(message->api_lock);
    if(message->type == MatterApiMessageTypeInitBackend && status != MatterStatusOk) {
        TIZO_LOG_E(TAG, "Backend not initialized (status %u), Matter stays off until the next start", (unsigned)status);
    }
    memset(message, 0, sizeof(*message));
    message->type = MatterApiMessageTypeMax;
    matter->reply_awaited = false;
    tizo_check(tizo_semaphore_release(matter->api_semaphore) == TizoStatusOk);
}

void matter_process_request(Matter* matter) {
    MatterApiMessageType type = matter->api_message.type;
    if(type >= MatterApiMessageTypeMax) tizo_crash("Invalid MatterApiMessageType value");
    MatterStatus status = kRequestHandlers[type](matter);
    if(status != MatterStatusMax) {
        matter_api_unlock(matter, status);
        return;
    }
    matter->reply_awaited = true;
    matter->awaited_since = tizo_get_tick();
    tizo_event_loop_timer_start(matter->timeout_timer, MATTER_TIMEOUT_MS);
}

void matter_process_frame(Matter* matter, const MatterIntercomFrame* frame) {
    if(frame->type >= MatterIntercomFrameTypeMax) {
        drop(matter, frame, "unknown type");
        return;
    }
    FrameHandler handler = kFrameHandlers[frame->type];
    if(!handler) {
        drop(matter, frame, "not a frame the co-processor sends");
        return;
    }
    handler(matter, frame);
}

void matter_receive(const uint8_t* data, size_t size, void* context) {
    Matter* matter = static_cast<Matter*>(context);
    if(size != MATTER_FRAME_SIZE) {
        TIZO_LOG_W(TAG, "Dropping frame of %u bytes", (unsigned)size);
        return;
    }
    if(tizo_message_queue_put(matter->rx_queue, data, 0) != TizoStatusOk) TIZO_LOG_W(TAG, "Dropping frame");
}

Matter* matter_alloc(Storage* storage) {
    Matter* matter = static_cast<Matter*>(tizo_malloc(sizeof(Matter)));
    memset(matter, 0, sizeof(*matter));
    matter->storage = storage;
    matter->event_loop = tizo_event_loop_alloc();
    matter->timeout_timer = tizo_event_loop_timer_alloc(matter->event_loop, on_timeout, TizoEventLoopTimerTypeOnce, matter);
    /* Taken: the public calls wait until the start's own InitBackend has finished. */
    matter->api_semaphore = tizo_semaphore_alloc(1, 0);
    matter->rx_queue = tizo_message_queue_alloc(MATTER_RX_QUEUE_DEPTH, MATTER_FRAME_SIZE);
    tizo_event_loop_subscribe_message_queue(matter->event_loop, matter->rx_queue, TizoEventLoopEventIn, on_frames, matter);
    matter->pubsub = tizo_pubsub_alloc();
    matter->switch_state = tizo_state_alloc(sizeof(MatterSwitchState));
    MatterSwitchState unknown = MatterSwitchStateUnknown;
    tizo_state_set(matter->switch_state, &unknown);
    tizo_event_loop_set_custom_event_callback(matter->event_loop, on_custom_event, matter);
    matter->switch_state_log = tizo_state_subscribe(matter->switch_state, log_switch_state, nullptr);
    matter->api_message.type = MatterApiMessageTypeMax;
    matter->cert_config = {MatterCertificationTypeMax, MatterCertificationTypeMax};
    if(storage && !matter_cert_load(storage, &matter->cert_config)) {
        TIZO_LOG_E(TAG, "Failed to load certification config");
    }
    return matter;
}

void matter_free(Matter* matter) {
    tizo_state_unsubscribe(matter->switch_state_log);
    tizo_event_loop_unsubscribe(matter->event_loop, matter->rx_queue);
    tizo_event_loop_timer_free(matter->timeout_timer);
    tizo_event_loop_free(matter->event_loop);
    tizo_message_queue_free(matter->rx_queue);
    tizo_semaphore_free(matter->api_semaphore);
    tizo_free(matter);
}

int32_t matter_srv(void* context) {
    UNUSED(context);
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    Matter* matter = matter_alloc(storage);
    matter->intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    tizo_record_create(RECORD_MATTER, matter);
    matter->intercom_ch = intercom_channel_open(matter->intercom, IntercomChannelIdMatter, matter_receive, matter);
    /* Queued without taking the semaphore: it is still taken, so every public request waits for
     * this one. */
    matter->api_message.type = MatterApiMessageTypeInitBackend;
    tizo_event_loop_set_custom_event(matter->event_loop, MATTER_CUSTOM_EVENT_REQUEST);
    tizo_event_loop_run(matter->event_loop);
    tizo_crash("MatterSrv loop ended");
}

} // extern "C"
