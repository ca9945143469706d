/* The timer service for the tests (and benches) of the applications above it: run on a clock of
 * theirs, with the application's start taken in hand. */
#pragma once

#include <cstdint>

#include <mivo_timer.h>

namespace mivo_timer_test {

/* A thread body: creates the service's record on the clock now_ms(context) (UTC milliseconds,
 * called on this thread) with no settings store, then runs the service's loop on this thread. */
void run_service(int64_t (*now_ms)(void* context), void* context);

/* Puts start_app in place of the engine's hook that starts the application (null for none). The
 * service calls it on its thread; set it while the service waits for nothing from the hook. */
void set_start_app(MivoTimer* timer, void (*start_app)(void* context, const MivoAppConfig* app_config));

} // namespace mivo_timer_test
