/* The input area of the REST API (/api/input): remote presses of the device's keys and switch.
 * A POST toggles one key (press and release at once); a WebSocket keeps keys held, one JSON
 * object per message ({"ok":1} presses, {"ok":0} releases). The input service turns what is
 * injected into the same Press, Short, Long, Repeat and Release events as the hardware keys.
 *
 * One InputKeyState serves the whole server: every WebSocket client sees and changes the same
 * marks, so a client may release what another pressed, and closing any of them releases every
 * held key. The area's routing, replies and connection hooks are the web server's; everything
 * here runs on the web server's thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <input.h>
#include <mongoose.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_INPUT_KEY_COUNT 10
/* The longest key text a POST may carry. */
#define API_INPUT_QUERY_KEY_MAX 9
/* The longest WebSocket message taken (all ten keys at once fit many times over); a longer one
 * is treated as malformed. */
#define API_INPUT_MESSAGE_MAX 1024

typedef enum {
    ApiInputPress,
    ApiInputRelease,
    ApiInputToggle,
} ApiInputAction;

/* How a key reaches the device; the default calls the input service. */
typedef void (*ApiInputInject)(void* context, InputKey key, ApiInputAction action);

typedef struct {
    InputKey key[API_INPUT_KEY_COUNT]; /* the key each name injects, in name order */
    bool state[API_INPUT_KEY_COUNT]; /* pressed by a remote client and not yet released */
    ApiInputInject inject;
    void* inject_context;
} InputKeyState;

/* The key names in table order: "up", "down", "ok", "back", "start", "mivo", "custom", "off",
 * "apps", "settings" ("up" and "down" inject the crossed keys InputKeyDown and InputKeyUp). */
extern const char* const input_keys[API_INPUT_KEY_COUNT];

/* The shared state over the input service instance (built once, when the server starts). */
InputKeyState* api_input_alloc(Input* input);
void api_input_free(InputKeyState* state);
/* Replaces where keys go (tests and fuzzing). */
void api_input_set_inject(InputKeyState* state, ApiInputInject inject, void* context);

/* A POST's query: toggles the first key in table order whose name begins with the value of
 * "key" (1 to 9 characters). False (nothing injected) without a query, without "key", with an
 * empty or longer value, or when no name matches: the request is bad. */
bool api_input_post(InputKeyState* state, struct mg_str query);

/* One WebSocket data message. True when it was a JSON value (its members, in table order, press
 * or release keys); false when it was not or was longer than API_INPUT_MESSAGE_MAX: the
 * connection is to be closed. */
bool api_input_ws_message(InputKeyState* state, struct mg_str data);
/* A WebSocket client went away: every key still marked is released and the marks cleared. */
void api_input_ws_close(InputKeyState* state);

#ifdef __cplusplus
}
#endif
