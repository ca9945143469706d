/* The co-processor's status lights on channel 3: it takes the firmware's 12-byte commands, keeps
 * the last preset, colour and brightness, and shows each in its log. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool preset_set; /* a RunPreset has arrived since the last reset */
    uint8_t preset;
    uint8_t blue, green, red, alpha;
    bool brightness_set;
    float brightness; /* 0.0 .. 1.0 as sent */
    uint32_t commands; /* commands received since the last reset */
} CoprocSimStatusLights;

void coproc_sim_status_lights_add(CoprocSim* sim);
/* The last state; false when the service was not added. */
bool coproc_sim_status_lights_get(CoprocSim* sim, CoprocSimStatusLights* out);

#ifdef __cplusplus
}
#endif
