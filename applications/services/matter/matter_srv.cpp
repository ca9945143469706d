/* "MatterSrv": the requests to the co-processor's Matter back end, its frames, the switch state
 * cell and the fabric cache, all on the service's event loop. */
#include <cstdio>
#include <cstring>

#include <core/tick64.h>
#include <tizo_hal_rtc.h>
#include <tizo_hal_version.h>

#include "matter_i.h"

#define TAG "Matter"

namespace {

/* Milliseconds since start: the window's times, which setting the clock leaves where they are. */
uint64_t uptime_ms() {
    return tizo_get_tick64() * 1000u / tizo_kernel_get_tick_frequency();
}

typedef MatterStatus (*RequestHandler)(Matter* matter);
typedef void (*FrameHandler)(Matter* matter, const MatterIntercomFrame* frame);

/* Every frame carries a tag of its own: the answer awaited is the one that echoes it. */
MatterStatus send_frame(Matter* matter, MatterIntercomFrameType type) {
    matter->tx_frame.type = type;
    matter->last_tag = (uint8_t)(matter->last_tag % 255 + 1);
    matter->tx_frame.tag = matter->last_tag;
    matter->awaited_tag = matter->last_tag;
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
    __atomic_store_n(&matter->backend_ready, false, __ATOMIC_RELEASE);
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

MatterStatus send_switch_state(Matter* matter, MatterSwitchState state) {
    clear_frame(matter);
    matter->tx_frame.switch_state = state;
    MatterStatus sent = send_frame(matter, MatterIntercomFrameTypeSwitchState);
    matter->last_switch_tag = matter->last_tag;
    return sent == MatterStatusOk ? MatterStatusMax : sent;
}

/* Answered by the back end's report of the new state: a frame that reached the link is not yet a
 * switch that moved. */
MatterStatus handle_set_switch_state(Matter* matter) {
    MatterSwitchState wanted = matter->api_message.data.switch_state;
    if(wanted == current_switch_state(matter) && !matter->switch_unsure) return MatterStatusOk;
    return send_switch_state(matter, wanted);
}

/* Answered by the back end reading the mode in force back. */
MatterStatus handle_set_switch_startup_mode(Matter* matter) {
    clear_frame(matter);
    matter->tx_frame.switch_startup_mode = matter->api_message.data.startup_mode;
    MatterStatus sent = send_frame(matter, MatterIntercomFrameTypeSwitchStartupMode);
    return sent == MatterStatusOk ? MatterStatusMax : sent;
}

MatterStatus send_commission(Matter* matter) {
    clear_frame(matter);
    matter->commission_sent_ms = uptime_ms();
    MatterStatus sent = send_frame(matter, MatterIntercomFrameTypeCommission);
    return sent == MatterStatusOk ? MatterStatusMax : sent;
}

MatterStatus handle_start_commissioning(Matter* matter) {
    return send_commission(matter);
}

MatterStatus handle_get_fabrics(Matter* matter) {
    tizo_mutex_acquire(matter->fabrics_mutex, TizoWaitForever);
    *matter->api_message.data.fabrics = matter->fabrics;
    tizo_mutex_release(matter->fabrics_mutex);
    return MatterStatusOk;
}

/* The reset, then the fabrics query behind it (the back end takes frames in order): only a
 * back end that answers none has forgotten its controllers. */
MatterStatus handle_factory_reset(Matter* matter) {
    clear_frame(matter);
    MatterStatus sent = send_frame(matter, MatterIntercomFrameTypeReset);
    if(sent != MatterStatusOk) return sent;
    clear_frame(matter);
    sent = send_frame(matter, MatterIntercomFrameTypeFabricCountUpdate);
    /* The reset went: from here an answer that does not come is a reset not confirmed. */
    return sent == MatterStatusOk ? MatterStatusMax : MatterStatusNotConfirmed;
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

/* The answer to the request awaited: its tag echoed, or none from a back end that echoes none. */
bool answers(Matter* matter, const MatterIntercomFrame* frame, MatterApiMessageType type) {
    return awaiting(matter, type) && (frame->tag == 0 || frame->tag == matter->awaited_tag);
}

/* A tagged frame that answers no request awaited: one given up (late), or a copy. */
bool late(Matter* matter, const MatterIntercomFrame* frame) {
    return frame->tag != 0 && (!matter->reply_awaited || frame->tag != matter->awaited_tag);
}

void complete_awaited(Matter* matter) {
    tizo_event_loop_timer_stop(matter->timeout_timer);
    matter_api_unlock(matter, MatterStatusOk);
}

void publish_window(Matter* matter) {
    MatterEvent event = {};
    event.type = MatterEventTypeCommissioningWindow;
    matter_get_commissioning_window(matter, &event.window);
    tizo_pubsub_publish(matter->pubsub, &event);
}

/* until_ms: uptime when an open window closes. */
void set_window(Matter* matter, MatterWindowState state, uint64_t until_ms) {
    tizo_mutex_acquire(matter->fabrics_mutex, TizoWaitForever);
    matter->window.state = state;
    matter->window_closes_ms = state == MatterWindowStateOpen ? until_ms : 0;
    tizo_mutex_release(matter->fabrics_mutex);
}

/* Whether the window is open now (its time not yet over). */
bool window_is_open(Matter* matter) {
    MatterCommissioningWindow window;
    matter_get_commissioning_window(matter, &window);
    return window.state == MatterWindowStateOpen;
}

void copy_codes(MatterCommissioningInfo* info, const MatterIntercomFrame* frame);

/* The back end gave codes: its window is open, for its length from when it was asked. */
void window_opened(Matter* matter, const MatterIntercomFrame* frame, uint64_t asked_ms) {
    copy_codes(&matter->window_codes, frame);
    set_window(matter, MatterWindowStateOpen, asked_ms + (uint64_t)MATTER_WINDOW_DURATION_S * 1000ULL);
}

/* The initialisation after a restart: the switch is set back; the window, open before, is opened
 * again; then the requests go on. */
void finish_init(Matter* matter) {
    if(matter->reopen_due && !matter->reopening) {
        matter->reopening = true;
        TIZO_LOG_I(TAG, "Opening the commissioning window again");
        if(send_commission(matter) == MatterStatusMax) {
            matter->awaited_since = tizo_get_tick();
            tizo_event_loop_timer_start(matter->timeout_timer, MATTER_TIMEOUT_MS);
            return;
        }
        TIZO_LOG_W(TAG, "The commissioning window closed with the restart: not opened again");
        matter->reopen_due = false;
        matter->reopening = false;
        set_window(matter, MatterWindowStateClosedByRestart, 0);
        publish_window(matter);
    }
    complete_awaited(matter);
}

void drop(Matter* matter, const MatterIntercomFrame* frame, const char* why) {
    matter->frames_dropped++;
    TIZO_LOG_W(TAG, "Frame type %u dropped: %s", (unsigned)frame->type, why);
}

void log_late(const MatterIntercomFrame* frame, const char* what) {
    TIZO_LOG_W(TAG, "Late answer type %u (tag %u) to a request no longer waiting: %s", (unsigned)frame->type,
        (unsigned)frame->tag, what);
}

/* Ready after a restart: the switch goes back to what it was before the back end's next words
 * count, and the initialisation ends once that is confirmed (or its time is up). */
void on_backend_ready(Matter* matter, const MatterIntercomFrame* frame) {
    if(!answers(matter, frame, MatterApiMessageTypeInitBackend)) {
        if(late(matter, frame)) {
            matter->frames_dropped++;
            log_late(frame, "dropped");
        } else {
            drop(matter, frame, "no initialization in progress");
        }
        return;
    }
    /* The set-back is under way: a ready said again is a copy. */
    if(matter->restoring && matter->backend_ready) {
        drop(matter, frame, "the back end is ready already");
        return;
    }
    TIZO_LOG_I(TAG, "Backend ready");
    __atomic_store_n(&matter->backend_ready, true, __ATOMIC_RELEASE);
    if(matter->restoring) {
        TIZO_LOG_I(TAG, "Setting the switch back %s", matter->kept_switch == MatterSwitchStateOn ? "on" : "off");
        if(send_switch_state(matter, matter->kept_switch) == MatterStatusMax) {
            matter->awaited_since = tizo_get_tick();
            tizo_event_loop_timer_start(matter->timeout_timer, MATTER_TIMEOUT_MS);
            return;
        }
        matter->restoring = false;
    }
    finish_init(matter);
}

void on_switch_state(Matter* matter, const MatterIntercomFrame* frame) {
    MatterSwitchState reported = (MatterSwitchState)frame->switch_state;
    if(reported > MatterSwitchStateOn) {
        drop(matter, frame, "unknown switch state");
        return;
    }
    if(matter->restoring) {
        /* The switch set back confirmed: the initialisation is over. */
        if(frame->tag != 0 && answers(matter, frame, MatterApiMessageTypeInitBackend) && reported == matter->kept_switch) {
            matter->restoring = false;
            matter->switch_unsure = false;
            if(reported != current_switch_state(matter)) tizo_state_set(matter->switch_state, &reported);
            finish_init(matter);
            return;
        }
        matter->frames_dropped++;
        TIZO_LOG_I(TAG, "Switch report (%s) while the switch is set back: the back end's power-on state, not a change",
            reported == MatterSwitchStateOn ? "ON" : "OFF");
        return;
    }
    /* The back end's word on its switch, in the order it spoke: a late answer to the last switch
     * request still says where the switch is, it only completes nothing; one to an older request
     * says where it was before the newer one, on its way. */
    const bool stale = late(matter, frame);
    if(stale && frame->tag != matter->last_switch_tag) {
        matter->frames_dropped++;
        log_late(frame, "dropped, a newer switch request is on its way");
        return;
    }
    if(stale) log_late(frame, "taken as a report only");
    matter->switch_unsure = false;
    if(reported != current_switch_state(matter)) tizo_state_set(matter->switch_state, &reported);
    if(!stale && answers(matter, frame, MatterApiMessageTypeSetSwitchState) && reported == matter->api_message.data.switch_state) {
        complete_awaited(matter);
    }
}

const char* const kStartupNames[] = {"off", "on", "toggle", "last"};

void on_startup_mode(Matter* matter, const MatterIntercomFrame* frame) {
    if(!answers(matter, frame, MatterApiMessageTypeSetSwitchStartupMode)) {
        matter->frames_dropped++;
        if(late(matter, frame)) log_late(frame, "dropped");
        else TIZO_LOG_W(TAG, "Frame type %u dropped: no power-on mode set in progress", (unsigned)frame->type);
        return;
    }
    MatterSwitchStartupMode wanted = matter->api_message.data.startup_mode;
    MatterSwitchStartupMode read = (MatterSwitchStartupMode)frame->switch_startup_mode;
    tizo_event_loop_timer_stop(matter->timeout_timer);
    if(read != wanted) {
        TIZO_LOG_W(TAG, "The power-on mode reads back as %s, not %s", read <= MatterSwitchStartupModeLast ? kStartupNames[read] : "unknown",
            kStartupNames[wanted]);
        matter_api_unlock(matter, MatterStatusNotConfirmed);
        return;
    }
    matter_api_unlock(matter, MatterStatusOk);
}

void copy_text(char* to, size_t to_size, const char* from, size_t from_size) {
    size_t n = strnlen(from, from_size);
    if(n > to_size - 1) n = to_size - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

void copy_codes(MatterCommissioningInfo* info, const MatterIntercomFrame* frame) {
    copy_text(info->qr_code, sizeof(info->qr_code), frame->pairing_codes.qr_code, sizeof(frame->pairing_codes.qr_code));
    copy_text(info->manual_code, sizeof(info->manual_code), frame->pairing_codes.manual_code,
        sizeof(frame->pairing_codes.manual_code));
    info->window_duration_s = MATTER_WINDOW_DURATION_S;
}

/* The window opened again after a restart: the codes the owner has still open it when the back
 * end gives the same. */
void on_window_reopened(Matter* matter, const MatterIntercomFrame* frame) {
    const MatterCommissioningInfo before = matter->window_codes;
    window_opened(matter, frame, matter->commission_sent_ms);
    matter->reopen_due = false;
    matter->reopening = false;
    if(strcmp(before.manual_code, matter->window_codes.manual_code) != 0) {
        TIZO_LOG_W(TAG, "The commissioning window is open again with new codes: manual code %s", matter->window_codes.manual_code);
    } else {
        TIZO_LOG_I(TAG, "The commissioning window is open again, with the same codes");
    }
    publish_window(matter);
    complete_awaited(matter);
}

void on_pairing_codes(Matter* matter, const MatterIntercomFrame* frame) {
    if(matter->reopening && answers(matter, frame, MatterApiMessageTypeInitBackend)) {
        on_window_reopened(matter, frame);
        return;
    }
    if(!answers(matter, frame, MatterApiMessageTypeStartCommissioning)) {
        if(late(matter, frame)) {
            /* The back end opened its window, only later than it was waited for: it is open, and
             * the owner hears of it. */
            matter->frames_dropped++;
            log_late(frame, "the commissioning window is open");
            window_opened(matter, frame, matter->commission_sent_ms);
            publish_window(matter);
        } else {
            drop(matter, frame, "no commissioning request in progress");
        }
        return;
    }
    MatterCommissioningInfo* info = matter->api_message.data.commissioning_info;
    copy_codes(info, frame);
    window_opened(matter, frame, matter->commission_sent_ms);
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
    tizo_mutex_acquire(matter->fabrics_mutex, TizoWaitForever);
    matter->fabrics.last_status = status;
    matter->fabrics.last_status_at = (time_t)tizo_hal_rtc_get_timestamp_ms();
    /* A device commissioned closes its window. */
    if(status == MatterCommissioningStatusComplete) {
        matter->window.state = MatterWindowStateClosed;
        matter->window_closes_ms = 0;
    }
    tizo_mutex_release(matter->fabrics_mutex);
    MatterEvent event = {};
    event.type = MatterEventTypeCommissioning;
    event.commissioning.status = status;
    tizo_pubsub_publish(matter->pubsub, &event);
}

/* The count is the back end's word whenever it comes; only the tagged answer to the query after a
 * factory reset confirms the reset. */
void on_fabric_count(Matter* matter, const MatterIntercomFrame* frame) {
    tizo_mutex_acquire(matter->fabrics_mutex, TizoWaitForever);
    matter->fabrics.count = frame->fabric_count;
    tizo_mutex_release(matter->fabrics_mutex);
    if(frame->tag == 0) return;
    if(late(matter, frame) || !awaiting(matter, MatterApiMessageTypeFactoryReset)) {
        matter->frames_dropped++;
        log_late(frame, "taken as a report only");
        return;
    }
    tizo_event_loop_timer_stop(matter->timeout_timer);
    if(frame->fabric_count != 0) {
        TIZO_LOG_W(TAG, "The factory reset is not confirmed: %u fabric(s) remain", (unsigned)frame->fabric_count);
        matter_api_unlock(matter, MatterStatusNotConfirmed);
        return;
    }
    /* The reset closed the window with everything else. */
    set_window(matter, MatterWindowStateClosed, 0);
    matter_api_unlock(matter, MatterStatusOk);
}

const FrameHandler kFrameHandlers[MatterIntercomFrameTypeMax] = {
    nullptr,
    on_backend_ready,
    on_switch_state,
    on_startup_mode,
    nullptr,
    nullptr,
    on_pairing_codes,
    on_commission_status,
    on_fabric_count,
};

/* What went and may have taken effect (a window opened among it) is not confirmed; what only
 * read or set up timed out. */
MatterStatus unanswered_status(MatterApiMessageType type) {
    const bool effect = type == MatterApiMessageTypeSetSwitchState || type == MatterApiMessageTypeSetSwitchStartupMode ||
                        type == MatterApiMessageTypeFactoryReset || type == MatterApiMessageTypeStartCommissioning;
    return effect ? MatterStatusNotConfirmed : MatterStatusTimeout;
}

/* The started requests waiting behind one the back end left unanswered, taken out of the queue
 * (so that the request in progress ends without one of them taking its place) and ended, not
 * sent, once it has. */
struct Unsent {
    MatterApiMessage messages[MATTER_REQUESTS_WAITING_MAX];
    size_t count = 0;
};

Unsent take_all_waiting(Matter* matter) {
    Unsent unsent;
    tizo_mutex_acquire(matter->waiting_mutex, TizoWaitForever);
    for(; matter->waiting_count > 0; matter->waiting_count--) {
        unsent.messages[unsent.count++] = matter->waiting[matter->waiting_first];
        memset(&matter->waiting[matter->waiting_first], 0, sizeof(matter->waiting[0]));
        matter->waiting_first = (matter->waiting_first + 1) % MATTER_REQUESTS_WAITING_MAX;
    }
    tizo_mutex_release(matter->waiting_mutex);
    return unsent;
}

void end_unsent(const Unsent& unsent) {
    for(size_t i = 0; i < unsent.count; i++) {
        const MatterApiMessage& message = unsent.messages[i];
        TIZO_LOG_W(TAG, "Request type %u not sent: the back end is not answering", (unsigned)message.type);
        if(message.done) message.done(MatterStatusNotAnswering, nullptr, message.done_context);
    }
}

void end_timed_out(Matter* matter);

void on_timeout(void* context) {
    Matter* matter = static_cast<Matter*>(context);
    if(!matter->reply_awaited || tizo_get_tick() - matter->awaited_since < tizo_ms_to_ticks(MATTER_TIMEOUT_MS)) {
        return;
    }
    TIZO_LOG_E(TAG, "Response timeout");
    __atomic_add_fetch(&matter->unanswered, 1, __ATOMIC_ACQ_REL);
    /* What waited behind it would meet the same silence, each for a whole time-out more. */
    const Unsent unsent = take_all_waiting(matter);
    end_timed_out(matter);
    end_unsent(unsent);
}

/* The request the back end left unanswered ends as what it was. */
void end_timed_out(Matter* matter) {
    if(matter->reopening) {
        /* The back end is up and left its window shut: the owner's codes open nothing now. */
        TIZO_LOG_W(TAG, "The commissioning window closed with the restart: not opened again");
        matter->reopen_due = false;
        matter->reopening = false;
        set_window(matter, MatterWindowStateClosedByRestart, 0);
        publish_window(matter);
        matter_api_unlock(matter, MatterStatusOk);
        return;
    }
    if(matter->restoring) {
        /* The back end is up; the switch it has is not known to be the one it had. */
        TIZO_LOG_W(TAG, "The switch set back is not confirmed");
        matter->restoring = false;
        matter->switch_unsure = true;
        finish_init(matter);
        return;
    }
    MatterApiMessageType type = matter->api_message.type;
    /* The switch may have moved or not: the next request for it goes to the back end whatever
     * this side last heard. */
    if(type == MatterApiMessageTypeSetSwitchState || type == MatterApiMessageTypeFactoryReset) matter->switch_unsure = true;
    matter_api_unlock(matter, unanswered_status(type));
}

/* The oldest started request, when no request is in progress and the back end needs nothing. */
bool take_waiting(Matter* matter) {
    tizo_mutex_acquire(matter->waiting_mutex, TizoWaitForever);
    const bool any = matter->waiting_count > 0;
    if(any) {
        matter->api_message = matter->waiting[matter->waiting_first];
        if(matter->api_message.type == MatterApiMessageTypeStartCommissioning) {
            matter->api_message.data.commissioning_info = &matter->api_message.own_info;
        }
        memset(&matter->waiting[matter->waiting_first], 0, sizeof(matter->waiting[0]));
        matter->waiting_first = (matter->waiting_first + 1) % MATTER_REQUESTS_WAITING_MAX;
        matter->waiting_count--;
    }
    tizo_mutex_release(matter->waiting_mutex);
    return any;
}

void serve_waiting(Matter* matter) {
    if(tizo_semaphore_acquire(matter->api_semaphore, 0) != TizoStatusOk) return;
    if(take_waiting(matter)) {
        matter_process_request(matter);
        return;
    }
    tizo_check(tizo_semaphore_release(matter->api_semaphore) == TizoStatusOk);
}

void on_frames(void* object, void* context) {
    UNUSED(object);
    Matter* matter = static_cast<Matter*>(context);
    MatterIntercomFrame frame;
    while(tizo_message_queue_get(matter->rx_queue, &frame, 0) == TizoStatusOk) matter_process_frame(matter, &frame);
}

void on_custom_event(uint32_t events, void* context) {
    tizo_check((events & ~(MATTER_CUSTOM_EVENT_REQUEST | MATTER_CUSTOM_EVENT_COPROC_RESTARTED |
                              MATTER_CUSTOM_EVENT_REQUEST_WAITING)) == 0);
    Matter* matter = static_cast<Matter*>(context);
    if(events & MATTER_CUSTOM_EVENT_COPROC_RESTARTED) matter_on_coproc_restarted(matter);
    if(events & MATTER_CUSTOM_EVENT_REQUEST) matter_process_request(matter);
    if(events & MATTER_CUSTOM_EVENT_REQUEST_WAITING) serve_waiting(matter);
}

/* On the link's thread: only hands the news over. */
void on_link_restart(void* context) {
    tizo_event_loop_set_custom_event(static_cast<Matter*>(context)->event_loop, MATTER_CUSTOM_EVENT_COPROC_RESTARTED);
}

/* The back end's initialisation as the service's own request; the API stays closed meanwhile. */
void start_init(Matter* matter) {
    matter->init_due = false;
    __atomic_store_n(&matter->initialising, true, __ATOMIC_RELEASE);
    tizo_event_loop_timer_stop(matter->init_retry_timer);
    memset(&matter->api_message, 0, sizeof(matter->api_message));
    matter->api_message.type = MatterApiMessageTypeInitBackend;
    tizo_event_loop_set_custom_event(matter->event_loop, MATTER_CUSTOM_EVENT_REQUEST);
}

/* Initialises the back end now when no request is in progress, else once it has ended. */
void init_when_free(Matter* matter) {
    matter->init_due = true;
    if(tizo_semaphore_acquire(matter->api_semaphore, 0) == TizoStatusOk) start_init(matter);
}

void on_init_retry(void* context) {
    init_when_free(static_cast<Matter*>(context));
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
    if(message->done) {
        const bool codes = message->type == MatterApiMessageTypeStartCommissioning && status == MatterStatusOk;
        message->done(status, codes ? &message->own_info : nullptr, message->done_context);
    }
    if(message->type == MatterApiMessageTypeInitBackend) __atomic_store_n(&matter->initialising, false, __ATOMIC_RELEASE);
    if(message->type == MatterApiMessageTypeInitBackend && status == MatterStatusTimeout) {
        /* A back end that does not answer may be one that is not running yet, or stuck for a
         * while; what it refuses or what this side lacks (the CD) is final until the next start. */
        TIZO_LOG_E(TAG, "Backend not initialized (no answer), asking again in %u s", MATTER_INIT_RETRY_MS / 1000);
        if(!matter->init_due) tizo_event_loop_timer_start(matter->init_retry_timer, MATTER_INIT_RETRY_MS);
    } else if(message->type == MatterApiMessageTypeInitBackend && status != MatterStatusOk) {
        TIZO_LOG_E(TAG, "Backend not initialized (status %u), Matter stays off until the next start", (unsigned)status);
        matter->restoring = false;
        if(matter->reopen_due) {
            matter->reopen_due = false;
            set_window(matter, MatterWindowStateClosedByRestart, 0);
            publish_window(matter);
        }
    }
    memset(message, 0, sizeof(*message));
    message->type = MatterApiMessageTypeMax;
    matter->reply_awaited = false;
    if(matter->init_due) {
        start_init(matter);
        return;
    }
    /* A started request goes next, holding the semaphore on. */
    if(take_waiting(matter)) {
        tizo_event_loop_set_custom_event(matter->event_loop, MATTER_CUSTOM_EVENT_REQUEST);
        return;
    }
    tizo_check(tizo_semaphore_release(matter->api_semaphore) == TizoStatusOk);
}

void matter_on_coproc_restarted(Matter* matter) {
    TIZO_LOG_W(TAG, "The co-processor started again: initialising the back end anew");
    tizo_event_loop_timer_stop(matter->init_retry_timer);
    __atomic_store_n(&matter->backend_ready, false, __ATOMIC_RELEASE);
    /* What the switch was goes back to the back end once it is up; until then its reports are its
     * power-on state. A restart during the set-back keeps the state it set back. */
    if(!matter->restoring) matter->kept_switch = current_switch_state(matter);
    matter->restoring = matter->kept_switch != MatterSwitchStateUnknown;
    /* The back end's window went with its restart; the initialisation opens it again. A restart
     * while it was being opened again opens it again after this one. */
    if(window_is_open(matter) || matter->reopening) {
        matter->reopen_due = true;
        set_window(matter, MatterWindowStateClosed, 0);
    }
    matter->reopening = false;
    matter->init_due = true;
    __atomic_store_n(&matter->initialising, true, __ATOMIC_RELEASE);
    if(matter->reply_awaited) {
        tizo_event_loop_timer_stop(matter->timeout_timer);
        /* A request in flight may have been done before the restart (a factory reset, a window):
         * it is not confirmed, and what the back end says after its start tells. */
        const MatterApiMessageType type = matter->api_message.type;
        matter_api_unlock(matter, type == MatterApiMessageTypeInitBackend ? MatterStatusTimeout : unanswered_status(type));
        return;
    }
    init_when_free(matter);
}

void matter_get_commissioning_window(Matter* matter, MatterCommissioningWindow* window) {
    tizo_check(matter && window);
    tizo_mutex_acquire(matter->fabrics_mutex, TizoWaitForever);
    const MatterWindowState state = matter->window.state;
    const uint64_t closes_ms = matter->window_closes_ms;
    tizo_mutex_release(matter->fabrics_mutex);
    const uint64_t now_ms = uptime_ms();
    const bool open = state == MatterWindowStateOpen && now_ms < closes_ms;
    window->state = state == MatterWindowStateOpen && !open ? MatterWindowStateClosed : state;
    window->open_until_ms = open ? tizo_hal_rtc_get_timestamp_ms() + (closes_ms - now_ms) : 0;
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
    matter->init_retry_timer = tizo_event_loop_timer_alloc(matter->event_loop, on_init_retry, TizoEventLoopTimerTypeOnce, matter);
    /* Taken: the public calls wait until the start's own InitBackend has finished. */
    matter->api_semaphore = tizo_semaphore_alloc(1, 0);
    matter->waiting_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    matter->fabrics_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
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
    tizo_event_loop_timer_free(matter->init_retry_timer);
    tizo_event_loop_free(matter->event_loop);
    tizo_message_queue_free(matter->rx_queue);
    tizo_semaphore_free(matter->api_semaphore);
    tizo_mutex_free(matter->waiting_mutex);
    tizo_mutex_free(matter->fabrics_mutex);
    tizo_free(matter);
}

int32_t matter_srv(void* context) {
    UNUSED(context);
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    Matter* matter = matter_alloc(storage);
    matter->intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    /* Published before the link is up: until the back end's initialisation has ended, requests
     * wait on the semaphore within their bound and fail, rather than the record's users waiting
     * for a link that may never come. */
    tizo_record_create(RECORD_MATTER, matter);
    matter->intercom_ch = intercom_channel_open(matter->intercom, IntercomChannelIdMatter, matter_receive, matter);
    intercom_subscribe_restart(matter->intercom, on_link_restart, matter);
    /* Queued without taking the semaphore: it is still taken, so every public request waits for
     * this one. */
    matter->api_message.type = MatterApiMessageTypeInitBackend;
    __atomic_store_n(&matter->initialising, true, __ATOMIC_RELEASE);
    tizo_event_loop_set_custom_event(matter->event_loop, MATTER_CUSTOM_EVENT_REQUEST);
    tizo_event_loop_run(matter->event_loop);
    tizo_crash("MatterSrv loop ended");
}

} // extern "C"
