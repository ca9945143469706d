/* The public calls of the relay: they queue an event and wait for the service's answer. */
#include "cli_intercom_i.h"

namespace {

void call(CliIntercom* cli, CliIntercomInternalEvent* event) {
    event->api_lock = api_lock_alloc_locked();
    TizoApiLock lock = event->api_lock;
    /* The caller's lock travels in the event, so this event must not be dropped: wait for room. */
    tizo_check(tizo_message_queue_put(cli->msg_queue, event, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(lock);
}

} // namespace

extern "C" {

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* instance, PipeSide* pipe, bool close_pipe_on_detach) {
    tizo_check(instance && pipe);
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    CliIntercomInternalEvent event = {};
    event.type = CliIntercomInternalEventTypeApiSpawn;
    event.pipe = pipe;
    event.close_pipe_on_detach = close_pipe_on_detach;
    event.status = &status;
    call(instance, &event);
    return status;
}

void cli_intercom_join(CliIntercom* instance) {
    tizo_check(instance);
    CliIntercomInternalEvent event = {};
    event.type = CliIntercomInternalEventTypeApiJoin;
    call(instance, &event);
}

} // extern "C"
