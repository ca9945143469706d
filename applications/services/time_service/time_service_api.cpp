/* The public calls: they run on the callers' threads and wait for "TimeSrv". */
#include <tizo_hal_rtc.h>

#include "time_service_i.h"

namespace {

// The message points into the caller's stack (result, and often data); this holds because the call
// returns only after the lock is released. Called on "TimeSrv" itself it would wait for ever, as
// that thread serves the queue.
bool call(Time* time, TimeMessageType type, void* data) {
    bool result = false;
    TimeMessage message = {type, api_lock_alloc_locked(), &result, data};
    // When the queue is full the caller waits here for a place.
    tizo_check(tizo_message_queue_put(time->message_queue, &message, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(message.api_lock);
    return result;
}

} // namespace

extern "C" {

void time_get_settings(Time* instance, TimeSettingsV1* settings) {
    tizo_check(instance && settings);
    call(instance, TimeMessageTypeGetSettings, settings);
}

bool time_set_settings(Time* instance, const TimeSettingsV1* settings) {
    tizo_check(instance && settings);
    return call(instance, TimeMessageTypeSetSettings, const_cast<TimeSettingsV1*>(settings));
}

LocalTime time_get_local_time(Time* instance) {
    tizo_check(instance);
    LocalTime local = {};
    call(instance, TimeMessageTypeGetLocalTime, &local);
    return local;
}

uint64_t time_get_timestamp_ms(void) {
    // Reads the clock directly, so it also works before the service runs.
    return tizo_hal_rtc_get_timestamp_ms();
}

TizoState* time_get_settings_state(Time* instance) {
    tizo_check(instance);
    return instance->state;
}

} // extern "C"
