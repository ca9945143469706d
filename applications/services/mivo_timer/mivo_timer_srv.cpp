/*
 * Runs the timer engine on one event loop, so the engine needs no lock. Requests come through a
 * message queue and are handed out by a table indexed by message type, and loop timers drive the
 * engine's poll and expiry functions. The engine acts back through hooks, which start or stop
 * those timers, publish events and ask for saves. Two bit masks, one bit per profile, remember
 * which files are still to be written and which are still to be read, and the saver calls back to
 * work them off.
 */
#include "mivo_timer_documents.h"
#include "mivo_timer_i.h"

#define TAG "MivoTimer"

namespace {

MivoTimer* timer_of(void* context) {
    return static_cast<MivoTimer*>(context);
}

/* Writes every profile whose last save failed; true when none is left unsaved. */
bool write_profiles(void* context) {
    MivoTimer* timer = timer_of(context);
    // Counts passes, not files: a pass that finds nothing to write counts as well.
    // handle_set_profile compares the count to learn whether a pass already ran.
    timer->profile_writes++;
    for(int id = 0; id < MivoTimerProfileIdMax; id++) {
        const uint32_t bit = 1u << id;
        // The engine's current settings are written, so a retry also carries changes made since
        // the failed attempt. With profiles 0 and 1 marked the mask is 3; if only profile 0 is
        // written it becomes 2, and the pass returns false.
        if((timer->unsaved & bit) && mivo_timer_settings_save(&timer->engine.settings[id], (MivoTimerProfileId)id)) {
            timer->unsaved &= ~bit;
        }
    }
    return timer->unsaved == 0;
}

/* The files that could not be read at start, once the card answers: a profile changed since
 * stays over an older one of the file. */
bool read_profiles(void* context) {
    MivoTimer* timer = timer_of(context);
    for(int id = 0; id < MivoTimerProfileIdMax; id++) {
        const uint32_t bit = 1u << id;
        // The merge goes straight into the engine's settings. The copy in loaded still holds what
        // the failed load gave, which shows what has changed since.
        if((timer->unread & bit) &&
            timer->store.load_over((MivoTimerProfileId)id, &timer->engine.settings[id], &timer->loaded[id])) {
            timer->unread &= ~bit;
        }
    }
    // Stamps are settled only once no file is left to read, since each file may bring in a stamp
    // that is later than the clock.
    if(timer->unread != 0) return false;
    mivo_timer_engine_settle_clock(&timer->engine);
    return true;
}

} // namespace

/* A profile whose save failed stays as it is in memory and is saved again until storage takes
 * it. */
extern "C" void mivo_timer_save_settings(void* context, MivoTimerProfileId profile_id, const MivoTimerSettings* settings) {
    UNUSED(settings);
    MivoTimer* timer = timer_of(context);
    // The bit is set for a first attempt too, and before the saver is asked, because
    // write_profiles skips a profile whose bit is clear. The settings passed in are not needed:
    // the write reads the engine's own.
    timer->unsaved |= 1u << profile_id;
    saver_save(timer->saver);
}

