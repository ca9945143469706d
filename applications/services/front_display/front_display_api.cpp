#include "front_display_i.h"

namespace {

void put(FrontDisplaySrv* srv, const FrontDisplayMessage* message) {
    tizo_check(tizo_message_queue_put(srv->message_queue, message, TizoWaitForever) == TizoStatusOk);
}

} // namespace

extern "C" {

void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer) {
    tizo_check(srv && frame_buffer);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeDraw;
    message.data.frame = frame_buffer;
    message.api_lock = api_lock_alloc_locked();
    put(srv, &message);
    api_lock_wait_unlock_and_free(message.api_lock);
}

void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness) {
    tizo_check(srv);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeBrightness;
    message.data.brightness = brightness.val;
    put(srv, &message);
}

void front_display_set_blanked(FrontDisplaySrv* srv, bool is_blanked) {
    tizo_check(srv);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeBlanking;
    message.data.blank = is_blanked;
    put(srv, &message);
}

} // extern "C"
