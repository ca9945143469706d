/* The back display service "BackDisplaySrv" (record BACK_DISPLAY_RECORD): the 160 x 80 grey OLED.
 * It packs the GUI's 8-bit grey frames to the controller's 4 bits per pixel and sends the newest
 * one on the panel's frame signal, so the picture changes between two panel refreshes; it also
 * applies the contrast and puts the panel to sleep while any user asks for it.
 *
 * A null instance or frame is a crash. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BACK_DISPLAY_RECORD "back_display"
#define BACK_DISPLAY_WIDTH 160
#define BACK_DISPLAY_HEIGHT 80
/* The GUI's frame: one byte of grey (L8) per pixel, rows from the top. */
#define BACK_DISPLAY_L8_FRAME_SIZE (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT)
/* The controller's frame: two pixels per byte, the left one in the low nibble. */
#define BACK_DISPLAY_PACKED_FRAME_SIZE (BACK_DISPLAY_L8_FRAME_SIZE / 2)

typedef struct BackDisplaySrv BackDisplaySrv;

/* The controller's contrast value. */
typedef struct {
    uint8_t val;
} BackDisplayContrast;

/* Service entry (the service table's row): allocates the service and runs it for ever. */
int32_t back_display_srv(void* context);

uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);

/* Packs a frame of BACK_DISPLAY_L8_FRAME_SIZE bytes and hands it to the service; returns at
 * once (the caller may reuse its buffer). The panel gets it at its next frame signal; a newer
 * frame drawn before then replaces it. Called by the GUI's back flush. */
void back_display_draw(BackDisplaySrv* srv, const uint8_t* data);
/* Stores the contrast and has the service send it; returns at once. */
void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast);
/* Counts a sleep request (true) or its release (false); the panel sleeps while any request is
 * outstanding. Each true is paired with a later false; a release without a request is ignored
 * with a warning. Returns at once. */
void back_display_sleep_mode(BackDisplaySrv* srv, bool sleep);

#ifdef __cplusplus
}
#endif
