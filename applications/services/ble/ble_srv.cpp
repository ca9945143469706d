/* "BleSrv": the channel 5 receive path, the custom events and the system command table, all
 * handled on its event loop. */
#include <cstring>
#include <type_traits>

#include <core/mutex_guard.h>

#include "ble_i.h"

namespace {

const char* const ble_status_names[] = {
    "reset", "initialization", "disabled", "enabled", "connectable", "connected", "internal error"};

BleIntercomFrameHeader command_header(Ble* ble) {
    return ble_frame_get_header(ble->current_command.header);
}

void set_command_header(Ble* ble, const BleIntercomFrameHeader& header) {
    memcpy(ble->current_command.header, &header, sizeof(header));
}

/* A new request of the system's own in the current command: its header and nothing else. */
void begin_system_command(Ble* ble, BleSystemCommand command) {
    memset(&ble->current_command, 0, sizeof(ble->current_command));
    BleIntercomFrameHeader h = {};
    h.source = BleIntercomFrameSourceSystem;
    h.frame_type = BleIntercomFrameTypeRequest;
    h.command = command;
    set_command_header(ble, h);
}

void set_command_result(Ble* ble, bool result) {
    BleIntercomFrameHeader h = command_header(ble);
    h.result = result ? 1 : 0;
    set_command_header(ble, h);
}

void request_step_done(Ble* ble);

/* The command is done: its caller is woken, or the started request that has it goes on. */
void api_unlock(Ble* ble) {
    if(ble->request_active) {
        request_step_done(ble);
        return;
    }
    tizo_event_flag_set(ble->current_command_api_lock, TIZO_API_LOCK_EVENT);
}

bool api_is_unlocked(Ble* ble) {
    return tizo_event_flag_get(ble->current_command_api_lock) & TIZO_API_LOCK_EVENT;
}

/* Internal commands leave the lock with "BleSrv" until their response arrives. A started request
 * keeps it until its done is called. */
void release_command_lock_if_held(Ble* ble) {
    if(ble->request_active) return;
    if(tizo_mutex_get_owner(ble->current_command_lock) == tizo_thread_get_current_id()) {
        tizo_check(tizo_mutex_release(ble->current_command_lock) == TizoStatusOk);
    }
}

void publish(Ble* ble, BleServiceStatus status, const char* address, bool bonded) {
    BleState state = {};
    state.status = status;
    if(address) strncpy(state.remote_device_address, address, BLE_REMOTE_DEVICE_ADDRESS_SIZE - 1);
    state.remote_bonded = bonded;
    tizo_pubsub_publish(ble->on_status_change, &state);
}

void set_status(Ble* ble, BleServiceStatus status) {
    ble->status = status;
    if(status != BleServiceStatusConnected && status != BleServiceStatusConnectable && status != BleServiceStatusAdvertising) {
        ble->link_bonded = false;
        if(ble->link_connected) ble->link_central++;
        ble->link_connected = false;
    }
}

/* Sends the current command as a system request and waits (on the loop) for its answer. */
void send_system(Ble* ble, const void* data, size_t size) {
    BleIntercomFrameHeader h = command_header(ble);
    size_t n = ble_frame_build(ble->tx_buf, sizeof(ble->tx_buf), BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest,
        h.command, 0, h.result, data, size);
    tizo_check(n > 0);
    ble->last_tag = (uint8_t)(ble->last_tag % 255 + 1);
    ble->tx_buf[offsetof(BleIntercomFrameHeader, padding0)] = ble->last_tag;
    ble->in_flight_tag = ble->last_tag;
    ble->in_flight = h.command;
    tizo_event_loop_timer_start(ble->answer_timer, BLE_ANSWER_TIMEOUT_MS);
    if(ble->transmit(ble, ble->tx_buf, n) != n) {
        TIZO_LOG_E(TAG, "Command %u not sent", (unsigned)h.command);
        /* Failing at once answers the caller like an unanswered request. */
        tizo_event_loop_timer_start(ble->answer_timer, 1);
    }
}

/* The request handlers: the command is the current one (local) or, for SetStatus, the
 * co-processor's notification in the mailbox. */

void request_init(Ble* ble, const uint8_t*, size_t) {
    switch(ble->status.load()) {
    case BleServiceStatusReset:
        set_status(ble, BleServiceStatusInitialization);
        send_system(ble, nullptr, 0);
        break;
    case BleServiceStatusError:
        TIZO_LOG_W(TAG, "No init, error occured");
        set_command_result(ble, false);
        api_unlock(ble);
        release_command_lock_if_held(ble);
        break;
    case BleServiceStatusInitialization: break;
    default:
        set_command_result(ble, true);
        api_unlock(ble);
        release_command_lock_if_held(ble);
        break;
    }
}

void request_enable(Ble* ble, const uint8_t*, size_t) {
    switch(ble->status.load()) {
    case BleServiceStatusReady:
        /* Before the radio advertises: a phone may connect and write as soon as it does. */
        if(ble->companion) ble->companion->start(ble);
        send_system(ble, nullptr, 0);
        break;
    case BleServiceStatusAdvertising:
    case BleServiceStatusConnectable:
    case BleServiceStatusConnected:
        set_command_result(ble, true);
        api_unlock(ble);
        release_command_lock_if_held(ble);
        break;
    case BleServiceStatusError:
        TIZO_LOG_W(TAG, "No enable, error occured");
        set_command_result(ble, false);
        api_unlock(ble);
        release_command_lock_if_held(ble);
        break;
    default:
        /* The service's own Enable runs once the radio is ready; a caller's finds it starting only
         * when the co-processor restarted under it, and is not kept waiting for that. */
        if(!ble->internal_command) {
            set_command_result(ble, false);
            api_unlock(ble);
        }
        break;
    }
}

void request_disable(Ble* ble, const uint8_t*, size_t) {
    if(ble->status == BleServiceStatusError) {
        TIZO_LOG_W(TAG, "No disable, error occured");
        set_command_result(ble, false);
        api_unlock(ble);
        return;
    }
    send_system(ble, nullptr, 0);
}

void request_send(Ble* ble, const uint8_t*, size_t) {
    send_system(ble, nullptr, 0);
}

void request_set_device_name(Ble* ble, const uint8_t*, size_t) {
    char name[DEVICE_NAME_SIZE] = {};
    TizoString* text = tizo_string_alloc();
    device_name_get(ble->device_name, text);
    strncpy(name, tizo_string_get_cstr(text), sizeof(name) - 1);
    tizo_string_free(text);
    send_system(ble, name, strlen(name) + 1);
}

/* The co-processor's status report (GetStatus answer, SetStatus notification): true when it may
 * be taken. A failed or unreadable report is the answer to that one query: the local status stays
 * as it is, so a later query can succeed. The radio reporting its own Error puts the service in
 * Error. */
bool check_status(Ble* ble, const BleIntercomFrameHeader& h, const uint8_t* data) {
    if(!h.result) {
        TIZO_LOG_W("BLE_U5", "Failed to get state from remote");
        return false;
    }
    if(ble->status == BleServiceStatusError) {
        TIZO_LOG_W(TAG, "Local service error");
        return false;
    }
    if(h.data_size < BLE_STATUS_DATA_SIZE_UNBONDED) {
        TIZO_LOG_W(TAG, "Status report of %u bytes dropped", (unsigned)h.data_size);
        return false;
    }
    if(data[0] == BleServiceStatusError) {
        /* The radio's stack failed: the service is in Error until the co-processor starts again
         * (which sets everything up anew) or the device restarts. */
        TIZO_LOG_W(TAG, "Remote service error");
        set_status(ble, BleServiceStatusError);
        return false;
    }
    if(data[0] > BleServiceStatusError) {
        TIZO_LOG_W(TAG, "Unknown remote status %u", data[0]);
        return false;
    }
    return true;
}

BleState state_from(const uint8_t* data, size_t size) {
    BleState state = {};
    state.status = (BleServiceStatus)data[0];
    memcpy(state.remote_device_address, data + 1, BLE_REMOTE_DEVICE_ADDRESS_SIZE - 1);
    state.remote_bonded = size >= BLE_STATUS_DATA_SIZE && data[BLE_STATUS_DATA_SIZE - 1] != 0 &&
                          state.status == BleServiceStatusConnected;
    return state;
}

/* A status report as it arrives: a central that went away or was replaced by another gets a new
 * number, so that what was meant for it reaches no other. On the receive thread. */
void note_link(Ble* ble, const BleState& state) {
    const bool connected = state.status == BleServiceStatusConnected;
    const bool same = connected == ble->link_connected &&
                      (!connected || memcmp(state.remote_device_address, ble->link_address, sizeof(ble->link_address)) == 0);
    if(!same) ble->link_central++;
    ble->link_connected = connected;
    memcpy(ble->link_address, state.remote_device_address, sizeof(ble->link_address));
    ble->link_bonded = state.remote_bonded;
}

void notification_set_status(Ble* ble, const uint8_t* frame, size_t) {
    BleIntercomFrameHeader h = ble_frame_get_header(frame);
    const uint8_t* data = frame + BLE_FRAME_HEADER_SIZE;
    if(!check_status(ble, h, data)) return;
    BleState state = state_from(data, h.data_size);
    memcpy(ble->remote_device_address, state.remote_device_address, sizeof(ble->remote_device_address));
    tizo_pubsub_publish(ble->on_status_change, &state);
}

void init_wait(Ble* ble);

/* The response handlers: frame is the co-processor's answer in the mailbox. */

void response_init(Ble* ble, const uint8_t* frame, size_t) {
    ble->init_unanswered = false;
    if(!ble_frame_get_header(frame).result) {
        TIZO_LOG_E(TAG, "Init failed");
        set_status(ble, BleServiceStatusError);
        set_command_result(ble, false);
        api_unlock(ble);
        release_command_lock_if_held(ble);
        return;
    }
    ble->post_process = init_wait;
    for(BleServiceObject& service : ble->services) ble_service_enqueue_init(&service);
    BleIntercomFrameHeader h = command_header(ble);
    h.command = BleSystemCommandSetDeviceName;
    h.data_size = 0;
    set_command_header(ble, h);
    request_set_device_name(ble, nullptr, 0);
}

void response_enable(Ble* ble, const uint8_t* frame, size_t) {
    BleIntercomFrameHeader h = ble_frame_get_header(frame);
    const uint8_t* data = frame + BLE_FRAME_HEADER_SIZE;
    bool ok = h.result && h.data_size == 1 && data[0] >= BleServiceStatusAdvertising && data[0] <= BleServiceStatusConnected;
    if(ok) {
        set_status(ble, (BleServiceStatus)data[0]);
        ble_settings_save_enabled(ble, true);
    }
    set_command_result(ble, ok);
    release_command_lock_if_held(ble);
    /* The companions started with the request; before the caller is answered, they stop again
     * if the radio did not take it. */
    if(!ok && ble->companion) ble->companion->stop();
    api_unlock(ble);
    publish(ble, ble->status, nullptr, false);
}

void response_disable(Ble* ble, const uint8_t* frame, size_t) {
    bool ok = ble_frame_get_header(frame).result;
    if(!ok && ble->disable_unanswered) {
        /* The radio may have stopped advertising or not: the caller hears false, and the
         * radio is asked where it stands rather than the service giving up on it. */
        ble->disable_unanswered = false;
        set_command_result(ble, false);
        api_unlock(ble);
        tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeStatusQuery);
        return;
    }
    set_status(ble, ok ? BleServiceStatusReady : BleServiceStatusError);
    set_command_result(ble, ok);
    ble_settings_save_enabled(ble, false);
    if(ble->companion) ble->companion->stop();
    api_unlock(ble);
    publish(ble, ble->status, nullptr, false);
}

