/* The brightness setting as the settings show it: the mode (Manual 0, Auto 1: the other way
 * round from the service's own) and the manual level 0..100, read from the service's state cell
 * without waiting; changes go to the service, which applies and stores them. */
#pragma once

#include <brightness_control.h>
#include <core/tizo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    BrightnessModeManual = 0,
    BrightnessModeAuto = 1,
    BrightnessModesCount = 2,
} BrightnessMode;

typedef struct BrightnessModel BrightnessModel;

/* Opens the record "brightness_control" for its lifetime. */
BrightnessModel* brightness_model_alloc(void);
void brightness_model_free(BrightnessModel* model);
BrightnessMode brightness_model_get_mode(BrightnessModel* model);
/* The manual level, kept in automatic mode too. */
uint8_t brightness_model_get(BrightnessModel* model);
/* Both in force at once; false when the change could not be saved (the service keeps trying). */
bool brightness_model_set_auto_mode(BrightnessModel* model);
/* Manual mode at that level. */
bool brightness_model_set(BrightnessModel* model, uint8_t brightness);
/* "Auto", or the manual level as "40%". */
void brightness_model_format(BrightnessModel* model, TizoString* out);

#ifdef __cplusplus
}
#endif
