/* "ScreenStreamer": capture when an output is due, compare with what each output last got,
 * dispatch. Pacing follows the kernel tick. */
#include "screen_streamer.h"

#include <cstring>

#include <core/mutex_guard.h>
#include <tizo.h>
#include <toolbox.h>

#include "state_publisher_i.h"

namespace {

// Sends one display's frames to several transport classes, each at an interval of its own, from a
// single capture loop. The thread sleeps on its command queue until the earliest output is due,
// then captures and encodes one frame and checks it against every enabled output. The outputs that
// should get it are gathered into one set of flags for one callback. Callers change outputs under
// the mutex and wake the thread through the queue, so a new interval takes effect without waiting
// out the old one.
constexpr uint8_t MSG_STOP = 0;
constexpr uint8_t MSG_OUTPUTS_CHANGED = 1;
constexpr uint32_t kHashSeed = 0x12345678;

struct Output {
    bool is_valid;
    uint32_t frame_interval_ms;
    bool has_timestamp; /* false: a frame is due at once */
    // When this output last got a frame, or was last found unchanged at its due time.
    int64_t last_frame_timestamp_ms;
    // Means something only while has_timestamp is true; 0 is also a possible checksum.
    uint32_t last_hash;
    bool last_frame_skipped;
};

} // namespace

struct ScreenStreamer {
    TizoThread* thread;
    TizoMessageQueue* commands;
    ScreenStreamerDisplay display;
    // Indexed by transport class and guarded by outputs_mutex.
    Output outputs[StatePublisherTransportClassMax];
    TizoMutex* outputs_mutex;
    ScreenStreamerPixelFormat pixel_format;
    uint32_t width;
    uint32_t height;
    size_t raw_size;
    size_t frame_size;
    uint8_t* raw;
    uint8_t* conversion;
    uint8_t* compression;
    ScreenStreamerCapture capture;
    void* capture_context;
    ScreenStreamerFrameCallback callback;
    void* context;
    // True once the thread was started; decides whether a change is posted and whether the free
    // must stop and join.
    bool running;
};

namespace {

/* Captures and encodes into frame; the data lives in the streamer's buffers. */
void get_frame(ScreenStreamer* s, ScreenStreamerFrame* frame) {
    // The buffers are reused by the next capture, so the callback must copy what it wants to keep
    // after it returns.
    s->capture(s->display, s->raw, s->capture_context);
    const uint8_t* plain = s->raw;
    size_t block = 3;
    if(s->display == ScreenStreamerDisplayBack) {
        color_buf_l8_to_l4(s->conversion, s->raw, s->raw_size);
        plain = s->conversion;
        // The RLE block follows the pixel layout: three bytes are one RGB888 pixel, two bytes are
        // four L4 pixels.
        block = 2;
    }
    size_t encoded = 0;
    frame->width = s->width;
    frame->height = s->height;
    frame->pixel_format = s->pixel_format;
    frame->display = s->display;
    // When rle_compress reports failure the uncompressed bytes go out instead, so a frame is
    // delivered either way.
    if(rle_compress(plain, s->frame_size, s->compression, s->frame_size, block, &encoded)) {
        frame->compression = ScreenStreamerCompressionRLE;
        frame->data = s->compression;
        frame->data_size = encoded;
    } else {
        frame->compression = ScreenStreamerCompressionPlain;
        frame->data = plain;
        frame->data_size = s->frame_size;
    }
}

// Marks the outputs that get this frame and returns the milliseconds until the next one is due, or
// STATE_PUBLISHER_NO_WAIT with no output enabled. A null frame sends nothing and only works out
// the wait.
uint32_t dispatch_frame(ScreenStreamer* s, const ScreenStreamerFrame* frame) {
    uint32_t hash = frame ? crc32_calc_buffer(kHashSeed, frame->data, frame->data_size) : 0;
    int64_t now = state_publisher_tick_ms();
    uint8_t flags = 0;
    uint32_t wait = STATE_PUBLISHER_NO_WAIT;
    {
        TizoMutexGuard guard(s->outputs_mutex);
        for(uint8_t c = 0; c < StatePublisherTransportClassMax; c++) {
            Output& o = s->outputs[c];
            if(!o.is_valid) continue;
            if(frame) {
                bool too_early = o.has_timestamp && now - o.last_frame_timestamp_ms < (int64_t)o.frame_interval_ms;
                // The has_timestamp test lets a fresh output get its first frame whatever its
                // checksum.
                if(hash == o.last_hash && o.has_timestamp) {
                    if(!too_early) {
                        o.last_frame_skipped = true;
                        o.last_frame_timestamp_ms = now;
                    }
                } else if(!too_early || o.last_frame_skipped) {
                    o.last_frame_skipped = false;
                    o.last_hash = hash;
                    o.has_timestamp = true;
                    o.last_frame_timestamp_ms = now;
                    // Class c maps to its StreamFlag bit: MQTT is 2, so 1 << 2 gives 4.
                    flags |= (uint8_t)(1U << c);
                }
            }
            // Sent at 1000 with an interval of 100, seen at 1030: 70 ms remain. An overdue output
            // gives 0.
            int64_t due = o.has_timestamp ? o.last_frame_timestamp_ms + o.frame_interval_ms - now : 0;
            uint32_t until = due <= 0 ? 0 : (uint32_t)due;
            if(until < wait) wait = until;
        }
    }
    // Called after the mutex is released, so a slow callback does not hold up
    // screen_streamer_set_output.
    if(frame && flags) s->callback(frame, flags, s->context);
    return wait;
}

int32_t streamer_thread(void* context) {
    ScreenStreamer* s = static_cast<ScreenStreamer*>(context);
    bool due = false;
    while(true) {
        ScreenStreamerFrame frame;
        bool captured = false;
        if(due) {
            get_frame(s, &frame);
            captured = true;
        }
        uint32_t wait = dispatch_frame(s, captured ? &frame : nullptr);
        uint8_t command;
        TizoStatus status = tizo_message_queue_get(s->commands, &command, wait == STATE_PUBLISHER_NO_WAIT ? TizoWaitForever : tizo_ms_to_ticks(wait));
        if(status != TizoStatusOk) {
            // No command came within the wait, so an output is due and the next pass captures.
            due = true;
        } else if(command == MSG_OUTPUTS_CHANGED) {
            // The next pass only recomputes the wait. A newly enabled output makes it 0, the queue
            // read then times out at once and the capture follows.
            due = false;
        } else if(command == MSG_STOP) {
            return 0;
        } else {
            tizo_crash("ScreenStreamer: unknown command");
        }
    }
}

} // namespace

