/* TizoState: one value of fixed size under a lock, with subscribers called in subscription order
 * on every set and every release, on the setter's thread with the cell locked. A lock not had
 * within 5000 ms is a crash, so a subscriber that calls back into its own cell crashes. Threads
 * only. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoState TizoState;
typedef struct TizoStateSub TizoStateSub;
typedef void (*TizoStateCallback)(const void* item, void* context);

/* A zeroed value of item_size bytes (above 0). There is no free: a cell lives as long as the
 * system. */
TizoState* tizo_state_alloc(size_t item_size);
/* Copies item in, then calls the subscribers. */
void tizo_state_set(TizoState* state, const void* item);
/* Copies the value out. */
void tizo_state_get(TizoState* state, void* item);
/* Locks the cell and returns the value in place, to change it; release calls the subscribers and
 * unlocks. Only the thread that acquired may release (a crash otherwise). */
void* tizo_state_acquire(TizoState* state);
void tizo_state_release(TizoState* state);
/* Calls the new subscriber once at once with the current value. */
TizoStateSub* tizo_state_subscribe(TizoState* state, TizoStateCallback callback, void* context);
/* Copies the current value out (when item is given) without calling the subscriber. */
TizoStateSub* tizo_state_get_subscribe(TizoState* state, void* item, TizoStateCallback callback, void* context);
/* Removes and frees sub. */
void tizo_state_unsubscribe(TizoStateSub* sub);

#ifdef __cplusplus
}
#endif
