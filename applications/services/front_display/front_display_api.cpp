#include <string.h>

#include <core/mutex_guard.h>

#include "front_display_i.h"

namespace {

void put(FrontDisplaySrv* srv, const FrontDisplayMessage* message) {
    tizo_check(tizo_message_queue_put(srv->message_queue, message, TizoWaitForever) == TizoStatusOk);
}

} // namespace

extern "C" {

/* The GUI calls this under its lock: it copies and leaves, whatever the service is doing. */
void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer) {
    tizo_check(srv && frame_buffer);
    bool post;
    {
        TizoMutexGuard guard(srv->pending_mutex);
        memcpy(srv->pending_frame, frame_buffer, FRONT_DISPLAY_FRAME_SIZE);
        srv->pending_new = true;
        post = !srv->draw_queued;
        srv->draw_queued = true;
    }
    if(!post) return;
    /* In order with the other messages (a blanking sent before it applies first) when there is
     * room; a full queue must not hold the caller either. */
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeDraw;
    message.data.frame = srv->pending_frame;
    if(tizo_message_queue_put(srv->message_queue, &message, 0) != TizoStatusOk) {
        tizo_event_loop_set_custom_event(srv->event_loop, FrontDisplayEventDraw);
    }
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
