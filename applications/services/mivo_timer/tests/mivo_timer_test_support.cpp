/*
 * Runs the timer service on a caller's clock and swaps the engine's start_app hook, reaching into
 * the service's internal struct for both.
 */
#include "mivo_timer_test_support.h"

#include "mivo_timer_i.h"

namespace mivo_timer_test {

void run_service(int64_t (*now_ms)(void* context), void* context) {
    const MivoTimerClock clock = {now_ms, context};
    MivoTimer* timer = mivo_timer_alloc(&clock, nullptr);
    tizo_event_loop_run(timer->event_loop);
}

void set_start_app(MivoTimer* timer, void (*start_app)(void* context, const MivoAppConfig* app_config)) {
    timer->engine.hooks.start_app = start_app;
}

} // namespace mivo_timer_test
