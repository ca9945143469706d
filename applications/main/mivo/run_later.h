/* A callback run once on an event loop after a delay, as the Mivo scenes use to step their
 * animations along. Owned by the loop's thread: allocate, cancel and fire all happen there. */
#pragma once

#include <stdint.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RunLaterCallback)(void* context);

typedef struct {
    TizoEventLoopTimer* timer;
    RunLaterCallback callback;
    void* callback_context;
} RunLater;

/* Starts a one-shot timer on loop that calls callback(context) once after delay_ms. The result
 * must be released with run_later_cancel, fired or not. A null loop or callback is a crash. */
RunLater* run_later(TizoEventLoop* loop, RunLaterCallback callback, void* context, uint32_t delay_ms);
/* Frees the timer without calling the callback, whether or not it has fired. */
void run_later_cancel(RunLater* run_later);

#ifdef __cplusplus
}
#endif
