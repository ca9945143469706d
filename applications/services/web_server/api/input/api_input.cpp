/* Remote key presses: the POST toggle, the WebSocket's shared key marks and their release. */
#include "api_input.h"

#include <cstdio>
#include <cstring>

#include <tizo.h>

#define TAG "HttpInput"

namespace {

// Paired with input_keys by index, so a row moved here must move there too: index 8 is
// InputKeyApps here and "apps" there.
const InputKey kInjected[API_INPUT_KEY_COUNT] = {
    InputKeyDown,
    InputKeyUp,
    InputKeyOk,
    InputKeyBack,
    InputKeyStart,
    InputKeyMivo,
    InputKeyCustom,
    InputKeyOff,
    InputKeyApps,
    InputKeySettings,
};

// The default inject target. The context must be the Input given to api_input_alloc, because it is
// cast back unchecked.
void inject_to_service(void* context, InputKey key, ApiInputAction action) {
    Input* input = static_cast<Input*>(context);
    switch(action) {
    case ApiInputPress: input_key_press(input, key); break;
    case ApiInputRelease: input_key_release(input, key); break;
    case ApiInputToggle: input_key_toggle(input, key); break;
    }
}

void inject(InputKeyState* state, size_t index, ApiInputAction action) {
    state->inject(state->inject_context, state->key[index], action);
}

} // namespace

extern "C" {

// The order also settles short POST texts: "o" takes "ok" at index 2 and never reaches "off" at
// index 7.
const char* const input_keys[API_INPUT_KEY_COUNT] = {
    "up", "down", "ok", "back", "start", "mivo", "custom", "off", "apps", "settings"};

InputKeyState* api_input_alloc(Input* input) {
    tizo_check(input);
    InputKeyState* state = static_cast<InputKeyState*>(tizo_malloc(sizeof(InputKeyState)));
    memcpy(state->key, kInjected, sizeof(state->key));
    // Sets a non-null inject before the state is handed out, which is why inject() calls it
    // without a check.
    api_input_set_inject(state, inject_to_service, input);
    return state;
}

void api_input_free(InputKeyState* state) {
    tizo_free(state);
}

void api_input_set_inject(InputKeyState* state, ApiInputInject inject, void* context) {
    tizo_check(state && inject);
    state->inject = inject;
    state->inject_context = context;
}

bool api_input_post(InputKeyState* state, struct mg_str query) {
    char text[API_INPUT_QUERY_KEY_MAX + 1];
    // A value that does not fit, ten characters or more, comes back negative just as a missing key
    // does, so the one test below refuses both.
    int length = mg_http_get_var(&query, "key", text, sizeof(text));
    /* An empty text would be the beginning of every name. */
    if(length <= 0) return false;
    for(size_t i = 0; i < API_INPUT_KEY_COUNT; i++) {
        // Compares only as many characters as were sent: "of" fails on "ok" and matches "off",
        // while "okk" fails because "ok" ends first.
        if(strncmp(input_keys[i], text, (size_t)length) == 0) {
            // A toggle leaves the marks alone, so a key held over a WebSocket stays marked and is
            // still released on close.
            inject(state, i, ApiInputToggle);
            return true;
        }
    }
    return false;
}

bool api_input_ws_message(InputKeyState* state, struct mg_str data) {
    int length = 0;
    // The length is tested before any parsing, and the whole message before the loop, so a refused
    // message changes no mark. A blank one has no value and gives length 0.
    if(data.len > API_INPUT_MESSAGE_MAX || mg_json_get(data, "$", &length) < 0 || length == 0) return false;
    for(size_t i = 0; i < API_INPUT_KEY_COUNT; i++) {
        char path[16];
        // The longest path, "$.settings", needs 11 bytes with its terminator; a longer key name
        // must still fit in 16.
        snprintf(path, sizeof(path), "$.%s", input_keys[i]);
        double value;
        if(!mg_json_get_num(data, path, &value)) continue;
        // The mark filters repeats, and the comparison is exact: a second 1 for a held key does
        // nothing, and 2 or 0.5 fits neither branch.
        if(value == 1 && !state->state[i]) {
            state->state[i] = true;
            inject(state, i, ApiInputPress);
        } else if(value == 0 && state->state[i]) {
            state->state[i] = false;
            inject(state, i, ApiInputRelease);
        }
    }
    return true;
}

void api_input_ws_close(InputKeyState* state) {
    for(size_t i = 0; i < API_INPUT_KEY_COUNT; i++) {
        if(!state->state[i]) continue;
        state->state[i] = false;
        inject(state, i, ApiInputRelease);
    }
    TIZO_LOG_I(TAG, "WS close");
}

} // extern "C"
