#include "mivo_timer_matter.h"

#include "mivo_timer_i.h"

#define TAG "MivoTimer"

namespace {

/* How long a write waits for the back end to report the switch in its new state. */
constexpr uint32_t kReportTimeoutMs = 1000;

struct MatterReaction {
    MivoTimer* timer;
    Matter* matter;
    TizoSemaphore* reported; /* released by every report of the cell */
};

/* A write counts once the back end reports the new state. Until then the cell still holds the
 * old one, so a second write at once (a pause and a resume) would be taken as done without being
 * sent, and the late report of the first would look like a controller turning the switch. */
bool write_and_wait(MatterReaction* reaction, MatterSwitchState wanted) {
    while(tizo_semaphore_acquire(reaction->reported, 0) == TizoStatusOk) {
    }
    if(matter_set_switch_state(reaction->matter, wanted) != MatterStatusOk) return false;
    uint32_t deadline = tizo_get_tick() + tizo_ms_to_ticks(kReportTimeoutMs);
    for(;;) {
        MatterSwitchState state = MatterSwitchStateUnknown;
        tizo_state_get(matter_get_switch_state(reaction->matter), &state);
        if(state == wanted) return true;
        int32_t left = (int32_t)(deadline - tizo_get_tick());
        if(left <= 0 || tizo_semaphore_acquire(reaction->reported, (uint32_t)left) != TizoStatusOk) return false;
    }
}

/* The outgoing rule, on the timer's thread. A failed write keeps the old known state, so the
 * next event tries again. */
void on_timer_event(const void* message, void* context) {
    MatterReaction* reaction = static_cast<MatterReaction*>(context);
    MivoTimerEngine* engine = &reaction->timer->engine;
    MatterSwitchState wanted = MatterSwitchStateUnknown;
    if(!engine->app_config.is_smart_home_enabled) return;
    if(!mivo_timer_matter_switch_for_event(static_cast<const MivoTimerEvent*>(message), &wanted)) return;
    if(wanted == engine->matter_switch_state) return;
    if(write_and_wait(reaction, wanted)) {
        engine->matter_switch_state = wanted;
    } else {
        TIZO_LOG_E(TAG, "Failed to set matter switch state");
    }
}

/* The engine's answer to the switch (Off when it stopped or did not start); its result is not
 * used, as the answer is already what the engine knows. */
bool hook_set_switch(void* context, MatterSwitchState switch_state) {
    return matter_set_switch_state(static_cast<MivoTimer*>(context)->matter, switch_state) == MatterStatusOk;
}

/* On "MatterSrv": the latest state is kept for the timer's thread, and a message tells it so
 * without waiting for room (a full queue is drained before the timer looks at the kept state). */
void on_switch_state(const void* item, void* context) {
    MatterReaction* reaction = static_cast<MatterReaction*>(context);
    MatterSwitchState state = *static_cast<const MatterSwitchState*>(item);
    tizo_semaphore_release(reaction->reported);
    if(state == MatterSwitchStateUnknown) return;
    if(state > MatterSwitchStateOn) {
        TIZO_LOG_W(TAG, "Ignoring unknown matter switch state %u", (unsigned)state);
        return;
    }
    __atomic_store_n(&reaction->timer->matter_incoming, state, __ATOMIC_RELEASE);
    MivoTimerApiMessage message = {};
    message.type = MivoTimerApiMessageTypeHandleMatter;
    message.data.handle_matter.switch_state = MatterSwitchStateUnknown;
    tizo_message_queue_put(reaction->timer->api_queue, &message, 0);
}

} // namespace

extern "C" {

bool mivo_timer_matter_switch_for_event(const MivoTimerEvent* event, MatterSwitchState* switch_state) {
    tizo_check(event && switch_state);
    switch(event->type) {
    case MivoTimerEventTypeStateChanged:
        *switch_state = event->state_changed.state == MivoTimerStateWork ? MatterSwitchStateOn : MatterSwitchStateOff;
        return true;
    case MivoTimerEventTypeIntervalEnded:
        *switch_state = MatterSwitchStateOff;
        return true;
    case MivoTimerEventTypePaused:
        /* In either phase: resuming a rest turns the switch on as well. */
        *switch_state = event->paused.is_paused ? MatterSwitchStateOff : MatterSwitchStateOn;
        return true;
    default:
        return false;
    }
}

void mivo_timer_matter_attach(MivoTimer* timer, Matter* matter) {
    tizo_check(timer && matter);
    MatterReaction* reaction = static_cast<MatterReaction*>(tizo_malloc(sizeof(MatterReaction)));
    reaction->timer = timer;
    reaction->matter = matter;
    reaction->reported = tizo_semaphore_alloc(1, 0);
    timer->matter = matter;
    timer->engine.hooks.set_matter_switch_state = hook_set_switch;
    tizo_pubsub_subscribe(timer->event_pubsub, on_timer_event, reaction);
    tizo_state_subscribe(matter_get_switch_state(matter), on_switch_state, reaction);
}

} // extern "C"
