/* Brightness control "BrightnessControl" (record RECORD_BRIGHTNESS_CONTROL): how bright the
 * front LED matrix, the back OLED (its contrast) and the status lights are. In automatic mode
 * the light sensor's level drives all three, in manual mode a user value 0..100; an override
 * pins one output without changing the mode. Mode and manual value persist in
 * "/data/config.json"; the state is offered as a state cell.
 *
 * The calls take the instance from the record (NULL is a crash), queue a message (waiting for
 * room) and return; only the _saved ones wait for the service, with a limit. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <core/state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BRIGHTNESS_CONTROL "brightness_control"

typedef struct BrightnessControl BrightnessControl;

typedef enum : uint8_t {
    BrightnessControlModuleFrontDisplay = 0,
    BrightnessControlModuleBackDisplay = 1,
    BrightnessControlModuleStatusLights = 2,
    BrightnessControlModuleCount = 3,
} BrightnessControlModule;

typedef enum : uint8_t {
    BrightnessControlBrightnessModeAuto = 0,
    BrightnessControlBrightnessModeManual = 1,
} BrightnessControlBrightnessMode;

/* The state cell's value. */
typedef struct {
    BrightnessControlBrightnessMode mode;
    /* 0..100 in steps of 10: what the mode gives, overrides not included. */
    uint8_t effective_brightness;
    /* The manual value 0..100, kept in automatic mode too. */
    uint8_t brightness_setting;
} BrightnessControlState;

/* Service entry (the service table's row): runs the service for ever. */
int32_t brightness_control_srv(void* context);

void brightness_control_set_auto_brightness(BrightnessControl* control);
/* Manual mode with brightness clamped to 0..100. */
void brightness_control_set_manual_brightness(BrightnessControl* control, int brightness);
/* The same changes, then waiting up to timeout_ms for the service to save them: true once they
 * are in the settings file; false when the save failed (the service keeps the change and saves
 * it again until storage takes it) or did not end in time. For callers that must report the
 * save, such as the REST API. */
bool brightness_control_set_auto_brightness_saved(BrightnessControl* control, uint32_t timeout_ms);
bool brightness_control_set_manual_brightness_saved(BrightnessControl* control, int brightness, uint32_t timeout_ms);
/* Pins one output at brightness (clamped to 0..100, used in steps of 10). */
void brightness_control_set_brightness_override(BrightnessControl* control, BrightnessControlModule module, int brightness);
void brightness_control_reset_brightness_override(BrightnessControl* control, BrightnessControlModule module);
/* Subscribe to it or read a BrightnessControlState; subscribers run on "BrightnessControl"
 * with the cell held. */
TizoState* brightness_control_get_state(BrightnessControl* control);

#ifdef __cplusplus
}
#endif
