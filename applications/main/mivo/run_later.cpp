/*
 * Wraps a one-shot event loop timer: run_later fills the record before starting the timer, and
 * run_later_fire unpacks it to make the call.
 */
#include "run_later.h"

namespace {

void run_later_fire(void* context) {
    RunLater* instance = (RunLater*)context;
    // Keep this the last use of instance, since the callback may lead to run_later_cancel, which
    // frees it.
    instance->callback(instance->callback_context);
}

} // namespace

RunLater* run_later(TizoEventLoop* loop, RunLaterCallback callback, void* context, uint32_t delay_ms) {
    tizo_check(loop && callback);
    RunLater* instance = (RunLater*)tizo_malloc(sizeof(RunLater));
    instance->callback = callback;
    instance->callback_context = context;
    instance->timer = tizo_event_loop_timer_alloc(loop, run_later_fire, TizoEventLoopTimerTypeOnce, instance);
    tizo_event_loop_timer_start(instance->timer, delay_ms);
    return instance;
}

void run_later_cancel(RunLater* instance) {
    tizo_check(instance);
    tizo_event_loop_timer_free(instance->timer);
    tizo_free(instance);
}
