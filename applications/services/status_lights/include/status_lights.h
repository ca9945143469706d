/* Status lights: the firmware's one sender of light commands to the co-processor, which drives
 * the RGB lights. "StatusLightsSrv" publishes the record "status_lights"; the calls only queue a
 * command and return (they wait only while 8 commands are already queued, at most 2 s, and then
 * drop the command). While the link to the co-processor is down the service takes commands at
 * once and keeps the last state, which it sends when the co-processor is back. */
#pragma once

#include <toolbox.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetsCount = 5,
} StatusLightsPreset;

typedef struct {
    uint8_t val; /* percent, 0..100 */
} StatusLightsBrightness;

typedef struct StatusLights StatusLights;

/* Runs a preset with a colour; how it animates is the co-processor's. A preset of
 * StatusLightsPresetsCount or above crashes. Any thread. */
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color);
/* Sets the brightness (percent, sent as 0.0..1.0). Any thread. */
void status_lights_set_brightness(StatusLights* instance, StatusLightsBrightness brightness);

/* Service entry of "StatusLightsSrv". */
int32_t status_lights_srv(void* context);

#ifdef __cplusplus
}
#endif
