/* "StatusLightsSrv": takes queued messages and sends the commands on channel 3, in order. */
#include <cstring>

#include "status_lights_i.h"

// Runs one event loop that keeps the lights' last state. on_message picks a handler by message
// type; the handler stores the new state first and then tries to send it, so a send that fails
// loses nothing. When the link restarts, on_link_restart only raises an event, and on_custom_event
// builds the commands again from the stored state.
#define TAG "StatusLights"

namespace {

typedef void (*StatusLightsMessageHandler)(StatusLights* lights, StatusLightsMessage* message);

bool link_up(StatusLights* lights) {
    uint8_t status = IntercomStatusUnknown;
    tizo_state_get(intercom_get_state(lights->intercom), &status);
    return status == IntercomStatusOk;
}

/* A link that is down takes nothing, and one that cannot take a command within the time-out is
 * going down: the state is kept, and sent again when the co-processor is back. */
void send(StatusLights* lights, const StatusLightsCommand command) {
    if(!link_up(lights)) {
        TIZO_LOG_D(TAG, "The link is down: command %u kept for its return", command[8]);
        return;
    }
    // May block the loop for up to the time-out; a count short of 12 bytes is treated as not sent.
    size_t sent = intercom_tx(lights->intercom_ch, command, STATUS_LIGHTS_COMMAND_SIZE, STATUS_LIGHTS_SEND_TIMEOUT_MS);
    if(sent != STATUS_LIGHTS_COMMAND_SIZE) TIZO_LOG_W(TAG, "Command %u not sent: kept for the link's return", command[8]);
}

constexpr uint32_t kEventLinkBack = 1u << 0;

void handle_set_brightness(StatusLights* lights, StatusLightsMessage* message) {
    lights->brightness = message->brightness;
    // Set even when the link is down: it means that a caller has chosen a brightness. Until then
    // the default is not sent on a restart.
    lights->brightness_sent = true;
    StatusLightsCommand command;
    status_lights_build_set_brightness(command, message->brightness);
    send(lights, command);
}

// Writes through the caller's pointer, which must stay valid until on_message releases api_lock.
void handle_get_brightness(StatusLights* lights, StatusLightsMessage* message) {
    *message->brightness_out = lights->brightness;
}

void handle_set_run_preset(StatusLights* lights, StatusLightsMessage* message) {
    lights->preset_sent = true;
    lights->preset = message->run_preset.preset;
    lights->color = message->run_preset.color;
    StatusLightsCommand command;
    status_lights_build_run_preset(command, message->run_preset.preset, message->run_preset.color);
    send(lights, command);
}

// Indexed by StatusLightsMessageType, so the order must follow the enum's values 0, 1 and 2.
const StatusLightsMessageHandler kHandlers[StatusLightsMessageTypeMax] = {
    handle_set_brightness,
    handle_get_brightness,
    handle_set_run_preset,
};

void on_message(void* object, void* context) {
    UNUSED(object);
    StatusLights* lights = static_cast<StatusLights*>(context);
    StatusLightsMessage message;
    if(tizo_message_queue_get(lights->message_queue, &message, 0) != TizoStatusOk) return;
    tizo_check(message.type < StatusLightsMessageTypeMax);
    kHandlers[message.type](lights, &message);
    // Comes after the handler, because a waiting caller may go on at once and must find its answer
    // written.
    if(message.api_lock) api_lock_unlock(message.api_lock);
}

// Sends nothing itself: the flag moves the work to the service's loop, where it takes its turn
// with the queued messages.
void on_link_restart(void* context) {
    tizo_event_loop_set_custom_event(static_cast<StatusLights*>(context)->event_loop, kEventLinkBack);
}

void on_custom_event(uint32_t events, void* context) {
    StatusLights* lights = static_cast<StatusLights*>(context);
    if(!(events & kEventLinkBack)) return;
    StatusLightsCommand command;
    if(lights->brightness_sent) {
        status_lights_build_set_brightness(command, lights->brightness);
        send(lights, command);
    }
    if(lights->preset_sent) {
        status_lights_build_run_preset(command, lights->preset, lights->color);
        send(lights, command);
    }
}

} // namespace

extern "C" {

void status_lights_build_run_preset(StatusLightsCommand command, uint8_t preset, Color color) {
    memset(command, 0, STATUS_LIGHTS_COMMAND_SIZE);
    command[0] = preset;
    // The colour travels blue first, then green, red and alpha in bytes 1 to 4. The command id is
    // in byte 8 and the bytes not set stay zero.
    command[1] = color.b;
    command[2] = color.g;
    command[3] = color.r;
    command[4] = color.a;
    command[8] = StatusLightsCommandIdRunPreset;
}

void status_lights_build_set_brightness(StatusLightsCommand command, StatusLightsBrightness brightness) {
    memset(command, 0, STATUS_LIGHTS_COMMAND_SIZE);
    // 50 percent becomes 0.5, stored as the bytes 00 00 00 3F. The plain copy gives the wire's
    // order only on a little-endian processor.
    float value = (float)brightness.val * 0.01f;
    memcpy(command, &value, sizeof(value));
    command[8] = StatusLightsCommandIdSetBrightness;
}

int32_t status_lights_srv(void* context) {
    UNUSED(context);
    StatusLights* lights = static_cast<StatusLights*>(tizo_malloc(sizeof(StatusLights)));
    lights->event_loop = tizo_event_loop_alloc();
    lights->message_queue = tizo_message_queue_alloc(STATUS_LIGHTS_QUEUE_DEPTH, sizeof(StatusLightsMessage));
    // What a query returns before anyone has set a brightness.
    lights->brightness.val = 50;
    lights->brightness_sent = false;
    lights->preset_sent = false;
    tizo_event_loop_subscribe_message_queue(lights->event_loop, lights->message_queue, TizoEventLoopEventIn, on_message, lights);
    tizo_event_loop_set_custom_event_callback(lights->event_loop, on_custom_event, lights);
    Intercom* intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    lights->intercom = intercom;
    /* The record first: callers only queue, and never wait for the link. */
    tizo_record_create("status_lights", lights);
    lights->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
    intercom_subscribe_restart(intercom, on_link_restart, lights);
    // Messages queued during the set-up are taken only from here on, so no handler runs before
    // intercom_ch is set.
    tizo_event_loop_run(lights->event_loop);
    tizo_crash("StatusLightsSrv loop ended");
}

} // extern "C"
