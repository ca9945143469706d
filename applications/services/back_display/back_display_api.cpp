/*
 * The draw, contrast and sleep calls run on the caller's thread: they change the service's state
 * under a mutex, then set a custom event so that the loop thread talks to the panel. Frames pass
 * through draw_buffer under buffers_mutex; the contrast and the sleep count share property_mutex.
 */
#include <core/mutex_guard.h>

#include "back_display_i.h"

#define TAG "BackDisplaySrv"

extern "C" {

void back_display_pack(uint8_t* packed, const uint8_t* l8, size_t pixels) {
    for(size_t i = 0; i < pixels / 2; i++) {
        // For l8 = {0x12, 0xAB}: 0xAB & 0xF0 is 0xA0, 0x12 >> 4 is 0x01, so the byte is 0xA1.
        packed[i] = (uint8_t)((l8[2 * i + 1] & 0xF0) | (l8[2 * i] >> 4));
    }
}

void back_display_draw(BackDisplaySrv* srv, const uint8_t* data) {
    tizo_check(srv && data);
    {
        TizoMutexGuard guard(srv->buffers_mutex);
        back_display_pack(srv->draw_buffer, data, BACK_DISPLAY_L8_FRAME_SIZE);
    }
    // Set after the guard is gone, because on_events takes the same mutex to swap the buffers.
    tizo_event_loop_set_custom_event(srv->event_loop, BackDisplayEventDrawn);
}

void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast) {
    tizo_check(srv);
    {
        TizoMutexGuard guard(srv->property_mutex);
        srv->sensor_contrast = contrast.val;
    }
    tizo_event_loop_set_custom_event(srv->event_loop, BackDisplayEventContrast);
}

void back_display_sleep_mode(BackDisplaySrv* srv, bool sleep) {
    tizo_check(srv);
    bool unmatched = false;
    {
        TizoMutexGuard guard(srv->property_mutex);
        if(sleep) {
            srv->sleep_holders++;
        } else if(srv->sleep_holders > 0) {
            srv->sleep_holders--;
        } else {
            /* Counting below zero would keep the panel asleep for ever. */
            unmatched = true;
        }
    }
    if(unmatched) {
        TIZO_LOG_W(TAG, "Sleep release without a request");
        return;
    }
    tizo_event_loop_set_custom_event(srv->event_loop, BackDisplayEventSleep);
}

} // extern "C"
