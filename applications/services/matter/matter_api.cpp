/* The public calls: they run on the callers' threads and wait for "MatterSrv". */
#include <cstring>

#include "matter_i.h"

namespace {

// Hands one request to the service through api_message and blocks until matter_api_unlock ends it.
// That function also gives the semaphore back on "MatterSrv", so on the normal path nothing is
// released here.
MatterStatus call(Matter* matter, const MatterApiMessage& request) {
    MatterStatus result = MatterStatusMax;
    // Read before the wait: on_timeout raises this count before the semaphore comes free, so a
    // difference afterwards means a request went unanswered meanwhile.
    const uint32_t unanswered = __atomic_load_n(&matter->unanswered, __ATOMIC_ACQUIRE);
    if(tizo_semaphore_acquire(matter->api_semaphore, MATTER_TIMEOUT_MS) != TizoStatusOk) return MatterStatusTimeout;
    /* The request before went unanswered: this one would meet the same silence. */
    if(__atomic_load_n(&matter->unanswered, __ATOMIC_ACQUIRE) != unanswered) {
        tizo_check(tizo_semaphore_release(matter->api_semaphore) == TizoStatusOk);
        // A started request queued while this caller held the semaphore was passed over by
        // serve_waiting; without this event it would stay queued until something else stirred the
        // service.
        tizo_event_loop_set_custom_event(matter->event_loop, MATTER_CUSTOM_EVENT_REQUEST_WAITING);
        return MatterStatusNotAnswering;
    }
    TizoApiLock lock = api_lock_alloc_locked();
    matter->api_message = request;
    // Points into this stack frame, which stays valid because the wait below ends only after
    // matter_api_unlock has written the status.
    matter->api_message.result = &result;
    matter->api_message.api_lock = lock;
    // Set last: the service reads api_message as soon as the event arrives.
    tizo_event_loop_set_custom_event(matter->event_loop, MATTER_CUSTOM_EVENT_REQUEST);
    /* Bounded: every request ends by its handler, its reply or the 5000 ms time-out. */
    api_lock_wait_unlock_and_free(lock);
    return result;
}

MatterApiMessage message_of(MatterApiMessageType type) {
    MatterApiMessage message;
    // The zeroes matter: matter_api_unlock tests result, api_lock and done to learn how to end the
    // request.
    memset(&message, 0, sizeof(message));
    message.type = type;
    return message;
}

} // namespace

