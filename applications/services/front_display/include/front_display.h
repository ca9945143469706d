/* The front display service "FrontDisplaySrv" (record FRONT_DISPLAY_RECORD): the 72 x 16 RGB LED
 * matrix. It keeps the newest frame from the GUI and hands it to the LED driver one transfer at
 * a time, applies the brightness, fades the matrix out and in when it is blanked and unblanked,
 * and follows the matrix supply (stops the driver when it drops, restarts and redraws when it
 * comes back).
 *
 * The calls run on the caller's thread and queue a message for the service thread; a failed
 * queue put is a crash. A null instance or frame is a crash. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_RECORD "front_display"
#define FRONT_DISPLAY_WIDTH 72
#define FRONT_DISPLAY_HEIGHT 16
/* RGB888 in the graphics library's byte order (blue, green, red), rows of 72 from the top. */
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)

typedef struct FrontDisplaySrv FrontDisplaySrv;

/* Brightness in percent, 0..100; values above 100 act as 100. */
typedef struct {
    uint8_t val;
} FrontDisplayBrightness;

/* Service entry (the service table's row): allocates the service and runs it for ever. */
int32_t front_display_srv(void* context);

/* Hands a frame of FRONT_DISPLAY_FRAME_SIZE bytes to the service: it is copied at once and the
 * caller may reuse its buffer; it never waits for the service (which may be starting the
 * matrix). The service takes the newest frame (dropping it while the matrix is blanked), so
 * frames drawn faster than it takes them replace one another. Called by the GUI's front
 * flush. */
void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer);
/* Queues a new brightness; returns without waiting for it to apply. */
void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness);
/* Queues a blanking change: the matrix fades out (or in) over about 208 ms at brightness 100.
 * While blanked, frames from the GUI are dropped. Returns without waiting. */
void front_display_set_blanked(FrontDisplaySrv* srv, bool is_blanked);
/* The brightness in effect: the fade level while blanked, otherwise the set brightness. Read it
 * on the service thread; elsewhere it is a snapshot. */
uint8_t front_display_get_brightness(const FrontDisplaySrv* srv);

#ifdef __cplusplus
}
#endif