/* The query after an unanswered Disable: the radio's own status is the service's. */
void adopt_status(Ble* ble, bool ok, const uint8_t* data) {
    release_command_lock_if_held(ble);
    if(!ok) {
        /* Until it is known, the radio is asked again. */
        TIZO_LOG_W(TAG, "The radio's state after the unanswered Disable is not known");
        if(ble->status != BleServiceStatusError) tizo_event_loop_timer_start(ble->query_retry_timer, BLE_ANSWER_TIMEOUT_MS);
        return;
    }
    BleServiceStatus remote = (BleServiceStatus)data[0];
    if(remote == BleServiceStatusReset || remote == BleServiceStatusInitialization) {
        /* The radio forgot its set-up: as after its restart. */
        tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeCoprocRestarted);
        return;
    }
    if(remote == ble->status) return;
    TIZO_LOG_I(TAG, "The radio is %s", ble_service_status_get_text(remote));
    set_status(ble, remote);
    if(remote == BleServiceStatusReady) {
        ble_settings_save_enabled(ble, false);
        if(ble->companion) ble->companion->stop();
    }
    publish(ble, ble->status, nullptr, false);
}

void response_get_status(Ble* ble, const uint8_t* frame, size_t) {
    BleIntercomFrameHeader h = ble_frame_get_header(frame);
    const uint8_t* data = frame + BLE_FRAME_HEADER_SIZE;
    bool ok = check_status(ble, h, data);
    if(ble->internal_command) {
        adopt_status(ble, ok, data);
        return;
    }
    if(ok && ble->command_reply) {
        BleState state = state_from(data, h.data_size);
        memcpy(ble->command_reply, &state, ble->command_reply_size < sizeof(state) ? ble->command_reply_size : sizeof(state));
    }
    set_command_result(ble, ok);
    api_unlock(ble);
}

