/* The public calls: each queues a message for "BrightnessControl" and returns. */
#include <algorithm>

#include "brightness_control_i.h"

namespace {

// A null control crashes here. The wait for room has no limit, so once the queue is full the
// caller blocks until the service takes a message off it.
void put(BrightnessControl* control, const BrightnessControlMessage& message) {
    tizo_check(control);
    tizo_check(tizo_message_queue_put(control->message_queue, &message, TizoWaitForever) == TizoStatusOk);
}

/* Queues message and waits for the save it leads to. */
bool put_and_wait_saved(BrightnessControl* control, const BrightnessControlMessage& message, uint32_t timeout_ms) {
    tizo_check(control);
    // The wait is opened before the message is queued, because the service may handle the message
    // and save before this thread runs again.
    saver_wait_begin(control->saver);
    if(tizo_message_queue_put(control->message_queue, &message, timeout_ms) != TizoStatusOk) return false;
    return saver_wait(control->saver, timeout_ms);
}

// The clamp has to come before the cast: 300 cut straight to a byte would be 44, and -20 would be
// 236.
uint8_t user_scale(int brightness) {
    return (uint8_t)std::clamp(brightness, 0, 100);
}

} // namespace

extern "C" {

void brightness_control_set_auto_brightness(BrightnessControl* control) {
    BrightnessControlMessage message = {};
    message.type = MessageTypeSetAutoBrightness;
    put(control, message);
}

void brightness_control_set_manual_brightness(BrightnessControl* control, int brightness) {
    BrightnessControlMessage message = {};
    message.type = MessageTypeSetManualBrightness;
    message.user_brightness.val = user_scale(brightness);
    put(control, message);
}

bool brightness_control_set_auto_brightness_saved(BrightnessControl* control, uint32_t timeout_ms) {
    BrightnessControlMessage message = {};
    message.type = MessageTypeSetAutoBrightness;
    return put_and_wait_saved(control, message, timeout_ms);
}

bool brightness_control_set_manual_brightness_saved(BrightnessControl* control, int brightness, uint32_t timeout_ms) {
    BrightnessControlMessage message = {};
    message.type = MessageTypeSetManualBrightness;
    message.user_brightness.val = user_scale(brightness);
    return put_and_wait_saved(control, message, timeout_ms);
}

void brightness_control_set_brightness_override(BrightnessControl* control, BrightnessControlModule module, int brightness) {
    tizo_check(module < BrightnessControlModuleCount);
    BrightnessControlMessage message = {};
    message.type = MessageTypeSetOverride;
    message.override.enabled = true;
    message.override.module = module;
    // The override travels on the 0..10 scale: 47 becomes 4 and anything from 100 up becomes 10,
    // so it fits the 11-entry output tables.
    message.override.value.val = (uint8_t)(user_scale(brightness) / 10);
    put(control, message);
}

void brightness_control_reset_brightness_override(BrightnessControl* control, BrightnessControlModule module) {
    tizo_check(module < BrightnessControlModuleCount);
    BrightnessControlMessage message = {};
    message.type = MessageTypeSetOverride;
    // The value stays 0 from the initialiser. The handler stores it too, but does not use it while
    // the flag is false.
    message.override.enabled = false;
    message.override.module = module;
    put(control, message);
}

// Reads the pointer without going through the queue. The service fills it before it creates the
// record and does not replace it afterwards.
TizoState* brightness_control_get_state(BrightnessControl* control) {
    tizo_check(control);
    return control->state;
}

} // extern "C"
