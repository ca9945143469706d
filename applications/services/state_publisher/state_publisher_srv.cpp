/* "StatePublisherSrv": the sources' subscriptions, the store per transport, the rate limits and
 * the sends. */
#include <cstring>
#include <vector>

#include <device_name.h>
#include <gui.h>
#include <mivo_timer_documents.h>
#include <tizo_hal.h>

#include <core/tick64.h>

#include "state_publisher_i.h"

namespace {

/* The sources whose values take a query that waits on their own thread: their subscribers only
 * mark the event, and the publisher asks once it runs. A subscriber thus never waits on the
 * publisher while the publisher waits on it, and a burst of events becomes one update. */
constexpr uint32_t kEventPower = 1U << MessageTypePowerEvent;
// Each bit is 1 shifted by the message type's number: power gives 1 << 1 = 2, audio 4, matter 8
// and the timer 1 << 5 = 32. The bits must stay distinct, because on_custom_event tests one mask
// for all four.
constexpr uint32_t kEventAudio = 1U << MessageTypeAudioEvent;
constexpr uint32_t kEventMatter = 1U << MessageTypeMatterEvent;
constexpr uint32_t kEventMivoTimer = 1U << MessageTypeMivoTimer;

// Guards the transports table together with calling_slot and deleter_waiting. A failed acquire is
// a crash, so callers have no result to check. The mutex is of the normal kind, not recursive:
// code that already holds it must not call anything that locks it again.
void lock(StatePublisher* p) {
    tizo_check(tizo_mutex_acquire(p->transports_mutex, TizoWaitForever) == TizoStatusOk);
}

void unlock(StatePublisher* p) {
    tizo_check(tizo_mutex_release(p->transports_mutex) == TizoStatusOk);
}

// For values that concern every class of transport. Frames do not pass here, as on_frame gets its
// flags from the streamer. The callers neither free nor touch update afterwards.
void schedule(StatePublisher* p, MVX_State_StateUpdate* update) {
    state_publisher_schedule_state_update(p, update, StreamFlagAll);
}

// Encodes in two passes: the first finds the size, so that header and bytes fit in one allocation,
// the second writes into it. The result carries one reference, owned by the caller; nullptr means
// that either pass failed. The entries of updates are plain struct copies that still share any
// memory the originals point to, so the caller must keep its references in taken until this
// returns.
StatePublisherMessage* encode(const std::vector<SharedUpdate*>& taken) {
    std::vector<MVX_State_StateUpdate> updates;
    updates.reserve(taken.size());
    for(SharedUpdate* u : taken) updates.push_back(u->update);
    MVX_State_State state = MVX_State_State_init_zero;
    state.timestamp = tizo_hal_rtc_get_timestamp_ms();
    state.updates_count = (pb_size_t)updates.size();
    state.updates = updates.empty() ? nullptr : updates.data();
    size_t size = 0;
    if(!state_proto_encoded_size(&state, &size)) return nullptr;
    void* memory = tizo_malloc(sizeof(StatePublisherMessage) + size);
    StatePublisherMessage* message = new(memory) StatePublisherMessage();
    message->references.store(1);
    message->size = size;
    size_t written = 0;
    // A length other than the one measured counts as a failure too, since size is what the
    // receiver goes by. Dropping the only reference disposes of the half-made message.
    if(!state_proto_encode(&state, message->data, size, &written) || written != size) {
        state_publisher_message_unref(message);
        return nullptr;
    }
    return message;
}

/* With the lock held on entry and on return; the callback itself runs with it released. */
bool send_out_for_transport(StatePublisher* p, int slot, bool heartbeat) {
    Transport& t = p->transports[slot];
    // The references move from the slot into taken, which is why the count and the pointers are
    // cleared without a release. Input events come first in the order they arrived, then at most
    // one update per kind in the order of the kind numbers.
    std::vector<SharedUpdate*> taken(t.seq_updates, t.seq_updates + t.seq_count);
    t.seq_count = 0;
    for(SharedUpdate*& u : t.state_updates) {
        if(u) taken.push_back(u);
        u = nullptr;
    }
    // Nothing was taken here, so there is nothing to release. A heartbeat goes on and sends a
    // State with a timestamp and no updates.
    if(taken.empty() && !heartbeat) return false;
    StatePublisherMessage* message = encode(taken);
    // Copied while the lock is held: once it is released the slot may be deleted or given to
    // another transport, and t must not be read again.
    StatePublisherPublishCb cb = t.cb;
    void* context = t.cb_context;
    // Has to be set before the unlock, so that a delete coming in during the callback sees that
    // this slot is in use and waits.
    p->calling_slot = slot;
    unlock(p);
    if(message) {
        cb(message, context);
        state_publisher_message_unref(message);
    } else {
        TIZO_LOG_E(STATE_PUBLISHER_TAG, "cannot encode");
    }
    // Released on both paths: updates that could not be encoded are dropped with this State and
    // not stored again for a later try.
    for(SharedUpdate* u : taken) state_publisher_shared_update_release(u);
    lock(p);
    p->calling_slot = -1;
    // The flag is cleared and the semaphore given under the lock, so one waiting delete gets
    // exactly one signal, and only after the callback has returned and calling_slot is -1 again.
    if(p->deleter_waiting) {
        p->deleter_waiting = false;
        tizo_semaphore_release(p->callback_done);
    }
    return true;
}

// Arms the one-shot timer for the moment the earliest held-back transport may send again.
// STATE_PUBLISHER_NO_WAIT stops it instead, and a wait of 0 is raised to 1 ms so that the timer
// never gets a zero time.
void restart_retry(StatePublisher* p, uint32_t wait_ms) {
    if(wait_ms == STATE_PUBLISHER_NO_WAIT) {
        tizo_event_loop_timer_stop(p->retry_timer);
    } else {
        tizo_event_loop_timer_start(p->retry_timer, tizo_ms_to_ticks(wait_ms ? wait_ms : 1));
    }
}

// Tries each valid transport that shares a class bit with flags and returns the shortest wait
// among those their limiter held back. With one transport due in 700 ms and another in 200 ms it
// returns 200; with none held back it returns STATE_PUBLISHER_NO_WAIT.
uint32_t send_out(StatePublisher* p, uint8_t flags, bool heartbeat) {
    uint32_t wait = STATE_PUBLISHER_NO_WAIT;
    lock(p);
    for(int i = 0; i < STATE_PUBLISHER_TRANSPORTS_MAX; i++) {
        Transport& t = p->transports[i];
        if(!t.valid || !(t.flags & flags)) continue;
        uint32_t transport_wait = STATE_PUBLISHER_NO_WAIT;
        // A held-back transport keeps its stored updates: skipping it here leaves them in the slot
        // for the next send, where newer values may have replaced them by then.
        if(!rate_limiter_allows(&t.limiter, state_publisher_tick_ms(), &transport_wait)) {
            if(transport_wait < wait) wait = transport_wait;
            continue;
        }
        /* Counted before the send: the slot may be deleted or reused while the lock is off. */
        RateLimiter* limiter = &t.limiter;
        // Mirrors the test in send_out_for_transport, so that a transport with nothing to send
        // does not use up its allowance. The two conditions have to change together.
        bool has_work = t.seq_count != 0 || heartbeat;
        for(SharedUpdate* u : t.state_updates) has_work = has_work || u;
        if(has_work) rate_limiter_count_send(limiter);
        send_out_for_transport(p, i, heartbeat);
    }
    unlock(p);
    return wait;
}

void on_retry(void* context) {
    StatePublisher* p = static_cast<StatePublisher*>(context);
    restart_retry(p, send_out(p, StreamFlagAll, false));
}

// A null update stands for the heartbeat: nothing is stored, and each transport gets a State even
// if it holds no updates. The rate limits still apply, so a transport that has used up its
// allowance is skipped.
void on_heartbeat(void* context) {
    StatePublisher* p = static_cast<StatePublisher*>(context);
    handle_publish_update(p, nullptr, StreamFlagAll);
}

// Empties the queue in one go. The timeout of 0 makes the last get fail at once instead of
// blocking the loop, which also has the timers and custom events to serve.
void on_message(void* object, void* context) {
    UNUSED(object);
    StatePublisher* p = static_cast<StatePublisher*>(context);
    StatePublisherQueueMessage message;
    while(tizo_message_queue_get(p->queue, &message, 0) == TizoStatusOk) state_publisher_handle_message(p, &message);
}

void handle_power(StatePublisher* p) {
    PowerInfo info;
    power_get_info(p->sources.power, &info);
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_power(update, &info);
    schedule(p, update);
}

void handle_audio(StatePublisher* p) {
    float volume = audio_get_volume(p->sources.audio);
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_audio_volume(update, volume);
    schedule(p, update);
}

// When the query fails no update is made, and whatever the transports have stored for this kind
// stays as it is.
void handle_matter(StatePublisher* p) {
    MatterCommissionedFabrics fabrics = {};
    if(matter_get_commissioned_fabrics(p->sources.matter, &fabrics) != MatterStatusOk) return;
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_matter(update, &fabrics);
    schedule(p, update);
}

void handle_mivo_timer(StatePublisher* p) {
    MivoTimerSnapshot snapshot;
    mivo_timer_get_snapshot(p->sources.mivo_timer, &snapshot);
    char* json = mivo_timer_snapshot_serialize(&snapshot);
    if(!json) return;
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    update->which_state = MVX_State_StateUpdate_timer_tag;
    update->state.timer.has_json = true;
    update->state.timer.json.compression = MVX_Util_Compression_PLAIN;
    // The bytes are taken without the terminating zero. The update must not point into json, which
    // is freed before the update is scheduled.
    update->state.timer.json.data = state_publisher_bytes_alloc(json, strlen(json));
    tizo_free(json);
    schedule(p, update);
}

// One call may carry several marks, so each bit is tested on its own. The handlers ask for the
// value as it is now, not as it was at the event, so two volume changes before this runs lead to
// one update with the later volume.
void on_custom_event(uint32_t events, void* context) {
    StatePublisher* p = static_cast<StatePublisher*>(context);
    if(events & kEventPower) handle_power(p);
    if(events & kEventAudio) handle_audio(p);
    if(events & kEventMatter) handle_matter(p);
    if(events & kEventMivoTimer) handle_mivo_timer(p);
}

void mark(StatePublisher* p, uint32_t event) {
    tizo_event_loop_set_custom_event(p->event_loop, event);
}

void on_power(const void* message, void* context) {
    UNUSED(message);
    mark(static_cast<StatePublisher*>(context), kEventPower);
}

void on_audio(const void* message, void* context) {
    UNUSED(message);
    mark(static_cast<StatePublisher*>(context), kEventAudio);
}

void on_matter(const void* message, void* context) {
    UNUSED(message);
    mark(static_cast<StatePublisher*>(context), kEventMatter);
}

void on_mivo_timer(const void* message, void* context) {
    UNUSED(message);
    mark(static_cast<StatePublisher*>(context), kEventMivoTimer);
}

void on_brightness(const void* item, void* context) {
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_brightness(update, static_cast<const BrightnessControlState*>(item));
    schedule(static_cast<StatePublisher*>(context), update);
}

void on_time_settings(const void* item, void* context) {
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_timezone(update, &static_cast<const TimeSettingsV1*>(item)->timezone);
    schedule(static_cast<StatePublisher*>(context), update);
}

// Only a changed name is reported; other events from the same source end here, before anything is
// allocated.
void on_device_name(const void* message, void* context) {
    const DeviceNameEvent* event = static_cast<const DeviceNameEvent*>(message);
    if(event->type != DeviceNameEventTypeNameChanged) return;
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_device_name(update, event->name);
    schedule(static_cast<StatePublisher*>(context), update);
}

void on_wifi(const void* item, void* context) {
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_wifi(update, static_cast<const WifiInfo*>(item));
    schedule(static_cast<StatePublisher*>(context), update);
}

// Builds the update on the stack first, so an event the stream does not report costs no allocation
// and leaves nothing to free.
void on_input(const void* message, void* context) {
    MVX_State_StateUpdate built;
    if(!state_update_fill_input(&built, static_cast<const InputEvent*>(message))) return;
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    *update = built;
    schedule(static_cast<StatePublisher*>(context), update);
}

void on_update_state(const void* item, void* context) {
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_update_state(update, static_cast<const UpdaterUpdateState*>(item));
    schedule(static_cast<StatePublisher*>(context), update);
}

/* The available version takes the updater's lock: it is read on the publisher's thread, never in
 * the subscriber, which runs on the updater's side with the cell held. */
void on_check_state(const void* item, void* context) {
    const UpdaterCheckState* state = static_cast<const UpdaterCheckState*>(item);
    StatePublisherQueueMessage message = {};
    message.type = MessageTypeUpdaterCheckEvent;
    message.flags = StreamFlagAll;
    // Only the result and the event are copied. The queued message may be handled after this
    // callback has returned, so it must not refer to item.
    message.check = {state->result, state->event};
    state_publisher_send_message(static_cast<StatePublisher*>(context), &message);
}

// Runs when the message is handled, not when the check changed. The version is asked for only when
// an update is available; in the other cases the string stays empty and the fill function does not
// read it. The null members are details not asked for.
void handle_update_check(StatePublisher* p, const StatePublisherCheckState& check) {
    TizoString* version = tizo_string_alloc();
    if(check.result == UpdaterCheckResultAvailable) {
        UpdateCheckInfo info = {version, nullptr, nullptr, nullptr, nullptr};
        updater_get_check_info(p->sources.updater, &info);
    }
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    state_update_fill_update_check(update, check.result, tizo_string_get_cstr(version));
    tizo_string_free(version);
    schedule(p, update);
}

// Wraps a captured frame as an update. As a state kind it replaces an unsent older frame in each
// slot, so a slow transport skips frames instead of piling them up.
void on_frame(const ScreenStreamerFrame* frame, uint8_t flags, void* context) {
    MVX_State_StateUpdate* update = state_publisher_update_alloc();
    update->which_state = MVX_State_StateUpdate_frame_tag;
    MVX_Frame_Frame& f = update->state.frame;
    f.screen = frame->display == ScreenStreamerDisplayBack ? MVX_Frame_Screen_BACK : MVX_Frame_Screen_FRONT;
    f.width = frame->width;
    f.height = frame->height;
    f.encoding = frame->compression == ScreenStreamerCompressionRLE ? MVX_Frame_Encoding_RUN_LENGTH : MVX_Frame_Encoding_PLAIN;
    // Converted by number, so the streamer's pixel formats must keep the same values as the
    // schema's.
    f.pixel_format = (MVX_Frame_PixelFormat)frame->pixel_format;
    f.data = state_publisher_bytes_alloc(frame->data, frame->data_size);
    state_publisher_schedule_state_update(static_cast<StatePublisher*>(context), update, flags);
}

// The copy is made under the gui lock, so drawing that takes the same lock cannot change the
// buffer halfway. The caller's buffer must hold 160 * 80 = 12800 bytes for the back display or 72
// * 16 * 3 = 3456 for the front one.
void gui_capture(ScreenStreamerDisplay display, uint8_t* buffer, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    GuiDisplayId id = display == ScreenStreamerDisplayBack ? GuiDisplayIdBack : GuiDisplayIdFront;
    gui_lock(gui);
    memcpy(buffer, gui_display_get_frame_buffer(gui, id), id == GuiDisplayIdBack ? 160 * 80 : 72 * 16 * 3);
    gui_unlock(gui);
}

// No subscription handle is kept, so nothing here can unsubscribe: p must live for as long as the
// sources publish. State subscribers get the value itself as item, while the power, audio, matter
// and timer callbacks only mark an event.
void subscribe_sources(StatePublisher* p) {
    const StatePublisherSources& s = p->sources;
    if(s.brightness) tizo_state_subscribe(brightness_control_get_state(s.brightness), on_brightness, p);
    if(s.power) tizo_pubsub_subscribe(power_get_pubsub(s.power), on_power, p);
    if(s.time) tizo_state_subscribe(time_get_settings_state(s.time), on_time_settings, p);
    if(s.audio) tizo_pubsub_subscribe(audio_get_pubsub(s.audio), on_audio, p);
    if(s.device_name_events) tizo_pubsub_subscribe(s.device_name_events, on_device_name, p);
    if(s.wifi) tizo_state_subscribe(wifi_get_state(s.wifi), on_wifi, p);
    if(s.matter) tizo_pubsub_subscribe(matter_get_pubsub(s.matter), on_matter, p);
    if(s.input_events) tizo_pubsub_subscribe(s.input_events, on_input, p);
    if(s.mivo_timer) tizo_pubsub_subscribe(mivo_timer_get_pubsub(s.mivo_timer), on_mivo_timer, p);
    if(s.updater) {
        tizo_state_subscribe(updater_get_update_state(s.updater), on_update_state, p);
        tizo_state_subscribe(updater_get_check_state(s.updater), on_check_state, p);
    }
}

} // namespace