void response_result(Ble* ble, const uint8_t* frame, size_t) {
    set_command_result(ble, ble_frame_get_header(frame).result);
    api_unlock(ble);
}

void response_set_device_name(Ble* ble, const uint8_t* frame, size_t) {
    set_command_result(ble, ble_frame_get_header(frame).result);
    /* During the start the lock stays until the services are ready (init_wait): a caller let in
     * now would be woken by the start's own answer instead of its command's. */
    if(ble->post_process == nullptr) release_command_lock_if_held(ble);
}

typedef void (*Handler)(Ble* ble, const uint8_t* frame, size_t size);

struct CommandHandlers {
    Handler local_request; /* a command of this side */
    Handler remote_request; /* a notification of the co-processor */
    Handler response;
};

const CommandHandlers kCommands[] = {
    {},
    {request_init, nullptr, response_init},
    {request_enable, nullptr, response_enable},
    {request_disable, nullptr, response_disable},
    {request_send, nullptr, response_get_status},
    {nullptr, notification_set_status, nullptr},
    {request_send, nullptr, response_result},
    {request_set_device_name, nullptr, response_set_device_name},
};

/* A frame of the co-processor from the mailbox. */
void run_mailbox(Ble* ble) {
    const uint8_t* frame = ble->mailbox;
    BleIntercomFrameHeader h = ble_frame_get_header(frame);
    const CommandHandlers& c = kCommands[h.command];
    if(h.frame_type == BleIntercomFrameTypeRequest && c.remote_request) {
        c.remote_request(ble, frame, ble->mailbox_size);
    } else if(h.frame_type == BleIntercomFrameTypeResponse && c.response) {
        /* Tagged, but not the request on the link's: an answer to one given up, or a copy. */
        if(h.padding0 != 0 && (ble->in_flight == 0 || h.padding0 != ble->in_flight_tag)) {
            ble->frames_dropped++;
            TIZO_LOG_W(TAG, "Late response to command %u (tag %u) dropped", (unsigned)h.command, (unsigned)h.padding0);
            return;
        }
        if(ble->in_flight != h.command) {
            ble->frames_dropped++;
            TIZO_LOG_W(TAG, "Unexpected response to command %u dropped", (unsigned)h.command);
            return;
        }
        ble->in_flight = 0;
        tizo_event_loop_timer_stop(ble->answer_timer);
        c.response(ble, frame, ble->mailbox_size);
    } else {
        ble->frames_dropped++;
        TIZO_LOG_W(TAG, "No handler for frame type %u, command %u", (unsigned)h.frame_type, (unsigned)h.command);
    }
}