extern "C" {

// Ends at once with Ok when the cell already shows the wanted state and no earlier switch request
// is in doubt; otherwise the back end has to report the new state.
MatterStatus matter_set_switch_state(Matter* instance, MatterSwitchState state) {
    tizo_check(instance && state <= MatterSwitchStateOn);
    MatterApiMessage message = message_of(MatterApiMessageTypeSetSwitchState);
    message.data.switch_state = state;
    return call(instance, message);
}

MatterStatus matter_set_switch_startup_mode(Matter* instance, MatterSwitchStartupMode mode) {
    tizo_check(instance && mode <= MatterSwitchStartupModeLast);
    MatterApiMessage message = message_of(MatterApiMessageTypeSetSwitchStartupMode);
    message.data.startup_mode = mode;
    return call(instance, message);
}

// info is filled on the service's thread while the caller waits, and stays untouched unless the
// pairing codes arrive in time.
MatterStatus matter_enable_commissioning(Matter* instance, MatterCommissioningInfo* info) {
    tizo_check(instance && info);
    MatterApiMessage message = message_of(MatterApiMessageTypeStartCommissioning);
    message.data.commissioning_info = info;
    return call(instance, message);
}

// Answered from the service's cache without a frame, yet it takes its turn behind the request in
// progress; matter_get_commissioned_fabrics_now does not.
MatterStatus matter_get_commissioned_fabrics(Matter* instance, MatterCommissionedFabrics* fabrics) {
    tizo_check(instance && fabrics);
    MatterApiMessage message = message_of(MatterApiMessageTypeGetFabrics);
    message.data.fabrics = fabrics;
    return call(instance, message);
}

MatterStatus matter_factory_reset(Matter* instance) {
    tizo_check(instance);
    return call(instance, message_of(MatterApiMessageTypeFactoryReset));
}

// Queues a copy and returns without waiting for the back end. After true, done is called on
// "MatterSrv", so it must not make one of the waiting calls; after false the queue was full and
// done is not called.
bool matter_request_start(Matter* instance, MatterRequest request, uint8_t value, MatterRequestDone done, void* context) {
    tizo_check(instance && done && request <= MatterRequestFactoryReset);
    // Indexed by the request's value, so the order must follow MatterRequest.
    static const MatterApiMessageType kTypes[] = {MatterApiMessageTypeSetSwitchState, MatterApiMessageTypeSetSwitchStartupMode,
        MatterApiMessageTypeStartCommissioning, MatterApiMessageTypeFactoryReset};
    MatterApiMessage message = message_of(kTypes[request]);
    if(request == MatterRequestSetSwitchState) {
        tizo_check(value >= MatterSwitchStateOff && value <= MatterSwitchStateOn);
        message.data.switch_state = (MatterSwitchState)value;
    } else if(request == MatterRequestSetSwitchStartupMode) {
        tizo_check(value <= MatterSwitchStartupModeLast);
        message.data.startup_mode = (MatterSwitchStartupMode)value;
    }
    // For commissioning, the info pointer stays NULL here: take_waiting points it at own_info once
    // the message has reached its final place.
    message.done = done;
    message.done_context = context;
    tizo_mutex_acquire(instance->waiting_mutex, TizoWaitForever);
    const bool room = instance->waiting_count < MATTER_REQUESTS_WAITING_MAX;
    if(room) {
        // The ring wraps: with N slots, waiting_first N-1 and one entry waiting, the next goes to
        // (N-1+1) % N = 0.
        MatterApiMessage* slot = &instance->waiting[(instance->waiting_first + instance->waiting_count) % MATTER_REQUESTS_WAITING_MAX];
        *slot = message;
        instance->waiting_count++;
    }
    tizo_mutex_release(instance->waiting_mutex);
    // If the service is busy this event finds the semaphore taken, and matter_api_unlock fetches
    // the entry when the current request ends.
    if(room) tizo_event_loop_set_custom_event(instance->event_loop, MATTER_CUSTOM_EVENT_REQUEST_WAITING);
    return room;
}

namespace {

bool link_ok(Matter* instance) {
    // An instance made by matter_alloc alone has no link and counts as working.
    if(!instance->intercom) return true;
    uint8_t link = IntercomStatusUnknown;
    tizo_state_get(intercom_get_state(instance->intercom), &link);
    return link == IntercomStatusOk;
}

} // namespace

bool matter_is_ready(Matter* instance) {
    tizo_check(instance);
    /* A start still under way (the link's first take-up, or the back end's initialisation on a
     * working link) is waited for: requests queue behind it. */
    if(instance->intercom && intercom_is_starting(instance->intercom)) return true;
    // Both flags are false between an initialisation that timed out and its retry 10000 ms later.
    const bool up = __atomic_load_n(&instance->backend_ready, __ATOMIC_ACQUIRE) ||
                    __atomic_load_n(&instance->initialising, __ATOMIC_ACQUIRE);
    return up && link_ok(instance);
}

bool matter_get_commissioned_fabrics_now(Matter* instance, MatterCommissionedFabrics* fabrics) {
    tizo_check(instance && fabrics);
    // On false the caller's struct is left as it was.
    if(!__atomic_load_n(&instance->backend_ready, __ATOMIC_ACQUIRE) || !link_ok(instance)) return false;
    tizo_mutex_acquire(instance->fabrics_mutex, TizoWaitForever);
    *fabrics = instance->fabrics;
    tizo_mutex_release(instance->fabrics_mutex);
    return true;
}

TizoPubSub* matter_get_pubsub(Matter* instance) {
    tizo_check(instance);
    return instance->pubsub;
}

TizoState* matter_get_switch_state(Matter* instance) {
    tizo_check(instance);
    return instance->switch_state;
}

// Gives what was read when the instance was allocated; a type stored since then does not show
// here.
MatterStatus matter_get_certification_config(Matter* instance, MatterCertificationConfig* config) {
    tizo_check(instance && config);
    *config = instance->cert_config;
    return MatterStatusOk;
}

// Writes the selection file on the caller's thread; the running instance keeps its loaded
// configuration until the next start.
MatterStatus matter_set_certification_config(Matter* instance, MatterCertificationType type) {
    tizo_check(instance && type < MatterCertificationTypeMax);
    return matter_cert_store(instance->storage, type);
}

} // extern "C"
