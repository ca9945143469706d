/*
 * Shows timer events on the status lights. One handler, subscribed to the timer's event channel,
 * turns a phase change into a lookup in the preset table by the new state; a phase end and a pause
 * use the Idle row, and a resume takes the phase from the engine.
 */
#include "mivo_timer_lights.h"

#include "mivo_timer_i.h"

namespace {

struct LightsReaction {
    MivoTimer* timer;
    StatusLights* lights;
};

void run(StatusLights* lights, MivoTimerState state) {
    const MivoTimerStatusLightsPreset* preset = &mivo_timer_status_lights_presets[state];
    status_lights_run_preset(lights, preset->preset, preset->color);
}

void on_timer_event(const void* message, void* context) {
    LightsReaction* reaction = static_cast<LightsReaction*>(context);
    const MivoTimerEvent* event = static_cast<const MivoTimerEvent*>(message);
    switch(event->type) {
    case MivoTimerEventTypeStateChanged:
        run(reaction->lights, event->state_changed.state);
        break;
    case MivoTimerEventTypeIntervalEnded:
        /* Also while the next phase waits to be started. */
        run(reaction->lights, MivoTimerStateIdle);
        break;
    case MivoTimerEventTypePaused:
        // The engine can be read here without a lock, as events are published on the service
        // thread that also changes it.
        run(reaction->lights, event->paused.is_paused ? MivoTimerStateIdle : reaction->timer->engine.state);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

// Rows follow the order of MivoTimerState, as run uses the state as the index.
const MivoTimerStatusLightsPreset mivo_timer_status_lights_presets[MivoTimerStateMax] = {
    {StatusLightsPresetOff, Color{0, 0, 0, 0}},
    {StatusLightsPresetStaticColor, Color{0, 0, 150, 255}},
    {StatusLightsPresetStaticColor, Color{5, 150, 10, 255}},
};

void mivo_timer_lights_attach(MivoTimer* timer, StatusLights* lights) {
    tizo_check(timer && lights);
    LightsReaction* reaction = static_cast<LightsReaction*>(tizo_malloc(sizeof(LightsReaction)));
    reaction->timer = timer;
    reaction->lights = lights;
    tizo_pubsub_subscribe(timer->event_pubsub, on_timer_event, reaction);
}

} // extern "C"