void run_current_command(Ble* ble) {
    BleIntercomFrameHeader h = command_header(ble);
    const CommandHandlers* c = h.command < COUNT_OF(kCommands) ? &kCommands[h.command] : nullptr;
    if(!c || h.frame_type != BleIntercomFrameTypeRequest || !c->local_request) {
        TIZO_LOG_W(TAG, "Invalid command %u", (unsigned)h.command);
        set_command_result(ble, false);
        api_unlock(ble);
        return;
    }
    c->local_request(ble, ble->current_command.data, h.data_size);
}

/* The co-processor did not answer: the request fails as if it had answered false. */
void on_answer_timeout(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    if(!ble->in_flight) return;
    uint8_t command = ble->in_flight;
    TIZO_LOG_E(TAG, "No answer to command %u", (unsigned)command);
    if(command == BleSystemCommandInit) {
        /* A co-processor still starting is asked again; only its refusal is an error. The
         * command lock stays here, so no caller's command gets between. */
        ble->in_flight = 0;
        ble->init_unanswered = true;
        tizo_event_loop_timer_start(ble->init_retry_timer, BLE_ANSWER_TIMEOUT_MS);
        return;
    }
    if(command == BleSystemCommandDisable) ble->disable_unanswered = true;
    ble->unanswered++;
    uint8_t frame[BLE_FRAME_HEADER_SIZE];
    ble_frame_build(frame, sizeof(frame), BleIntercomFrameSourceSystem, BleIntercomFrameTypeResponse, command, 0, false, nullptr, 0);
    ble->in_flight = 0;
    kCommands[command].response(ble, frame, sizeof(frame));
    /* Those waiting behind would each meet the same silence for a whole time-out more. */
    ble_fail_waiting(ble, BleRequestResultNotAnswering);
}

void resend_init(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleIntercomFrameHeader h = {};
    h.source = BleIntercomFrameSourceSystem;
    h.frame_type = BleIntercomFrameTypeRequest;
    h.command = BleSystemCommandInit;
    set_command_header(ble, h);
    send_system(ble, nullptr, 0);
}

void invoke_internal(Ble* ble, BleSystemCommand command, uint32_t event) {
    /* The service's own command in flight holds the lock on this very thread. */
    bool own = tizo_mutex_get_owner(ble->current_command_lock) == tizo_thread_get_current_id();
    if(own || tizo_mutex_acquire(ble->current_command_lock, BLE_LOCK_WAIT_MS) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Invoke retry");
        ble->retry_events |= event;
        if(!tizo_event_loop_timer_is_running(ble->retry_timer)) tizo_event_loop_timer_start(ble->retry_timer, BLE_INVOKE_RETRY_MS);
        return;
    }
    begin_system_command(ble, command);
    ble->command_reply = nullptr;
    ble->command_reply_size = 0;
    ble->internal_command = true;
    tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIncomingMessage);
}

