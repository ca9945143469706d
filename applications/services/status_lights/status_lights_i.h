/* Private parts of the status lights service. */
#pragma once

#include <intercom.h>
#include <tizo.h>

#include "status_lights.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_LIGHTS_QUEUE_DEPTH 8
#define STATUS_LIGHTS_COMMAND_SIZE 12
/* A command the link cannot take within this long is not sent: the link is down, and the lights
 * get their last state when it is back. */
#define STATUS_LIGHTS_SEND_TIMEOUT_MS 1000
/* How long a call waits for room in the queue (the service takes a command in at most the send
 * time-out, and at once while the link is down) before it drops the command. */
#define STATUS_LIGHTS_QUEUE_WAIT_MS (2 * STATUS_LIGHTS_SEND_TIMEOUT_MS)

typedef enum {
    StatusLightsMessageTypeSetBrightness = 0,
    StatusLightsMessageTypeGetBrightness = 1,
    StatusLightsMessageTypeSetRunPreset = 2,
    StatusLightsMessageTypeMax = 3,
} StatusLightsMessageType;

typedef enum {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
} StatusLightsCommandId;

typedef struct {
    TizoApiLock api_lock;
    StatusLightsMessageType type;
    union {
        StatusLightsBrightness brightness;
        StatusLightsBrightness* brightness_out;
        struct {
            uint8_t preset;
            Color color;
        } run_preset;
    };
} StatusLightsMessage;

struct StatusLights {
    TizoEventLoop* event_loop;
    TizoMessageQueue* message_queue;
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    StatusLightsBrightness brightness;
    /* What the lights were last told, told again when the co-processor comes back from a flash
     * of its firmware, which starts it with its lights as after a reset. */
    bool brightness_sent;
    bool preset_sent;
    uint8_t preset;
    Color color;
    /* Commands dropped by callers because the queue stayed full (atomic). */
    uint32_t dropped;
};

/* The 12-byte wire command of channel 3, little-endian. */
typedef uint8_t StatusLightsCommand[STATUS_LIGHTS_COMMAND_SIZE];

void status_lights_build_run_preset(StatusLightsCommand command, uint8_t preset, Color color);
void status_lights_build_set_brightness(StatusLightsCommand command, StatusLightsBrightness brightness);

#ifdef __cplusplus
}
#endif
