/* TizoEventLoop: the per-thread dispatcher. It sleeps on one kernel notification word and wakes
 * for subscribed kernel objects, loop timers, a periodic tick, pended calls, 32 custom event bits
 * and a stop request. A loop belongs to the thread that allocated it: everything but stop,
 * custom events and the objects' own operations is called on that thread only. */
#pragma once

#include "base.h"
#include "kernel_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TizoEventLoop TizoEventLoop;
typedef struct TizoEventLoopTimer TizoEventLoopTimer;
typedef struct TizoEventLoopItem TizoEventLoopItem;

typedef enum {
    TizoEventLoopEventIn = 0x00000001U, /* readable */
    TizoEventLoopEventOut = 0x00000002U, /* writable */
    TizoEventLoopEventMask = 0x00000003U,
    TizoEventLoopEventFlagEdge = 0x00000004U,
    TizoEventLoopEventFlagOnce = 0x00000008U,
} TizoEventLoopEvent;

typedef enum {
    TizoEventLoopStateStopped = 0,
    TizoEventLoopStateRunning = 1,
} TizoEventLoopState;

typedef enum {
    TizoEventLoopTimerTypeOnce = 0,
    TizoEventLoopTimerTypePeriodic = 1,
} TizoEventLoopTimerType;

typedef void (*TizoEventLoopEventCallback)(void* object, void* context);
typedef void (*TizoEventLoopTimerCallback)(void* context);
typedef void (*TizoEventLoopTickCallback)(void* context);
typedef void (*TizoEventLoopPendingCallback)(void* context);
typedef void (*TizoEventLoopCustomCallback)(uint32_t events, void* context);

/* Inside every subscribable kernel object: its subscriptions for In and Out. */
typedef struct {
    TizoEventLoopItem* item_in;
    TizoEventLoopItem* item_out;
} TizoEventLoopLink;

typedef struct {
    TizoEventLoopLink* (*get_link)(void* object);
    bool (*get_level)(void* object, TizoEventLoopEvent event);
} TizoEventLoopContract;

/* A loop for the calling runtime thread, owned by it. When the thread has no signal callback the
 * loop takes it: signal 0 stops the loop. */
TizoEventLoop* tizo_event_loop_alloc(void);
/* Only while stopped, with no timer running and no notification waiting to be dispatched (else
 * a crash): unsubscribe the objects first. Other subscriptions left are dropped and their
 * objects let go; pended calls are dropped. */
void tizo_event_loop_free(TizoEventLoop* loop);
/* Dispatches until stopped. Work left over from an earlier run is taken up at once. */
void tizo_event_loop_run(TizoEventLoop* loop);
/* run returns at its next wake, leaving anything else for a later run. Any thread or interrupt. */
void tizo_event_loop_stop(TizoEventLoop* loop);

/* The callback runs on the owner thread while the object is readable (In) or writable (Out): by
 * default again after each call while that holds, so it takes from the object. FlagEdge calls it
 * once after the object's notifications (several before it runs count as one), whatever the
 * level; FlagOnce unsubscribes before the call. An object has at most one subscription in a loop
 * and one loop for each direction; unsubscribe before freeing the object. */
void tizo_event_loop_subscribe_message_queue(
    TizoEventLoop* loop,
    TizoMessageQueue* queue,
    TizoEventLoopEvent event,
    TizoEventLoopEventCallback callback,
    void* context);
void tizo_event_loop_subscribe_stream_buffer(
    TizoEventLoop* loop,
    TizoStreamBuffer* buffer,
    TizoEventLoopEvent event,
    TizoEventLoopEventCallback callback,
    void* context);
void tizo_event_loop_subscribe_semaphore(
    TizoEventLoop* loop,
    TizoSemaphore* semaphore,
    TizoEventLoopEvent event,
    TizoEventLoopEventCallback callback,
    void* context);
void tizo_event_loop_subscribe_event_flag(
    TizoEventLoop* loop,
    TizoEventFlag* flag,
    TizoEventLoopEvent event,
    TizoEventLoopEventCallback callback,
    void* context);
/* A crash when the object is not subscribed; allowed from the object's own callback. */
void tizo_event_loop_unsubscribe(TizoEventLoop* loop, void* object);
bool tizo_event_loop_is_subscribed(TizoEventLoop* loop, void* object);

/* Runs callback on the loop's next pass, calls in the order pended (one pended from a pended
 * call runs in the same pass). */
void tizo_event_loop_pend_callback(TizoEventLoop* loop, TizoEventLoopPendingCallback callback, void* context);
/* The callback gets the custom bits set since its last call, cleared as they are handed over;
 * bits set before it was registered come at once. */
void tizo_event_loop_set_custom_event_callback(
    TizoEventLoop* loop, TizoEventLoopCustomCallback callback, void* context);
/* Adds events to the custom bits. Any thread or interrupt. */
void tizo_event_loop_set_custom_event(TizoEventLoop* loop, uint32_t events);
/* Calls callback every interval ticks (above 0) while the loop runs, on a pass where no timer
 * fires; NULL stops it. Ticks missed are made up one a pass. */
void tizo_event_loop_tick_set(
    TizoEventLoop* loop, uint32_t interval, TizoEventLoopTickCallback callback, void* context);

/* Loop timers, called on the owner thread. Start, stop and free take effect at the loop's next
 * pass: a timer counts from then, and one stopped or freed before then does not fire. A timer is
 * stopped until started, and the caller's until tizo_event_loop_timer_free. */
TizoEventLoopTimer* tizo_event_loop_timer_alloc(
    TizoEventLoop* loop, TizoEventLoopTimerCallback callback, TizoEventLoopTimerType type, void* context);
/* The timer is not to be used afterwards; its memory goes at the loop's next pass. */
void tizo_event_loop_timer_free(TizoEventLoopTimer* timer);
/* (Re)starts with interval ticks (0 counts as 1 for a periodic timer). A periodic timer keeps to
 * its first start and drops the periods it missed. */
void tizo_event_loop_timer_start(TizoEventLoopTimer* timer, uint32_t interval);
/* Starts again with the interval last given. */
void tizo_event_loop_timer_restart(TizoEventLoopTimer* timer);
void tizo_event_loop_timer_stop(TizoEventLoopTimer* timer);
/* Ticks until due, from the last start taken up (0 once due). */
uint32_t tizo_event_loop_timer_get_remaining_time(const TizoEventLoopTimer* timer);
/* The interval of the last start taken up. */
uint32_t tizo_event_loop_timer_get_interval(const TizoEventLoopTimer* timer);
/* True from a start taken up until a one-shot timer fires or a stop is taken up. */
bool tizo_event_loop_timer_is_running(const TizoEventLoopTimer* timer);

/* Called by the kernel object types after a successful operation. Any thread or interrupt. */
void tizo_event_loop_link_notify(TizoEventLoopLink* link, TizoEventLoopEvent event);

#ifdef __cplusplus
}
#endif