/* The radio is gone (the link is down) or started again knowing nothing: what was asked of it is
 * lost, and until it is set up again nothing advertises. On "BleSrv". */
void forget_radio(Ble* ble) {
    tizo_event_loop_timer_stop(ble->answer_timer);
    tizo_event_loop_timer_stop(ble->init_retry_timer);
    tizo_event_loop_timer_stop(ble->query_retry_timer);
    const bool lost = ble->in_flight != 0;
    ble->in_flight = 0;
    if(ble->request_active) ble_request_finish(ble, BleRequestResultNotReady);
    const bool mine = tizo_mutex_get_owner(ble->current_command_lock) == tizo_thread_get_current_id();
    if(lost && !mine) ble_answer_waiting_caller_false(ble);
    ble->disable_unanswered = false;
    ble->init_unanswered = false;
    ble->post_process = nullptr;
    ble->retry_events &= ~(uint32_t)(BleEventTypeInitOnStart | BleEventTypeEnableOnStart | BleEventTypeStatusQuery);
    if(mine) tizo_check(tizo_mutex_release(ble->current_command_lock) == TizoStatusOk);
    for(BleServiceObject& service : ble->services) {
        TizoMutexGuard guard(service.service_lock);
        service.ready = false;
        /* A service Init still waiting was meant for the radio before. */
        if(service.frame_pending && service.frame_local) {
            service.frame_pending = false;
            service.frame_local = false;
            tizo_check(tizo_semaphore_release(service.frame_lock) == TizoStatusOk);
        }
    }
    if(ble->companion) ble->companion->stop();
    if(ble->status != BleServiceStatusReset) {
        set_status(ble, BleServiceStatusReset);
        publish(ble, ble->status, nullptr, false);
    }
}

/* The co-processor started again: the radio is set up anew (Init, the five services, the name,
 * and advertising when it was on). */
void on_coproc_restarted(Ble* ble) {
    TIZO_LOG_W(TAG, "The co-processor started again: setting the radio up anew");
    forget_radio(ble);
    invoke_internal(ble, BleSystemCommandInit, BleEventTypeInitOnStart);
}

void on_link_down(Ble* ble) {
    TIZO_LOG_W(TAG, "The link to the radio is down");
    forget_radio(ble);
}

/* The link's state cell, on the thread that sets it: only hands the news over. */
void on_link_state(const void* item, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    const bool up = *static_cast<const uint8_t*>(item) == IntercomStatusOk;
    if(ble->link_up.exchange(up) && !up) tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeLinkDown);
}

/* On the link's thread: only hands the news over. */
void on_link_restart(void* context) {
    tizo_event_loop_set_custom_event(static_cast<Ble*>(context)->event_loop, BleEventTypeCoprocRestarted);
}

void on_query_retry(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeStatusQuery);
}

void on_retry(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    uint32_t events = ble->retry_events;
    ble->retry_events = 0;
    if(events) tizo_event_loop_set_custom_event(ble->event_loop, events);
}

void on_custom_events(uint32_t events, void* context) {
    ble_handle_events(static_cast<Ble*>(context), events);
}

void on_message(void* object, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleServiceObject* service = nullptr;
    while(tizo_message_queue_get(ble->message_queue, &service, 0) == TizoStatusOk) ble_service_process(service);
}

/* On "DeviceNameSrv": only raises the event. */
void on_device_name(const void* message, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeDeviceNameChanged);
    ble_device_events_raise(&ble->services[BleServiceIndexDeviceEvents], BleServiceDeviceEventFlagBitNameChange);
}

const BleSystemCommand kRequestCommands[] = {
    BleSystemCommandEnable, BleSystemCommandDisable, BleSystemCommandGetStatus, BleSystemCommandGetStatus};

/* Puts a command of the started request that has the lock in the current command, and runs it. */
void run_request_command(Ble* ble, BleSystemCommand command) {
    begin_system_command(ble, command);
    ble->request_state = BleState{};
    ble->command_reply = &ble->request_state;
    ble->command_reply_size = sizeof(ble->request_state);
    ble->internal_command = false;
    run_current_command(ble);
}

/* The oldest started request, once the command is free; one that cannot reach the radio ends at
 * once. */