extern "C" {

ScreenStreamer* screen_streamer_alloc(ScreenStreamerDisplay display, ScreenStreamerCapture capture,
    void* capture_context, ScreenStreamerFrameCallback callback, void* context) {
    // Zeroed memory leaves every output disabled and running false until the caller sets them.
    ScreenStreamer* s = static_cast<ScreenStreamer*>(tizo_calloc(1, sizeof(ScreenStreamer)));
    s->display = display;
    if(display == ScreenStreamerDisplayFront) {
        s->pixel_format = ScreenStreamerPixelFormatR8G8B8;
        s->width = 72;
        s->height = 16;
        s->raw_size = 72 * 16 * 3;
        s->frame_size = s->raw_size;
    } else if(display == ScreenStreamerDisplayBack) {
        s->pixel_format = ScreenStreamerPixelFormatL4;
        s->width = 160;
        s->height = 80;
        s->raw_size = 160 * 80;
        // L4 packs two pixels into a byte: 12800 raw bytes become 6400.
        s->frame_size = s->raw_size / 2;
    } else {
        tizo_crash("ScreenStreamer: unknown display");
    }
    s->raw = static_cast<uint8_t*>(tizo_malloc(s->raw_size));
    s->conversion = static_cast<uint8_t*>(tizo_malloc(s->frame_size));
    s->compression = static_cast<uint8_t*>(tizo_malloc(s->frame_size));
    s->capture = capture;
    s->capture_context = capture_context;
    s->callback = callback;
    s->context = context;
    s->commands = tizo_message_queue_alloc(2, sizeof(uint8_t));
    s->outputs_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    /* The specified stack is 1024 bytes; the host's C library needs more. */
    s->thread = tizo_thread_alloc_ex("ScreenStreamer", 4096, streamer_thread, s);
    return s;
}

void screen_streamer_start(ScreenStreamer* streamer) {
    // Outputs set before this are only stored; the thread finds them on its first pass.
    streamer->running = true;
    tizo_thread_start(streamer->thread);
}

void screen_streamer_free(ScreenStreamer* streamer) {
    if(streamer->running) {
        uint8_t command = MSG_STOP;
        // Waits for room, since a lost stop would leave the join below waiting forever.
        tizo_check(tizo_message_queue_put(streamer->commands, &command, TizoWaitForever) == TizoStatusOk);
        tizo_thread_join(streamer->thread);
    }
    tizo_thread_free(streamer->thread);
    tizo_message_queue_free(streamer->commands);
    tizo_mutex_free(streamer->outputs_mutex);
    tizo_free(streamer->raw);
    tizo_free(streamer->conversion);
    tizo_free(streamer->compression);
    tizo_free(streamer);
}

void screen_streamer_set_output(ScreenStreamer* streamer, StatePublisherTransportClass transport_class, uint32_t interval_ms) {
    tizo_check(transport_class < StatePublisherTransportClassMax);
    bool changed;
    {
        TizoMutexGuard guard(streamer->outputs_mutex);
        Output& o = streamer->outputs[transport_class];
        if(interval_ms == 0) {
            changed = o.is_valid;
            o.is_valid = false;
        } else {
            // Resets the history even when the interval is the same, so the output gets a full
            // frame at once, changed or not.
            o = Output{true, interval_ms, false, 0, 0, false};
            changed = true;
        }
    }
    if(changed && streamer->running) {
        /* One pending notice is enough: the thread reads every output when it takes it. */
        uint8_t command = MSG_OUTPUTS_CHANGED;
        tizo_message_queue_put(streamer->commands, &command, 0);
    }
}

} // extern "C"
