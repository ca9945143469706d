/* The public calls of the input service. */
#include "input_i.h"

namespace {

// Indexed by InputKey, so the order must follow the enum. The "send" command compares its argument
// with these strings, so a changed name changes what users must type.
const char* const kKeyNames[InputKeyMAX] = {
    "InputKeyUp",
    "InputKeyDown",
    "InputKeyRight",
    "InputKeyLeft",
    "InputKeyOk",
    "InputKeyBack",
    "InputKeyStart",
    "InputKeyMivo",
    "InputKeyCustom",
    "InputKeyOff",
    "InputKeyApps",
    "InputKeySettings",
};

const char* const kTypeNames[InputTypeMAX] = {
    "InputTypePress",
    "InputTypeRelease",
    "InputTypeShort",
    "InputTypeLong",
    "InputTypeRepeat",
};

// The key check keeps a press from turning into another key's release: the press bit of key 12
// would be bit 12, the release bit of key 0.
void mark(Input* input, InputKey key, uint32_t bits) {
    tizo_check(input);
    tizo_check(key < InputKeyMAX);
    tizo_event_loop_set_custom_event(input->event_loop, bits);
}

} // namespace

extern "C" {

void input_key_press(Input* instance, InputKey key) {
    mark(instance, key, INPUT_PRESS_BIT(key));
}

void input_key_release(Input* instance, InputKey key) {
    mark(instance, key, INPUT_RELEASE_BIT(key));
}

void input_key_toggle(Input* instance, InputKey key) {
    // Both bits go in one call, and the loop handles press before release. For key 3 that is 0x8 |
    // 0x8000.
    mark(instance, key, INPUT_PRESS_BIT(key) | INPUT_RELEASE_BIT(key));
}

TizoState* input_get_switch_pos(Input* instance) {
    tizo_check(instance);
    return instance->switch_pos;
}

const char* input_get_key_name(InputKey key) {
    if((unsigned)key >= InputKeyMAX) tizo_crash("Invalid InputKey");
    return kKeyNames[key];
}

const char* input_get_type_name(InputType type) {
    if((unsigned)type >= InputTypeMAX) tizo_crash("Invalid InputType");
    return kTypeNames[type];
}

} // extern "C"