void serve_requests(Ble* ble) {
    if(ble->request_active) {
        /* Forget's second command, after its status query. */
        if(ble->request_step == 1 && !ble->in_flight) {
            ble->request_step = 2;
            run_request_command(ble, BleSystemCommandForgetPairing);
        }
        return;
    }
    for(;;) {
        tizo_mutex_acquire(ble->waiting_mutex, TizoWaitForever);
        const bool any = ble->waiting_count > 0;
        tizo_mutex_release(ble->waiting_mutex);
        if(!any) return;
        if(!ble_is_radio_ready(ble)) {
            ble_request_finish(ble, BleRequestResultNotReady);
            continue;
        }
        /* The command is with a caller's call or the service's own: looked at again shortly. */
        const bool own = tizo_mutex_get_owner(ble->current_command_lock) == tizo_thread_get_current_id();
        if(own || tizo_mutex_acquire(ble->current_command_lock, 0) != TizoStatusOk) {
            if(!tizo_event_loop_timer_is_running(ble->request_retry_timer)) {
                tizo_event_loop_timer_start(ble->request_retry_timer, BLE_REQUEST_RETRY_MS);
            }
            return;
        }
        ble->request_active = true;
        ble->request_step = 0;
        tizo_mutex_acquire(ble->waiting_mutex, TizoWaitForever);
        const BleRequest request = ble->waiting[ble->waiting_first].request;
        tizo_mutex_release(ble->waiting_mutex);
        run_request_command(ble, kRequestCommands[request]);
        return;
    }
}

void request_step_done(Ble* ble) {
    const bool ok = command_header(ble).result != 0;
    tizo_mutex_acquire(ble->waiting_mutex, TizoWaitForever);
    const BleRequest request = ble->waiting[ble->waiting_first].request;
    tizo_mutex_release(ble->waiting_mutex);
    /* Forget asks for the radio's status first: a radio in Error or not set up keeps its bonds. */
    if(request == BleRequestForget && ble->request_step == 0 && ok &&
        ble->request_state.status != BleServiceStatusError && ble->request_state.status != BleServiceStatusReset) {
        ble->request_step = 1;
        tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeRequestWaiting);
        return;
    }
    ble_request_finish(ble, ok ? BleRequestResultOk : BleRequestResultFailed);
}

void on_request_retry(void* context) {
    tizo_event_loop_set_custom_event(static_cast<Ble*>(context)->event_loop, BleEventTypeRequestWaiting);
}

/* All five services ready: the service is Ready, and advertising follows the saved setting. */
void init_wait(Ble* ble) {
    for(const BleServiceObject& service : ble->services) {
        if(!service.ready) return;
    }
    set_status(ble, BleServiceStatusReady);
    TIZO_LOG_I(TAG, "Ready");
    set_command_result(ble, true);
    if(!ble->device_name_subscription) {
        ble->device_name_subscription = tizo_pubsub_subscribe(device_name_get_pubsub(ble->device_name), on_device_name, ble);
    }
    ble->post_process = nullptr;
    /* A choice still waiting for storage is the one in force, not what the file holds. */
    if(!saver_is_due(ble->settings_saver) && !ble->enabled_chosen) ble_settings_load(ble);
    if(ble->enabled_setting) tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeEnableOnStart);
    api_unlock(ble);
    release_command_lock_if_held(ble);
}

} // namespace

extern "C" {

const char* ble_service_status_get_text(BleServiceStatus status) {
    return status < COUNT_OF(ble_status_names) ? ble_status_names[status] : "unknown";
}

}

void ble_handle_events(Ble* ble, uint32_t events) {
    if(tizo_mutex_acquire(ble->ble_lock, BLE_LOCK_WAIT_MS) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "Unable to lock BLE");
        return;
    }
    if(events & BleEventTypeLinkDown) on_link_down(ble);
    if(events & BleEventTypeCoprocRestarted) on_coproc_restarted(ble);
    if(events & BleEventTypeStatusQuery) invoke_internal(ble, BleSystemCommandGetStatus, BleEventTypeStatusQuery);
    if(events & BleEventTypeDeviceNameChanged) invoke_internal(ble, BleSystemCommandSetDeviceName, BleEventTypeDeviceNameChanged);
    if(events & BleEventTypeInitOnStart) invoke_internal(ble, BleSystemCommandInit, BleEventTypeInitOnStart);
    if(events & BleEventTypeEnableOnStart) invoke_internal(ble, BleSystemCommandEnable, BleEventTypeEnableOnStart);
    if(events & BleEventTypeFrameReceived) {
        run_mailbox(ble);
        tizo_check(tizo_semaphore_release(ble->mailbox_lock) == TizoStatusOk);
    }
    if(events & BleEventTypeIncomingMessage) run_current_command(ble);
    if(events & BleEventTypeRequestWaiting) serve_requests(ble);
    tizo_check(tizo_mutex_release(ble->ble_lock) == TizoStatusOk);
}

