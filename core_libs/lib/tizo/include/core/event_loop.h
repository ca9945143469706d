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

TizoEventLoop* tizo_event_loop_alloc(void);
void tizo_event_loop_free(TizoEventLoop* loop);
void tizo_event_loop_run(TizoEventLoop* loop);
/* Any thread or interrupt. */
void tizo_event_loop_stop(TizoEventLoop* loop);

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
void tizo_event_loop_unsubscribe(TizoEventLoop* loop, void* object);
bool tizo_event_loop_is_subscribed(TizoEventLoop* loop, void* object);

void tizo_event_loop_pend_callback(TizoEventLoop* loop, TizoEventLoopPendingCallback callback, void* context);
void tizo_event_loop_set_custom_event_callback(
    TizoEventLoop* loop, TizoEventLoopCustomCallback callback, void* context);
/* Any thread or interrupt. */
void tizo_event_loop_set_custom_event(TizoEventLoop* loop, uint32_t events);
void tizo_event_loop_tick_set(
    TizoEventLoop* loop, uint32_t interval, TizoEventLoopTickCallback callback, void* context);

TizoEventLoopTimer* tizo_event_loop_timer_alloc(
    TizoEventLoop* loop, TizoEventLoopTimerCallback callback, TizoEventLoopTimerType type, void* context);
void tizo_event_loop_timer_free(TizoEventLoopTimer* timer);
void tizo_event_loop_timer_start(TizoEventLoopTimer* timer, uint32_t interval);
void tizo_event_loop_timer_restart(TizoEventLoopTimer* timer);
void tizo_event_loop_timer_stop(TizoEventLoopTimer* timer);
uint32_t tizo_event_loop_timer_get_remaining_time(const TizoEventLoopTimer* timer);
uint32_t tizo_event_loop_timer_get_interval(const TizoEventLoopTimer* timer);
bool tizo_event_loop_timer_is_running(const TizoEventLoopTimer* timer);

/* Called by the kernel object types after a successful operation. Any thread or interrupt. */
void tizo_event_loop_link_notify(TizoEventLoopLink* link, TizoEventLoopEvent event);

#ifdef __cplusplus
}
#endif
