/*
 * Wraps the brightness service's record for the settings screens and the menu row. Both getters
 * and the formatter go through state_of, which checks the model and copies the service's state
 * cell, so nothing is cached here and each call sees the current values. The setters pass the
 * change to the service with SAVER_WAIT_MS as the wait and return its answer.
 */
#include "brightness_model.h"

#include <core/check.h>
#include <core/memmgr.h>
#include <core/record.h>
#include <saver.h>

struct BrightnessModel {
    BrightnessControl* ctrl;
};

namespace {

BrightnessControlState state_of(BrightnessModel* model) {
    tizo_check(model);
    BrightnessControlState state;
    tizo_state_get(brightness_control_get_state(model->ctrl), &state);
    return state;
}

} // namespace

extern "C" {

BrightnessModel* brightness_model_alloc(void) {
    BrightnessModel* model = static_cast<BrightnessModel*>(tizo_malloc(sizeof(BrightnessModel)));
    model->ctrl = static_cast<BrightnessControl*>(tizo_record_open(RECORD_BRIGHTNESS_CONTROL));
    return model;
}

void brightness_model_free(BrightnessModel* model) {
    tizo_check(model);
    tizo_record_close(RECORD_BRIGHTNESS_CONTROL);
    tizo_free(model);
}

BrightnessMode brightness_model_get_mode(BrightnessModel* model) {
    // The two enums number their modes differently, so a plain cast would swap Manual and Auto.
    return state_of(model).mode == BrightnessControlBrightnessModeAuto ? BrightnessModeAuto : BrightnessModeManual;
}

uint8_t brightness_model_get(BrightnessModel* model) {
    return state_of(model).brightness_setting;
}

bool brightness_model_set_auto_mode(BrightnessModel* model) {
    tizo_check(model);
    return brightness_control_set_auto_brightness_saved(model->ctrl, SAVER_WAIT_MS);
}

bool brightness_model_set(BrightnessModel* model, uint8_t brightness) {
    tizo_check(model);
    return brightness_control_set_manual_brightness_saved(model->ctrl, brightness, SAVER_WAIT_MS);
}

void brightness_model_format(BrightnessModel* model, TizoString* out) {
    tizo_check(out);
    // One copy serves both the test and the printed level, so mode and level come from the same
    // reading.
    BrightnessControlState state = state_of(model);
    if(state.mode == BrightnessControlBrightnessModeAuto) {
        tizo_string_set_str(out, "Auto");
    } else {
        tizo_string_printf(out, "%hhu%%", state.brightness_setting);
    }
}

} // extern "C"