void ble_request_finish(Ble* ble, BleRequestResult result) {
    /* One refused before it had the command leaves the lock with whoever has it. */
    const bool had_command = ble->request_active;
    tizo_mutex_acquire(ble->waiting_mutex, TizoWaitForever);
    auto oldest = ble->waiting[ble->waiting_first];
    ble->waiting[ble->waiting_first] = {};
    ble->waiting_first = (ble->waiting_first + 1) % BLE_REQUESTS_WAITING_MAX;
    ble->waiting_count--;
    tizo_mutex_release(ble->waiting_mutex);
    ble->request_active = false;
    ble->request_step = 0;
    ble->command_reply = nullptr;
    ble->command_reply_size = 0;
    if(had_command) release_command_lock_if_held(ble);
    const BleState state = ble->request_state;
    oldest.done(result, oldest.request == BleRequestGetState && result == BleRequestResultOk ? &state : nullptr, oldest.context);
    tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeRequestWaiting);
}

void ble_fail_waiting(Ble* ble, BleRequestResult result) {
    for(;;) {
        tizo_mutex_acquire(ble->waiting_mutex, TizoWaitForever);
        /* The oldest has the command while its request is active: it ends by its own answer. */
        const size_t skip = ble->request_active ? 1 : 0;
        const bool any = ble->waiting_count > skip;
        std::remove_reference_t<decltype(ble->waiting[0])> victim = {};
        if(any) {
            const size_t at = (ble->waiting_first + skip) % BLE_REQUESTS_WAITING_MAX;
            victim = ble->waiting[at];
            /* The ones after it move up one place. */
            for(size_t i = skip; i + 1 < ble->waiting_count; i++) {
                ble->waiting[(ble->waiting_first + i) % BLE_REQUESTS_WAITING_MAX] =
                    ble->waiting[(ble->waiting_first + i + 1) % BLE_REQUESTS_WAITING_MAX];
            }
            ble->waiting[(ble->waiting_first + ble->waiting_count - 1) % BLE_REQUESTS_WAITING_MAX] = {};
            ble->waiting_count--;
        }
        tizo_mutex_release(ble->waiting_mutex);
        if(!any) return;
        TIZO_LOG_W(TAG, "Request %u not asked: the radio is not answering", (unsigned)victim.request);
        victim.done(result, nullptr, victim.context);
    }
}

void ble_post_process(Ble* ble) {
    if(ble->post_process) ble->post_process(ble);
}

void ble_answer_waiting_caller_false(Ble* ble) {
    if(!api_is_unlocked(ble)) {
        set_command_result(ble, false);
        api_unlock(ble);
    }
}

void ble_set_error(Ble* ble) {
    set_status(ble, BleServiceStatusError);
    /* A start that fails lets the callers in again; they are answered by the error. */
    if(ble->post_process != nullptr) {
        ble->post_process = nullptr;
        release_command_lock_if_held(ble);
    }
}

void ble_receive(const uint8_t* data, size_t size, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleFrameCheck check = ble_frame_check(data, size);
    if(check != BleFrameCheckOk) {
        ble->frames_dropped++;
        TIZO_LOG_W(TAG, "Frame of %u bytes dropped: %s", (unsigned)size, ble_frame_check_get_text(check));
        return;
    }
    BleIntercomFrameHeader h = ble_frame_get_header(data);
    if(h.source == BleIntercomFrameSourceSystem) {
        /* The bond is taken in the order frames arrive, so that a phone write that follows a
         * status report is judged by it. */
        bool status_report = (h.command == BleSystemCommandSetStatus && h.frame_type == BleIntercomFrameTypeRequest) ||
                             (h.command == BleSystemCommandGetStatus && h.frame_type == BleIntercomFrameTypeResponse);
        if(status_report && h.result && h.data_size >= BLE_STATUS_DATA_SIZE_UNBONDED) {
            note_link(ble, state_from(data + BLE_FRAME_HEADER_SIZE, h.data_size));
        }
        if(tizo_semaphore_acquire(ble->mailbox_lock, BLE_MAILBOX_WAIT_MS) != TizoStatusOk) {
            ble->frames_dropped++;
            TIZO_LOG_W(TAG, "Packet lost!");
            return;
        }
        memcpy(ble->mailbox, data, size);
        ble->mailbox_size = size;
        tizo_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
        return;
    }
    BleServiceObject* service = &ble->services[h.service_index];
    if(tizo_semaphore_acquire(service->frame_lock, BLE_FRAME_LOCK_WAIT_MS) != TizoStatusOk) {
        ble->frames_dropped++;
        TIZO_LOG_W(TAG, "%s - frame lock failed", service->descriptor->name);
        return;
    }
    memcpy(service->frame_buf, data, size);
    service->frame_size = size;
    service->frame_bonded = ble->link_bonded;
    service->frame_central = ble->link_central;
    service->frame_pending = true;
    ble_service_enqueue(service);
}