namespace {

// The hooks are called from inside engine functions, with the timer that mivo_timer_alloc put into
// hooks.context.
void hook_poll_start(void* context, uint32_t period_ms) {
    tizo_event_loop_timer_start(timer_of(context)->poll_timer, period_ms);
}

void hook_poll_stop(void* context) {
    tizo_event_loop_timer_stop(timer_of(context)->poll_timer);
}

void hook_snapshot_timer_start(void* context, uint32_t timeout_ms) {
    tizo_event_loop_timer_start(timer_of(context)->snapshot_timer, timeout_ms);
}

void hook_profile_timer_start(void* context, uint32_t timeout_ms) {
    tizo_event_loop_timer_start(timer_of(context)->profile_timer, timeout_ms);
}

void hook_publish(void* context, MivoTimerEvent* event) {
    tizo_pubsub_publish(timer_of(context)->event_pubsub, event);
}

void on_poll_timer(void* context) {
    mivo_timer_engine_poll(&timer_of(context)->engine);
}

void on_snapshot_timer(void* context) {
    mivo_timer_engine_snapshot_timer_expired(&timer_of(context)->engine);
}

void on_profile_timer(void* context) {
    mivo_timer_engine_profile_timer_expired(&timer_of(context)->engine);
}

void handle_start(MivoTimer* timer, MivoTimerApiMessageData* data) {
    mivo_timer_engine_start(&timer->engine, data->start.profile_id);
}

void handle_stop(MivoTimer* timer, MivoTimerApiMessageData* data) {
    UNUSED(data);
    mivo_timer_engine_stop(&timer->engine);
}

void handle_add_time(MivoTimer* timer, MivoTimerApiMessageData* data) {
    mivo_timer_engine_add_time(&timer->engine, data->add_time.time_minutes);
}

void handle_toggle(MivoTimer* timer, MivoTimerApiMessageData* data) {
    UNUSED(data);
    mivo_timer_engine_toggle(&timer->engine);
}

void handle_skip(MivoTimer* timer, MivoTimerApiMessageData* data) {
    UNUSED(data);
    mivo_timer_engine_skip(&timer->engine);
}

void handle_finalize(MivoTimer* timer, MivoTimerApiMessageData* data) {
    UNUSED(data);
    mivo_timer_engine_finalize(&timer->engine);
}

void handle_get_run_info(MivoTimer* timer, MivoTimerApiMessageData* data) {
    mivo_timer_engine_get_run_info(&timer->engine, data->get_run_info.run_info);
}

void handle_get_snapshot(MivoTimer* timer, MivoTimerApiMessageData* data) {
    // Settling comes first, so a caller never gets a stamp from the future: one of 5000 with the
    // clock back at 2000 is served as 2000.
    mivo_timer_engine_settle_clock(&timer->engine);
    mivo_timer_engine_get_snapshot(&timer->engine, data->get_snapshot.snapshot);
}

void handle_set_snapshot(MivoTimer* timer, MivoTimerApiMessageData* data) {
    const bool is_taken = mivo_timer_engine_set_snapshot(&timer->engine, &data->set_snapshot.snapshot);
    // The pointer leads into the memory of a caller who waits on the message's lock, so it must be
    // written before on_api_queue unlocks.
    if(data->set_snapshot.is_taken) *data->set_snapshot.is_taken = is_taken;
}

void handle_get_profile(MivoTimer* timer, MivoTimerApiMessageData* data) {
    mivo_timer_engine_settle_clock(&timer->engine);
    mivo_timer_engine_get_profile(&timer->engine, data->get_profile.profile_id, data->get_profile.profile);
}

void handle_set_profile(MivoTimer* timer, MivoTimerApiMessageData* data) {
    // Taken before the engine call: if the save hook leads to a write pass within that call, the
    // count has moved on and no second pass is asked for below.
    const uint32_t writes = timer->profile_writes;
    const MivoTimerSetProfileResult result =
        mivo_timer_engine_set_profile(&timer->engine, data->set_profile.profile_id, &data->set_profile.profile);
    if(data->set_profile.result) *data->set_profile.result = result;
    /* A change that needed no save still answers a waiting caller, with how the earlier ones stand. */
    if(timer->profile_writes == writes) saver_save(timer->saver);
}

void handle_get_preset(MivoTimer* timer, MivoTimerApiMessageData* data) {
    mivo_timer_engine_get_preset(&timer->engine, data->get_preset.profile_id, data->get_preset.preset);
}

void handle_set_preset(MivoTimer* timer, MivoTimerApiMessageData* data) {
    mivo_timer_engine_set_preset(&timer->engine, data->set_preset.profile_id, &data->set_preset.preset);
}

/* The switch cell's change comes without a state: the latest kept one is taken. */
void take_matter_incoming(MivoTimer* timer) {
    // Taking and clearing is one atomic step, so a state stored by "MatterSrv" at the same moment
    // is either taken now or left for the next call. If On and then Off arrive before this runs,
    // only Off is handled.
    MatterSwitchState state = __atomic_exchange_n(&timer->matter_incoming, MatterSwitchStateUnknown, __ATOMIC_ACQ_REL);
    if(state != MatterSwitchStateUnknown) mivo_timer_engine_handle_matter(&timer->engine, state);
}

void handle_matter(MivoTimer* timer, MivoTimerApiMessageData* data) {
    // Unknown is no switch state here but the sign to look at the kept one; any other value is
    // handed to the engine as it is.
    if(data->handle_matter.switch_state == MatterSwitchStateUnknown) {
        take_matter_incoming(timer);
    } else {
        mivo_timer_engine_handle_matter(&timer->engine, data->handle_matter.switch_state);
    }
}

void on_api_queue(void* object, void* context) {
    UNUSED(object);
    MivoTimer* timer = timer_of(context);
    MivoTimerApiMessage message;
    // With a timeout of 0 the loop ends as soon as the queue is empty and does not hold up the
    // timers of the same event loop.
    while(tizo_message_queue_get(timer->api_queue, &message, 0) == TizoStatusOk) {
        tizo_check(message.type < MivoTimerApiMessageTypeMax);
        mivo_timer_api_message_handlers[message.type](timer, &message.data);
        // Only after the handler: getters write through pointers into the waiting caller's memory,
        // which may be gone once the caller goes on.
        if(message.lock) api_lock_unlock(message.lock);
    }
    /* A switch change whose message found the queue full. */
    take_matter_incoming(timer);
}

} // namespace

