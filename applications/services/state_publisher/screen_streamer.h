/* The screen streamer: a thread ("ScreenStreamer") that captures one display's frames when an
 * output is due, skips frames whose content did not change, and hands the rest to its frame
 * callback with the transport classes that get them. */
#pragma once

#include <core/base.h>

#include "state_publisher.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    ScreenStreamerPixelFormatR8G8B8 = 0,
    ScreenStreamerPixelFormatL8 = 1,
    ScreenStreamerPixelFormatL4 = 2,
} ScreenStreamerPixelFormat;

typedef enum : uint8_t {
    ScreenStreamerCompressionPlain = 0,
    ScreenStreamerCompressionRLE = 1,
} ScreenStreamerCompression;

typedef enum : uint8_t {
    ScreenStreamerDisplayFront = 0,
    ScreenStreamerDisplayBack = 1,
} ScreenStreamerDisplay;

typedef struct {
    uint32_t width;
    uint32_t height;
    ScreenStreamerPixelFormat pixel_format;
    ScreenStreamerCompression compression;
    ScreenStreamerDisplay display;
    const uint8_t* data;
    size_t data_size;
} ScreenStreamerFrame;

/* Copies the display's raw frame buffer (front: RGB888, 3456 bytes; back: L8, 12800 bytes) into
 * buffer, under whatever lock guards it. */
typedef void (*ScreenStreamerCapture)(ScreenStreamerDisplay display, uint8_t* buffer, void* context);
/* Runs on "ScreenStreamer" with no lock held; flags are the StreamFlags that get the frame. */
typedef void (*ScreenStreamerFrameCallback)(const ScreenStreamerFrame* frame, uint8_t flags, void* context);

typedef struct ScreenStreamer ScreenStreamer;

ScreenStreamer* screen_streamer_alloc(ScreenStreamerDisplay display, ScreenStreamerCapture capture,
    void* capture_context, ScreenStreamerFrameCallback callback, void* context);
void screen_streamer_start(ScreenStreamer* streamer);
/* Stops and joins the thread, then frees everything. */
void screen_streamer_free(ScreenStreamer* streamer);
/* An output per transport class: interval_ms 0 disables it. Enabling (or changing) an output
 * makes a frame due at once for it. Any thread. */
void screen_streamer_set_output(ScreenStreamer* streamer, StatePublisherTransportClass transport_class, uint32_t interval_ms);

#ifdef __cplusplus
}
#endif
