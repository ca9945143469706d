/* The public calls: they run on the callers' threads and wait for "DeviceNameSrv", without limit
 * or within a time given. */
#include "device_name_i.h"

#include <atomic>

// Carries get and set requests from callers' threads to the service's one-message queue and brings
// the answers back. An unbounded call lends the service the caller's own data and blocks until the
// lock opens. A bounded call puts its data in a shared heap block, which the caller and the
// service each hold, so either may finish first.
struct DeviceNameCall {
    TizoEventFlag* answered;
    std::atomic<int> holders; /* the caller and the service */
    TizoString* name;
    DeviceNameSetData set;
};

namespace {

void let_go(DeviceNameCall* call) {
    // fetch_sub returns the count before the decrement, so 1 means the last holder. The ordering
    // makes the other side's writes visible before the block is freed.
    if(call->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    tizo_event_flag_free(call->answered);
    tizo_string_free(call->name);
    call->~DeviceNameCall();
    tizo_free(call);
}

DeviceNameCall* call_alloc(const TizoString* name) {
    DeviceNameCall* call = new(tizo_malloc(sizeof(DeviceNameCall))) DeviceNameCall();
    call->answered = tizo_event_flag_alloc();
    call->holders.store(1);
    call->name = tizo_string_alloc();
    // A copy, since the caller may drop its string after giving up while the set is still queued.
    if(name) tizo_string_set(call->name, name);
    call->set = {call->name, DeviceNameErrorNone};
    return call;
}

/* True when the service answered in time; the caller still holds the call, to read its answer. */
bool call_within(DeviceName* device_name, DeviceNameMessageType type, DeviceNameCall* call, uint32_t timeout_ms) {
    void* data = type == DeviceNameMessageTypeSetName ? static_cast<void*>(&call->set) : static_cast<void*>(call->name);
    DeviceNameMessage message = {nullptr, type, data, call};
    uint32_t start = tizo_get_tick();
    // Counted before the put: the service may answer and let go before the put even returns.
    call->holders.fetch_add(1, std::memory_order_relaxed);
    if(tizo_message_queue_put(device_name->queue, &message, timeout_ms) != TizoStatusOk) {
        call->holders.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    uint32_t spent = tizo_get_tick() - start;
    // Queueing and answering share one budget: of 200, a put that took 150 leaves 50. Once it is
    // used up, the wait only polls.
    uint32_t left = spent < timeout_ms ? timeout_ms - spent : 0;
    uint32_t flags = tizo_event_flag_wait(call->answered, TIZO_API_LOCK_EVENT, TizoFlagWaitAny, left);
    /* An answer just after the time-out still counts. */
    return (!(flags & TizoFlagError) && (flags & TIZO_API_LOCK_EVENT)) ||
           (tizo_event_flag_get(call->answered) & TIZO_API_LOCK_EVENT);
}

// Must not run on the service's own thread, as in a name subscriber: it would wait for itself.
void call(DeviceName* device_name, DeviceNameMessageType type, void* data) {
    DeviceNameMessage message = {api_lock_alloc_locked(), type, data, nullptr};
    tizo_check(tizo_message_queue_put(device_name->queue, &message, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(message.api_lock);
}

} // namespace

extern "C" {

void device_name_get(DeviceName* instance, TizoString* name) {
    tizo_check(instance && name);
    call(instance, DeviceNameMessageTypeGetName, name);
}

DeviceNameError device_name_set(DeviceName* instance, const TizoString* name) {
    tizo_check(instance && name);
    DeviceNameSetData data = {name, DeviceNameErrorNone};
    call(instance, DeviceNameMessageTypeSetName, &data);
    return data.result;
}

bool device_name_get_within(DeviceName* instance, TizoString* name, uint32_t timeout_ms) {
    tizo_check(instance && name);
    DeviceNameCall* c = call_alloc(nullptr);
    bool answered = call_within(instance, DeviceNameMessageTypeGetName, c, timeout_ms);
    // Read only after an answer; until then the service may still write to it.
    if(answered) tizo_string_set(name, c->name);
    let_go(c);
    return answered;
}

bool device_name_set_within(DeviceName* instance, const TizoString* name, uint32_t timeout_ms, DeviceNameError* result) {
    tizo_check(instance && name && result);
    DeviceNameCall* c = call_alloc(name);
    bool answered = call_within(instance, DeviceNameMessageTypeSetName, c, timeout_ms);
    if(answered) *result = c->set.result;
    let_go(c);
    return answered;
}

void device_name_call_answer(DeviceNameCall* call) {
    // The flag goes first, because letting go may free it.
    tizo_event_flag_set(call->answered, TIZO_API_LOCK_EVENT);
    let_go(call);
}

TizoPubSub* device_name_get_pubsub(DeviceName* instance) {
    tizo_check(instance);
    return instance->pubsub;
}

} // extern "C"
