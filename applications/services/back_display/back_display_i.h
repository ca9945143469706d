/* The back display service's instance and its loop events. */
#pragma once

#include <tizo.h>

#include "back_display.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BACK_DISPLAY_INITIAL_CONTRAST 25

/* Custom events of the service's loop; one dispatch may carry several, handled in this order. */
typedef enum : uint32_t {
    BackDisplayEventDrawn = 0x01, /* a new frame waits in draw_buffer: swap */
    BackDisplayEventFrameSignal = 0x02, /* the panel's FR line rose */
    BackDisplayEventContrast = 0x04,
    BackDisplayEventSleep = 0x10,
} BackDisplayEvent;

struct BackDisplaySrv {
    TizoEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_PACKED_FRAME_SIZE];
    TizoMutex* buffers_mutex;
    uint8_t* send_buffer; /* touched by the service thread only, between swaps */
    uint8_t* draw_buffer; /* packed into by the drawing thread, under buffers_mutex */
    bool dirty; /* send_buffer holds a frame not sent yet */
    TizoMutex* property_mutex;
    uint8_t sensor_contrast;
    size_t sleep_holders;
};

/* Allocates the service on the calling thread, which becomes its thread (raised to priority
 * High): loop, buffers, the OLED (powered, set up, cleared), contrast, frame-signal interrupt,
 * then the record. */
BackDisplaySrv* back_display_alloc(void);

/* Packs L8 pixels to the controller's format: byte i = (l8[2i + 1] & 0xF0) | (l8[2i] >> 4).
 * pixels is even. Any thread. */
void back_display_pack(uint8_t* packed, const uint8_t* l8, size_t pixels);

#ifdef __cplusplus
}
#endif
