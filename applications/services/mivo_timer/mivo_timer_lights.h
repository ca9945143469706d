/* The status lights follow the timer: red for work, green for rest, off when idle, paused or
 * between phases. A subscriber of the timer's event channel; it runs on the service thread and
 * only queues light commands. */
#pragma once

#include <status_lights.h>

#include "mivo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    StatusLightsPreset preset;
    Color color;
} MivoTimerStatusLightsPreset;

/* Indexed by MivoTimerState. */
extern const MivoTimerStatusLightsPreset mivo_timer_status_lights_presets[MivoTimerStateMax];

/* Subscribes the light reaction to the timer's channel for as long as the service lives. */
void mivo_timer_lights_attach(MivoTimer* timer, StatusLights* lights);

#ifdef __cplusplus
}
#endif
