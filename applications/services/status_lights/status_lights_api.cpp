/* The public calls: they queue a message and return. */
#include "status_lights_i.h"

namespace {

// Turns each call into a StatusLightsMessage and copies it into the queue that the service's loop
// empties. When no room appears in time, the message is dropped, counted and logged, and the
// caller is not told. The count is atomic because several threads may drop at once.
void queue(StatusLights* lights, const StatusLightsMessage& message) {
    if(tizo_message_queue_put(lights->message_queue, &message, STATUS_LIGHTS_QUEUE_WAIT_MS) == TizoStatusOk) return;
    uint32_t dropped = __atomic_add_fetch(&lights->dropped, 1u, __ATOMIC_RELAXED);
    TIZO_LOG_W("StatusLights", "Queue full: command dropped (%lu so far)", (unsigned long)dropped);
}

} // namespace

extern "C" {

void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
    tizo_check(instance);
    tizo_check(preset < StatusLightsPresetsCount);
    // Zeroed so that api_lock is null, which tells the service that no caller waits.
    StatusLightsMessage message = {};
    message.type = StatusLightsMessageTypeSetRunPreset;
    message.run_preset.preset = (uint8_t)preset;
    message.run_preset.color = color;
    queue(instance, message);
}

void status_lights_set_brightness(StatusLights* instance, StatusLightsBrightness brightness) {
    tizo_check(instance);
    StatusLightsMessage message = {};
    message.type = StatusLightsMessageTypeSetBrightness;
    message.brightness = brightness;
    queue(instance, message);
}

} // extern "C"
