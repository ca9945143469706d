/*
 * Keeps one fixed-size value behind a mutex and tells subscribers when it is written. A writer
 * either copies a whole value in with set, or edits it in place between acquire and release; both
 * ways call the subscribers before the mutex is given up. Callbacks therefore see the value just
 * written, and run on the writer's thread.
 */
#include "state.h"

#include <cstring>

#include "check.h"
#include "kernel_objects.h"
#include "memmgr.h"

struct TizoStateSub {
    TizoState* state;
    TizoStateCallback callback;
    void* context;
    TizoStateSub* next;
};

struct TizoState {
    TizoMutex* mutex;
    TizoStateSub* sub_list; /* in subscription order */
    size_t item_size;
    // The value sits directly after the struct in the same allocation, so its size is fixed when
    // the state is allocated.
    uint8_t item[];
};

namespace {

constexpr uint32_t kLockTimeout = 5000;

// Failing to get the mutex within the limit is a crash, not an error for the caller. A callback
// that sets or gets its own state ends here too, since its thread already holds the mutex.
void lock(TizoState* state) {
    tizo_check(tizo_mutex_acquire(state->mutex, kLockTimeout) == TizoStatusOk);
}

void unlock(TizoState* state) {
    tizo_mutex_release(state->mutex);
}

// The mutex must be held: it protects both the list being walked and the value handed out.
void notify(TizoState* state) {
    for(TizoStateSub* s = state->sub_list; s; s = s->next) s->callback(state->item, s->context);
}

TizoStateSub* append(TizoState* state, TizoStateCallback callback, void* context) {
    TizoStateSub* sub = static_cast<TizoStateSub*>(tizo_malloc(sizeof(TizoStateSub)));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    // Walks to the pointer that ends the list, so an empty list needs no special case. The caller
    // holds the mutex.
    TizoStateSub** link = &state->sub_list;
    while(*link) link = &(*link)->next;
    *link = sub;
    return sub;
}

} // namespace

extern "C" {

TizoState* tizo_state_alloc(size_t item_size) {
    tizo_check(item_size >= 1);
    TizoState* state = static_cast<TizoState*>(tizo_malloc(sizeof(TizoState) + item_size));
    state->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    state->item_size = item_size;
    return state;
}

void tizo_state_set(TizoState* state, const void* item) {
    tizo_check(state && item);
    lock(state);
    memcpy(state->item, item, state->item_size);
    notify(state);
    unlock(state);
}

void tizo_state_get(TizoState* state, void* item) {
    tizo_check(state && item);
    lock(state);
    memcpy(item, state->item, state->item_size);
    unlock(state);
}

// Returns with the mutex still held, and the pointer is for use only until tizo_state_release,
// which must be called on the same thread.
void* tizo_state_acquire(TizoState* state) {
    tizo_check(state);
    lock(state);
    return state->item;
}

void tizo_state_release(TizoState* state) {
    tizo_check(state);
    tizo_check(tizo_mutex_get_owner(state->mutex) == tizo_thread_get_current_id());
    notify(state);
    unlock(state);
}

// The first callback comes before the mutex is released, so no write can slip in between joining
// the list and seeing the current value.
TizoStateSub* tizo_state_subscribe(TizoState* state, TizoStateCallback callback, void* context) {
    tizo_check(state && callback);
    lock(state);
    TizoStateSub* sub = append(state, callback, context);
    callback(state->item, context);
    unlock(state);
    return sub;
}

// Copies the current value out instead of calling back, under the same lock as the append, so the
// next write is the first one reported. item may be null.
TizoStateSub* tizo_state_get_subscribe(TizoState* state, void* item, TizoStateCallback callback, void* context) {
    tizo_check(state && callback);
    lock(state);
    TizoStateSub* sub = append(state, callback, context);
    if(item) memcpy(item, state->item, state->item_size);
    unlock(state);
    return sub;
}

void tizo_state_unsubscribe(TizoStateSub* sub) {
    tizo_check(sub);
    TizoState* state = sub->state;
    lock(state);
    for(TizoStateSub** link = &state->sub_list; *link; link = &(*link)->next) {
        if(*link == sub) {
            *link = sub->next;
            break;
        }
    }
    unlock(state);
    // Already unlinked under the mutex, so no later notify can reach it.
    tizo_free(sub);
}

} // extern "C"
