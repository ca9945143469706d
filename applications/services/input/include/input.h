/* The input service: turns the co-processor's raw button, switch and encoder reports into timed
 * key events. "InputSrv" publishes the record "input" and the pubsub record "input_events" (of
 * InputEvent: Press, then Short or Long and Repeats, then Release, all of one press carrying its
 * number), and keeps the switch position in a state cell. */
#pragma once

#include <core/base.h>
#include <core/state.h>
#include <pipe.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    /* The five switch positions. */
    InputKeyMivo = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

typedef enum {
    InputSwitchPositionMivo = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5, /* not yet reported */
} InputSwitchPosition;

/* 8 bytes, copied by value. */
typedef struct {
    uint8_t key; /* InputKey */
    uint8_t type; /* InputType */
    uint8_t sequence_source; /* 0 for this service and the command line */
    uint32_t sequence_number; /* the press this event belongs to */
} InputEvent;

typedef struct Input Input;

/* Mark a press, a release, or both (a toggle) of the key as one event of the service's loop, as
 * if it happened on the device. Any thread or interrupt; a NULL instance crashes. */
void input_key_press(Input* instance, InputKey key);
void input_key_release(Input* instance, InputKey key);
void input_key_toggle(Input* instance, InputKey key);

/* The switch position cell (one InputSwitchPosition byte; InputSwitchPositionMAX until the
 * co-processor has reported it). */
TizoState* input_get_switch_pos(Input* instance);

/* "InputKeyUp" ... "InputKeySettings"; another value crashes. */
const char* input_get_key_name(InputKey key);
/* "InputTypePress" ... "InputTypeRepeat"; another value crashes. */
const char* input_get_type_name(InputType type);

/* Service entry of "InputSrv". */
int32_t input_srv(void* context);

/* Command "input": dump events, or send one. */
void input_cli_command(PipeSide* pipe, TizoString* args, void* context);

#ifdef __cplusplus
}
#endif