Ble* ble_alloc(void) {
    Ble* ble = new(tizo_calloc(1, sizeof(Ble))) Ble();
    ble->status = BleServiceStatusReset;
    ble->thread = tizo_thread_get_current_id();
    ble->event_loop = tizo_event_loop_alloc();
    ble->mailbox_lock = tizo_semaphore_alloc(1, 1);
    ble->ble_lock = tizo_mutex_alloc(TizoMutexTypeNormal);
    ble->message_queue = tizo_message_queue_alloc(BLE_MESSAGE_QUEUE_DEPTH, sizeof(BleServiceObject*));
    ble->current_command_lock = tizo_mutex_alloc(TizoMutexTypeNormal);
    ble->current_command_api_lock = tizo_event_flag_alloc();
    ble->answer_timer = tizo_event_loop_timer_alloc(ble->event_loop, on_answer_timeout, TizoEventLoopTimerTypeOnce, ble);
    ble->retry_timer = tizo_event_loop_timer_alloc(ble->event_loop, on_retry, TizoEventLoopTimerTypeOnce, ble);
    ble->init_retry_timer = tizo_event_loop_timer_alloc(ble->event_loop, resend_init, TizoEventLoopTimerTypeOnce, ble);
    ble->query_retry_timer = tizo_event_loop_timer_alloc(ble->event_loop, on_query_retry, TizoEventLoopTimerTypeOnce, ble);
    ble->request_retry_timer = tizo_event_loop_timer_alloc(ble->event_loop, on_request_retry, TizoEventLoopTimerTypeOnce, ble);
    ble->waiting_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    ble->on_status_change = tizo_pubsub_alloc();
    ble->settings_saver = saver_alloc(ble->event_loop, TAG, "the Bluetooth settings", ble_settings_write, ble);
    tizo_event_loop_set_custom_event_callback(ble->event_loop, on_custom_events, ble);
    tizo_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, TizoEventLoopEventIn, on_message, ble);
    for(size_t i = 0; i < BLE_SERVICE_COUNT; i++) {
        BleServiceObject* service = &ble->services[i];
        const BleServiceDescriptor* d = &ble_service_descriptors[i];
        service->descriptor = d;
        service->ble = ble;
        service->queue = ble->message_queue;
        /* Recursive: a callback of the phone's write may write a value of its own service. */
        service->service_lock = tizo_mutex_alloc(TizoMutexTypeRecursive);
        service->frame_lock = tizo_semaphore_alloc(1, 1);
        service->characteristics = static_cast<BleCharacteristicObject*>(tizo_calloc(d->characteristic_count, sizeof(BleCharacteristicObject)));
        for(uint8_t c = 0; c < d->characteristic_count; c++) {
            BleCharacteristicObject* ch = &service->characteristics[c];
            ch->descriptor = &d->characteristics[c];
            uint8_t initial = ch->descriptor->initial_data_size;
            ch->max_data_size = initial ? initial : BLE_CHARACTERISTIC_DYNAMIC_MAX;
            if(initial) ch->data = static_cast<uint8_t*>(tizo_calloc(1, initial));
        }
    }
    return ble;
}

static size_t transmit_on_link(Ble* ble, const void* frame, size_t size) {
    return intercom_tx(ble->channel, frame, size, BLE_TX_TIMEOUT_MS);
}

extern "C" int32_t ble_srv(void* context) {
    Ble* ble = ble_alloc();
    ble->companion = static_cast<const BleCompanion*>(context);
    ble->device_name = static_cast<DeviceName*>(tizo_record_open("device_name"));
    ble->intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    ble->transmit = transmit_on_link;
    /* Init holds the command lock before any caller can have it: a caller's command waits until
     * the service is initialised (or answered at once in Error). */
    invoke_internal(ble, BleSystemCommandInit, BleEventTypeInitOnStart);
    /* Published before the link is up: subscribers (the status bar) need not wait for it, and
     * calls wait for the loop, which runs once the channel is open. */
    tizo_record_create(RECORD_BLE, ble);
    ble->channel = intercom_channel_open(ble->intercom, IntercomChannelIdBle, ble_receive, ble);
    intercom_subscribe_restart(ble->intercom, on_link_restart, ble);
    ble->link_state_subscription = tizo_state_subscribe(intercom_get_state(ble->intercom), on_link_state, ble);
    if(ble->companion) ble->companion->init();
    tizo_event_loop_run(ble->event_loop);
    tizo_crash("BleSrv loop ended");
}