extern "C" {

// Multiplies before dividing to keep the milliseconds: 1500 ticks at 1000 ticks per second give
// 1500, whereas dividing first would give 1000.
int64_t state_publisher_tick_ms(void) {
    return (int64_t)(tizo_get_tick64() * 1000ULL / tizo_kernel_get_tick_frequency());
}

// Counts sends in a window that begins with the first call after the old one has run out, not on a
// fixed grid. With period_ms 1000, a window begun at 2000 and its allowance used up, a call at
// 2300 returns false with a wait of 2000 + 1000 - 2300 = 700. A period of 0 means no limit.
// wait_ms is written only when the result is false.
bool rate_limiter_allows(RateLimiter* limiter, int64_t now_ms, uint32_t* wait_ms) {
    const RateLimiterLimit& limit = limiter->limit;
    if(limit.period_ms == 0) return true;
    if(now_ms - limiter->last_tick_ms >= (int64_t)limit.period_ms) {
        limiter->last_tick_ms = now_ms;
        limiter->sent_since_last_tick = 0;
        return true;
    }
    if(limiter->sent_since_last_tick < limit.max_packet_count) return true;
    *wait_ms = (uint32_t)(limiter->last_tick_ms + limit.period_ms - now_ms);
    return false;
}

void rate_limiter_count_send(RateLimiter* limiter) {
    limiter->sent_since_last_tick++;
}

// Gives the streamer, for each transport class, the shortest frame interval wanted by a valid
// transport of that class: 100 and 40 ms give 40. Zero means that a transport wants no frames, so
// it is left out of the minimum, and 0 is passed on when none is left.
void update_screen_streamer_outputs(StatePublisher* p) {
    if(!p->front_streamer) return;
    for(uint8_t c = 0; c < StatePublisherTransportClassMax; c++) {
        uint32_t interval = 0;
        for(const Transport& t : p->transports) {
            if(!t.valid || t.flags != (1U << c) || t.frame_interval_ms == 0) continue;
            if(interval == 0 || t.frame_interval_ms < interval) interval = t.frame_interval_ms;
        }
        screen_streamer_set_output(p->front_streamer, (StatePublisherTransportClass)c, interval);
    }
}

void state_publisher_handle_message(StatePublisher* p, const StatePublisherQueueMessage* message) {
    switch(message->type) {
    case MessageTypePublishUpdate: handle_publish_update(p, message->update, message->flags); break;
    case MessageTypeUpdaterCheckEvent: handle_update_check(p, message->check); break;
    // The power, audio, matter and timer types serve only as bit numbers for custom events, so one
    // of them in a message ends here as well.
    default: tizo_crash("StatePublisher: unknown message type");
    }
}

void handle_publish_update(StatePublisher* p, SharedUpdate* update, uint8_t flags) {
    bool heartbeat = update == nullptr;
    if(update) {
        pb_size_t kind = update->update.which_state;
        // The kind indexes state_updates, so it must be a set oneof number below the table's size;
        // 0 would mean an update with no content.
        tizo_check(kind > 0 && kind < STATE_PUBLISHER_KINDS);
        lock(p);
        for(Transport& t : p->transports) {
            if(!t.valid || !(t.flags & flags)) continue;
            if(kind == MVX_State_StateUpdate_input_tag) {
                // Input events are all kept in order, since each one counts. When the list is full
                // the oldest is released and the rest move down one place, so the newest always
                // fits.
                if(t.seq_count == STATE_PUBLISHER_SEQ_UPDATES_MAX) {
                    state_publisher_shared_update_release(t.seq_updates[0]);
                    memmove(t.seq_updates, t.seq_updates + 1, (t.seq_count - 1) * sizeof(t.seq_updates[0]));
                    t.seq_count--;
                }
                t.seq_updates[t.seq_count++] = state_publisher_shared_update_ref(update);
            } else {
                // For other kinds only the latest value matters: if volumes 10, 20 and 30 arrive
                // while the transport is held back, it later sends just 30. The replaced update
                // must give up its reference first.
                if(t.state_updates[kind]) state_publisher_shared_update_release(t.state_updates[kind]);
                t.state_updates[kind] = state_publisher_shared_update_ref(update);
            }
        }
        unlock(p);
        // Each slot that stored the update holds a reference of its own, so the caller's can go.
        // If no transport matched, this is where the update is let go.
        state_publisher_shared_update_release(update);
    }
    restart_retry(p, send_out(p, flags, heartbeat));
}

StatePublisher* state_publisher_alloc(const StatePublisherSources* sources) {
    StatePublisher* p = static_cast<StatePublisher*>(tizo_calloc(1, sizeof(StatePublisher)));
    new(p) StatePublisher();
    p->sources = *sources;
    p->thread_id = tizo_thread_get_current_id();
    p->event_loop = tizo_event_loop_alloc();
    p->queue = tizo_message_queue_alloc(STATE_PUBLISHER_QUEUE_SIZE, sizeof(StatePublisherQueueMessage));
    p->heartbeat_timer = tizo_event_loop_timer_alloc(p->event_loop, on_heartbeat, TizoEventLoopTimerTypePeriodic, p);
    p->retry_timer = tizo_event_loop_timer_alloc(p->event_loop, on_retry, TizoEventLoopTimerTypeOnce, p);
    p->transports_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    p->callback_done = tizo_semaphore_alloc(1, 0);
    // Zero is a valid slot, so the zero fill of the allocation cannot stand for "none".
    p->calling_slot = -1;
    if(sources->capture) {
        p->front_streamer = screen_streamer_alloc(ScreenStreamerDisplayFront, sources->capture, sources->capture_context, on_frame, p);
    }
    tizo_event_loop_subscribe_message_queue(p->event_loop, p->queue, TizoEventLoopEventIn, on_message, p);
    tizo_event_loop_set_custom_event_callback(p->event_loop, on_custom_event, p);
    // Subscribers may run on other threads as soon as they are registered, so the loop, queue,
    // mutex and timers they lead to must exist by now.
    subscribe_sources(p);
    if(p->front_streamer) screen_streamer_start(p->front_streamer);
    tizo_event_loop_timer_start(p->heartbeat_timer, tizo_ms_to_ticks(STATE_PUBLISHER_HEARTBEAT_MS));
    return p;
}

void state_publisher_run(StatePublisher* publisher) {
    tizo_event_loop_run(publisher->event_loop);
}

int32_t state_publisher_srv(void* context) {
    UNUSED(context);
    StatePublisherSources sources = {};
    sources.brightness = static_cast<BrightnessControl*>(tizo_record_open(RECORD_BRIGHTNESS_CONTROL));
    sources.power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    sources.time = static_cast<Time*>(tizo_record_open("time"));
    sources.audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    sources.device_name_events = device_name_get_pubsub(static_cast<DeviceName*>(tizo_record_open("device_name")));
    sources.wifi = static_cast<Wifi*>(tizo_record_open("wifi"));
    sources.matter = static_cast<Matter*>(tizo_record_open(RECORD_MATTER));
    sources.input_events = static_cast<TizoPubSub*>(tizo_record_open("input_events"));
    sources.mivo_timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    /* Started after this service: the record is created once the updater has taken in what the
     * last installation left, which needs nothing of the publisher. */
    sources.updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    sources.capture = gui_capture;
    sources.capture_context = tizo_record_open(RECORD_GUI);
    StatePublisher* publisher = state_publisher_alloc(&sources);
    // The record is created last, so whoever opens it finds a publisher that is fully set up.
    // Messages queued before the loop runs wait in the queue.
    tizo_record_create(RECORD_STATE_PUBLISHER, publisher);
    state_publisher_run(publisher);
    tizo_crash("StatePublisherSrv loop ended");
}

} // extern "C"
