/* The transport table and the shared updates and messages: called from the transports' threads
 * and from the sources' subscribers. */
#include <cstring>

#include "state_publisher_i.h"

namespace {

// Keeps the table of transports and the lifetime of the updates and messages they share. A source
// allocates an update, fills it and schedules it; it then goes through the queue to the
// publisher's thread, or is handled directly when already there. Updates and messages are counted
// by reference and freed with the last one, so several transports can hold the same object. The
// table changes only under transports_mutex, and a delete also waits for a callback still running
// on its slot.
void lock(StatePublisher* p) {
    tizo_check(tizo_mutex_acquire(p->transports_mutex, TizoWaitForever) == TizoStatusOk);
}

void unlock(StatePublisher* p) {
    tizo_check(tizo_mutex_release(p->transports_mutex) == TizoStatusOk);
}

// Call with the transports lock held. Gives up only this transport's references; an update that
// others still hold lives on. Clearing the entries leaves the slot empty for its next user.
void drop_stored_updates(Transport* t) {
    for(size_t i = 0; i < t->seq_count; i++) state_publisher_shared_update_release(t->seq_updates[i]);
    t->seq_count = 0;
    for(SharedUpdate*& u : t->state_updates) {
        if(u) state_publisher_shared_update_release(u);
        u = nullptr;
    }
}

} // namespace

extern "C" {

const uint8_t* state_publisher_message_data(const StatePublisherMessage* message) {
    return message->data;
}

size_t state_publisher_message_size(const StatePublisherMessage* message) {
    return message->size;
}

StatePublisherMessage* state_publisher_message_ref(StatePublisherMessage* message) {
    message->references.fetch_add(1);
    return message;
}

void state_publisher_message_unref(StatePublisherMessage* message) {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if(message->references.fetch_sub(1) == 1) {
        message->~StatePublisherMessage();
        tizo_free(message);
    }
}

MVX_State_StateUpdate* state_publisher_update_alloc(void) {
    void* memory = tizo_calloc(1, sizeof(SharedUpdate));
    SharedUpdate* shared = new(memory) SharedUpdate();
    shared->update = MVX_State_StateUpdate(MVX_State_StateUpdate_init_zero);
    shared->references.store(1);
    // The caller gets a pointer into the SharedUpdate and owns its one reference until it
    // schedules the update.
    return &shared->update;
}

pb_bytes_array_t* state_publisher_bytes_alloc(const void* data, size_t size) {
    pb_bytes_array_t* bytes = static_cast<pb_bytes_array_t*>(tizo_malloc(PB_BYTES_ARRAY_T_ALLOCSIZE(size)));
    bytes->size = (pb_size_t)size;
    // Catches a size that pb_size_t cannot hold: with a 16-bit type, 70000 would be stored as
    // 4464.
    tizo_check(bytes->size == size);
    // With size 0 data is not read and may be null.
    if(size) memcpy(bytes->bytes, data, size);
    return bytes;
}

SharedUpdate* state_publisher_shared_update_ref(SharedUpdate* update) {
    update->references.fetch_add(1);
    return update;
}

void state_publisher_shared_update_release(SharedUpdate* update) {
    if(update->references.fetch_sub(1) != 1) return;
    MVX_State_StateUpdate& u = update->update;
    // The state is a union, so the tag must be checked before a pointer in it is read. Another
    // kind of update with a heap field needs its own free here.
    if(u.which_state == MVX_State_StateUpdate_frame_tag && u.state.frame.data) tizo_free(u.state.frame.data);
    if(u.which_state == MVX_State_StateUpdate_timer_tag && u.state.timer.json.data) tizo_free(u.state.timer.json.data);
    update->~SharedUpdate();
    tizo_free(update);
}

void state_publisher_schedule_state_update(StatePublisher* publisher, MVX_State_StateUpdate* update, uint8_t flags) {
    tizo_check(publisher);
    // Undoes state_publisher_update_alloc's pointer into the SharedUpdate, so update must come
    // from there or be null; one on the stack or from another allocator would be released wrongly.
    const StatePublisherQueueMessage message = {MessageTypePublishUpdate, flags, reinterpret_cast<SharedUpdate*>(update)};
    state_publisher_send_message(publisher, &message);
}

void state_publisher_send_message(StatePublisher* publisher, const StatePublisherQueueMessage* message) {
    // The publisher's thread must not wait for room in the queue it empties itself. Its own
    // messages therefore overtake those already queued.
    if(tizo_thread_get_current_id() == publisher->thread_id) {
        state_publisher_handle_message(publisher, message);
        return;
    }
    tizo_check(tizo_message_queue_put(publisher->queue, message, TizoWaitForever) == TizoStatusOk);
}

int state_publisher_add_transport(StatePublisher* publisher, StatePublisherTransportClass transport_class,
    uint32_t frame_interval_ms, RateLimiterLimit limit, StatePublisherPublishCb callback, void* context) {
    tizo_check(publisher && callback && transport_class < StatePublisherTransportClassMax);
    lock(publisher);
    int handle = -1;
    for(int i = 0; i < STATE_PUBLISHER_TRANSPORTS_MAX; i++) {
        if(!publisher->transports[i].valid) {
            handle = i;
            break;
        }
    }
    if(handle < 0) tizo_crash("StatePublisher: no free transport");
    Transport& t = publisher->transports[handle];
    /* A slot keeps nothing from the transport before it: that went with the delete. */
    t.valid = true;
    // Same bit as StreamFlag: class BLE is 1, so the flag is 2.
    t.flags = (uint8_t)(1U << transport_class);
    t.frame_interval_ms = frame_interval_ms;
    /* The first send starts a period of its own. */
    t.limiter = RateLimiter{limit, INT64_MIN / 2, 0};
    t.cb = callback;
    t.cb_context = context;
    // Done under the lock, so the outputs are worked out from a table that includes this transport
    // and cannot change meanwhile.
    update_screen_streamer_outputs(publisher);
    unlock(publisher);
    return handle;
}

void state_publisher_del_transport(StatePublisher* publisher, int handle) {
    tizo_check(publisher && handle >= 0 && handle < STATE_PUBLISHER_TRANSPORTS_MAX);
    lock(publisher);
    Transport& t = publisher->transports[handle];
    // Cleared before the wait below, so the slot is already out of use while a running callback
    // finishes.
    t.valid = false;
    drop_stored_updates(&t);
    update_screen_streamer_outputs(publisher);
    bool own_thread = tizo_thread_get_current_id() == publisher->thread_id;
    // On the publisher's own thread the wait is skipped, as it would wait for itself.
    while(!own_thread && publisher->calling_slot == handle) {
        publisher->deleter_waiting = true;
        unlock(publisher);
        // The lock is released while waiting so that others can take it. The condition is checked
        // again after each wake-up or after 10 ms, so a missed signal only costs that delay.
        tizo_semaphore_acquire(publisher->callback_done, tizo_ms_to_ticks(10));
        lock(publisher);
    }
    unlock(publisher);
}

void state_publisher_set_rate_limit(StatePublisher* publisher, int handle, RateLimiterLimit limit) {
    tizo_check(publisher && handle >= 0 && handle < STATE_PUBLISHER_TRANSPORTS_MAX);
    lock(publisher);
    // On a free slot this has no lasting effect, because adding a transport writes a whole new
    // limiter.
    publisher->transports[handle].limiter.limit = limit;
    unlock(publisher);
}

} // extern "C"