extern "C" {

// The order must follow the values of MivoTimerApiMessageType: Skip is 4, so handle_skip is the
// fifth entry.
const MivoTimerApiMessageHandler mivo_timer_api_message_handlers[MivoTimerApiMessageTypeMax] = {
    handle_start,
    handle_stop,
    handle_add_time,
    handle_toggle,
    handle_skip,
    handle_finalize,
    handle_get_run_info,
    handle_get_snapshot,
    handle_set_snapshot,
    handle_get_profile,
    handle_set_profile,
    handle_get_preset,
    handle_set_preset,
    handle_matter,
};

MivoTimer* mivo_timer_alloc(const MivoTimerClock* clock, const MivoTimerSettingsStore* store) {
    tizo_check(clock);
    MivoTimer* timer = static_cast<MivoTimer*>(tizo_malloc(sizeof(MivoTimer)));
    timer->event_loop = tizo_event_loop_alloc();
    timer->poll_timer =
        tizo_event_loop_timer_alloc(timer->event_loop, on_poll_timer, TizoEventLoopTimerTypePeriodic, timer);
    timer->snapshot_timer =
        tizo_event_loop_timer_alloc(timer->event_loop, on_snapshot_timer, TizoEventLoopTimerTypeOnce, timer);
    timer->profile_timer =
        tizo_event_loop_timer_alloc(timer->event_loop, on_profile_timer, TizoEventLoopTimerTypeOnce, timer);
    timer->api_queue = tizo_message_queue_alloc(MIVO_TIMER_API_QUEUE_SIZE, sizeof(MivoTimerApiMessage));
    timer->event_pubsub = tizo_pubsub_alloc();
    timer->unsaved = 0;
    timer->profile_writes = 0;
    timer->matter = nullptr;
    timer->matter_incoming = MatterSwitchStateUnknown;
    timer->app_follow = nullptr;
    // The saver must exist before the clock is settled below, as settling can change a stamp and
    // so save a profile.
    timer->saver = saver_alloc(timer->event_loop, TAG, "the profiles", write_profiles, timer);

    // Hooks left null are the optional ones. The engine copies this struct, so a peer attached
    // later, such as the Matter switch, sets its hook in the engine's copy.
    MivoTimerEngineHooks hooks = {};
    hooks.poll_start = hook_poll_start;
    hooks.poll_stop = hook_poll_stop;
    hooks.snapshot_timer_start = hook_snapshot_timer_start;
    hooks.profile_timer_start = hook_profile_timer_start;
    hooks.publish = hook_publish;
    if(store) hooks.save_settings = store->save;
    hooks.context = timer;
    mivo_timer_engine_init(&timer->engine, clock, &hooks);

    timer->unread = 0;
    for(int id = 0; id < MivoTimerProfileIdMax; id++) {
        if(!store) {
            mivo_timer_settings_get_default((MivoTimerProfileId)id, &timer->engine.settings[id]);
        } else if(!store->load((MivoTimerProfileId)id, &timer->engine.settings[id])) {
            timer->unread |= 1u << id;
            // Kept as the base for the later merge, since the engine's settings may change before
            // the file can be read.
            timer->loaded[id] = timer->engine.settings[id];
        }
    }
    if(timer->unread) {
        // Copied because read_profiles runs later from the event loop. An unread bit is set only
        // when there is a store, so the pointer is not null here.
        timer->store = *store;
        saver_read_later(timer->saver, read_profiles);
    }

    /* The clock may have been set back while the device was off. */
    mivo_timer_engine_settle_clock(&timer->engine);

    tizo_event_loop_subscribe_message_queue(
        timer->event_loop, timer->api_queue, TizoEventLoopEventIn, on_api_queue, timer);

    /* Last, so that whoever opens the record finds the profiles in place. */
    tizo_record_create(MIVO_TIMER_RECORD, timer);
    return timer;
}

} // extern "C"
