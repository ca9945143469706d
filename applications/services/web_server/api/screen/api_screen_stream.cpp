/* The "screen/ws" stream: its clients on the web server's thread and the "FrameUpd" capture
 * thread that runs while any client is connected. */
#include <array>
#include <atomic>
#include <new>
#include <cstring>

#include <api_stream.h>
#include <network.h>
#include <toolbox.h>
#include <tizo.h>

#include "api_screen.h"

namespace {

constexpr const char* TAG = "Stream";
constexpr uint32_t kFrameUpdStack = 1024;
constexpr uint32_t kFramePeriodMs = 100;
constexpr uint32_t kFrameLockMs = 10;

typedef enum {
    ApiStreamingModeIdle = 0,
    ApiStreamingModeSingleScreen = 1,
    ApiStreamingModeDualScreen = 2,
} ApiStreamingMode;

struct ApiStreamingCtx {
    /* Its clients; the pool's lock guards the counts and each client's display between the web
     * server's thread and "FrameUpd", and the web server's thread alone changes them. */
    ApiStreamPool* pool;
    /* Each client's display (by its place in the pool). */
    std::array<uint8_t, API_STREAM_MAX_CLIENTS> display;
    uint8_t idle_count;
    uint8_t front_count;
    uint8_t back_count;
    ApiStreamingMode mode;
    /* Guards the encoded frame, its size and its display. */
    TizoMutex* frame_mutex;
    TizoThread* thread;
    std::atomic<bool> stop;
    Gui* gui;
    /* The display "FrameUpd" captures next; its own. */
    uint8_t display_id;
    /* The last encoded frame: its display and size (0: none to send). */
    uint8_t frame_display;
    size_t encoded_size;
    uint8_t* encoded;
    uint8_t* raw;
};

uint8_t& display_count(ApiStreamingCtx* stream, uint8_t display) {
    if(display == GuiDisplayIdFront) return stream->front_count;
    if(display == GuiDisplayIdBack) return stream->back_count;
    return stream->idle_count;
}

ApiStreamingMode mode_of(const ApiStreamingCtx* stream) {
    if(stream->front_count != 0 && stream->back_count != 0) return ApiStreamingModeDualScreen;
    if(stream->front_count != 0 || stream->back_count != 0) return ApiStreamingModeSingleScreen;
    return ApiStreamingModeIdle;
}

/* A difference means a client is counted twice or not at all: logged, never corrected. */
void check_counts(const ApiStreamingCtx* stream, const char* which) {
    int total = stream->idle_count + stream->front_count + stream->back_count;
    int list_size = (int)api_stream_pool_open_count(stream->pool);
    if(total != list_size) TIZO_LOG_W(TAG, "%s mismatch total_clients = %d, list_size = %d", which, total, list_size);
}

void lock(ApiStreamingCtx* stream) {
    api_stream_pool_lock(stream->pool);
}

void unlock(ApiStreamingCtx* stream) {
    api_stream_pool_unlock(stream->pool);
}

void unlock(TizoMutex* mutex) {
    tizo_check(tizo_mutex_release(mutex) == TizoStatusOk);
}

ApiStreamingCtx* stream_of(const StreamClientCtx* client) {
    return static_cast<ApiStreamingCtx*>(api_stream_pool_context(api_stream_client_pool(client)));
}

uint8_t& display_of(const StreamClientCtx* client) {
    return stream_of(client)->display[api_stream_client_index(client)];
}

uint8_t next_display(ApiStreamingCtx* stream) {
    lock(stream);
    uint8_t display = stream->display_id;
    switch(stream->mode) {
    case ApiStreamingModeSingleScreen:
        display = stream->front_count != 0 ? GuiDisplayIdFront : GuiDisplayIdBack;
        break;
    case ApiStreamingModeDualScreen:
        display = display == GuiDisplayIdFront ? GuiDisplayIdBack : GuiDisplayIdFront;
        break;
    default: break;
    }
    unlock(stream);
    return display;
}

bool watches(const StreamClientCtx* client, void* display) {
    return display_of(client) == *static_cast<uint8_t*>(display);
}

int32_t frame_upd(void* context) {
    ApiStreamingCtx* stream = static_cast<ApiStreamingCtx*>(context);
    Network* network = static_cast<Network*>(tizo_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    while(!stream->stop) {
        if(tizo_mutex_acquire(stream->frame_mutex, kFrameLockMs) != TizoStatusOk) continue;
        uint8_t display = stream->display_id;
        size_t size = api_screen_capture(stream->gui, display, stream->raw);
        size_t encoded = 0;
        bool ok = rle_compress(stream->raw, size, stream->encoded, API_SCREEN_ENCODED_MAX,
            display == GuiDisplayIdFront ? API_SCREEN_FRONT_BLOCK : API_SCREEN_BACK_BLOCK, &encoded);
        stream->encoded_size = ok ? encoded : 0;
        stream->frame_display = display;
        unlock(stream->frame_mutex);
        if(ok) api_stream_pool_wake(stream->pool, watches, &display);
        tizo_delay_ms(kFramePeriodMs);
        stream->display_id = next_display(stream);
        memset(stream->raw, 0, API_SCREEN_FRAME_MAX);
    }
    network_deinit_current_thread(network);
    tizo_record_close(RECORD_NETWORK);
    return 0;
}

void start_capture(ApiStreamingCtx* stream) {
    stream->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    stream->raw = static_cast<uint8_t*>(tizo_malloc(API_SCREEN_FRAME_MAX));
    stream->encoded = static_cast<uint8_t*>(tizo_malloc(API_SCREEN_ENCODED_MAX));
    stream->encoded_size = 0;
    stream->display_id = GuiDisplayIdFront;
    stream->stop = false;
    stream->thread = tizo_thread_alloc_ex("FrameUpd", kFrameUpdStack, frame_upd, stream);
    tizo_thread_start(stream->thread);
}

void stop_capture(ApiStreamingCtx* stream) {
    stream->stop = true;
    tizo_thread_join(stream->thread);
    tizo_thread_free(stream->thread);
    stream->thread = nullptr;
    tizo_record_close(RECORD_GUI);
    stream->gui = nullptr;
    tizo_free(stream->raw);
    tizo_free(stream->encoded);
    stream->raw = nullptr;
    stream->encoded = nullptr;
    stream->encoded_size = 0;
}

void send_text(struct mg_connection* c, const char* text) {
    mg_ws_send(c, text, strlen(text), WEBSOCKET_OP_TEXT);
}

void on_open(StreamClientCtx* client) {
    ApiStreamingCtx* stream = stream_of(client);
    if(!stream->thread) start_capture(stream);
    lock(stream);
    display_of(client) = API_SCREEN_DISPLAY_NONE;
    stream->idle_count++;
    unlock(stream);
}

/* A client that answered a PING before choosing is still without a display: it is not started
 * until its first choice, which counts it once for that display and no longer as idle. */
void on_message(StreamClientCtx* client, struct mg_ws_message* wm) {
    if((wm->flags & 0x0F) != WEBSOCKET_OP_TEXT) return;
    ApiStreamingCtx* stream = stream_of(client);
    struct mg_connection* c = api_stream_client_connection(client);
    uint8_t display = 0;
    if(!api_screen_parse_choice(wm->data, &display)) return send_text(c, "Wrong display value");
    switch(api_stream_client_state(client)) {
    case StreamClientStateIdle:
        lock(stream);
        stream->idle_count--;
        display_count(stream, display)++;
        display_of(client) = display;
        stream->mode = mode_of(stream);
        check_counts(stream, "Increment");
        unlock(stream);
        api_stream_client_start(client);
        return send_text(c, "Start streaming...");
    case StreamClientStateActive:
        if(display_of(client) == display) return send_text(c, "Same screen ignore");
        lock(stream);
        display_count(stream, display_of(client))--;
        display_count(stream, display)++;
        display_of(client) = display;
        stream->mode = mode_of(stream);
        unlock(stream);
        return send_text(c, "Change screen");
    default: return send_text(c, "Unknown client state");
    }
}

void on_wakeup(StreamClientCtx* client) {
    if(api_stream_client_state(client) != StreamClientStateActive) return;
    ApiStreamingCtx* stream = stream_of(client);
    struct mg_connection* c = api_stream_client_connection(client);
    /* A frame being replaced is skipped rather than waited for, and so is every frame while the
     * client has not taken the one before: a slow reader misses frames instead of piling them up
     * in the send buffer. */
    if(c->send.len > API_SCREEN_ENCODED_MAX) return;
    if(tizo_mutex_acquire(stream->frame_mutex, kFrameLockMs) != TizoStatusOk) return;
    if(stream->encoded_size != 0 && stream->frame_display == display_of(client)) {
        mg_ws_send(c, stream->encoded, stream->encoded_size, WEBSOCKET_OP_BINARY);
    }
    unlock(stream->frame_mutex);
}

void on_close(StreamClientCtx* client) {
    ApiStreamingCtx* stream = stream_of(client);
    lock(stream);
    display_count(stream, display_of(client))--;
    display_of(client) = API_SCREEN_DISPLAY_NONE;
    stream->mode = mode_of(stream);
    check_counts(stream, "Decrement");
    bool last = api_stream_pool_open_count(stream->pool) == 0;
    unlock(stream);
    if(last) stop_capture(stream);
}

const ApiStreamEndpoint kEndpoint = {"Exceed max clients count", on_open, on_message, on_wakeup, on_close};

} // namespace

extern "C" {

void* api_screen_ws_alloc(void) {
    ApiStreamingCtx* stream = new(tizo_malloc(sizeof(ApiStreamingCtx))) ApiStreamingCtx();
    stream->pool = api_stream_pool_alloc(&kEndpoint, stream);
    stream->display.fill(API_SCREEN_DISPLAY_NONE);
    stream->frame_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    stream->mode = ApiStreamingModeIdle;
    return stream;
}

bool api_screen_ws_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method);
    if(path[0] != '\0') return false;
    api_stream_pool_upgrade(static_cast<ApiStreamingCtx*>(context)->pool, c, hm);
    return true;
}

} // extern "C"
