/* The "screen/ws" stream: its clients on the web server's thread and the "FrameUpd" capture
 * thread that runs while any client is connected. */
#include <array>
#include <atomic>
#include <new>
#include <cstring>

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

typedef enum {
    StreamClientStateIdle = 0,
    StreamClientStateActive = 1,
    StreamClientStateRequestingPing = 2,
    StreamClientStateWaitingPong = 3,
    StreamClientStateInvalid = 4,
} StreamClientState;

struct ApiStreamingCtx;

struct StreamClientCtx {
    struct mg_connection* connection;
    unsigned long connection_id;
    struct mg_timer* heartbeat;
    uint8_t display_id;
    StreamClientState state;
    ApiStreamingCtx* stream;
};

struct ApiStreamingCtx {
    /* Guards the list and the counts between the web server's thread and "FrameUpd"; the web
     * server's thread alone changes them. */
    TizoMutex* clients_lock;
    std::array<StreamClientCtx*, API_SCREEN_MAX_CLIENTS> clients;
    size_t list_size;
    uint8_t idle_count;
    uint8_t front_count;
    uint8_t back_count;
    ApiStreamingMode mode;
    /* Guards the encoded frame, its size and its display. */
    TizoMutex* frame_mutex;
    TizoThread* thread;
    std::atomic<bool> stop;
    Gui* gui;
    struct mg_mgr* mgr;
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
    if(total != (int)stream->list_size) {
        TIZO_LOG_W(TAG, "%s mismatch total_clients = %d, list_size = %d", which, total, (int)stream->list_size);
    }
}

void lock(TizoMutex* mutex) {
    tizo_check(tizo_mutex_acquire(mutex, TizoWaitForever) == TizoStatusOk);
}

void unlock(TizoMutex* mutex) {
    tizo_check(tizo_mutex_release(mutex) == TizoStatusOk);
}

uint8_t next_display(ApiStreamingCtx* stream) {
    lock(stream->clients_lock);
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
    unlock(stream->clients_lock);
    return display;
}

/* Wakes the clients of display, outside the lock: a wake-up may wait for room in the channel. */
void wake_clients_of(ApiStreamingCtx* stream, uint8_t display) {
    std::array<unsigned long, API_SCREEN_MAX_CLIENTS> ids{};
    size_t count = 0;
    lock(stream->clients_lock);
    for(size_t i = 0; i < stream->list_size; i++) {
        if(stream->clients[i]->display_id == display) ids[count++] = stream->clients[i]->connection_id;
    }
    unlock(stream->clients_lock);
    for(size_t i = 0; i < count; i++) mg_wakeup(stream->mgr, ids[i], nullptr, 0);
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
        if(ok) wake_clients_of(stream, display);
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

StreamClientCtx* find_client(ApiStreamingCtx* stream, const struct mg_connection* c) {
    for(size_t i = 0; i < stream->list_size; i++) {
        if(stream->clients[i]->connection == c) return stream->clients[i];
    }
    return nullptr;
}

ApiStreamingCtx* stream_of(struct mg_connection* c) {
    return static_cast<ApiStreamingCtx*>(http_connection_context(c)->context);
}

void send_text(struct mg_connection* c, const char* text) {
    mg_ws_send(c, text, strlen(text), WEBSOCKET_OP_TEXT);
}

void heartbeat_tick(void* arg) {
    StreamClientCtx* client = static_cast<StreamClientCtx*>(arg);
    bool unanswered = client->state == StreamClientStateWaitingPong || client->state == StreamClientStateInvalid;
    client->state = unanswered ? StreamClientStateInvalid : StreamClientStateRequestingPing;
    mg_wakeup(client->connection->mgr, client->connection_id, nullptr, 0);
}

void on_open(struct mg_connection* c) {
    ApiStreamingCtx* stream = stream_of(c);
    if(stream->list_size >= API_SCREEN_MAX_CLIENTS) {
        c->is_closing = 1;
        return;
    }
    StreamClientCtx* client = static_cast<StreamClientCtx*>(tizo_malloc(sizeof(StreamClientCtx)));
    client->connection = c;
    client->connection_id = c->id;
    client->display_id = API_SCREEN_DISPLAY_NONE;
    client->state = StreamClientStateIdle;
    client->stream = stream;
    client->heartbeat = mg_timer_add(c->mgr, API_SCREEN_HEARTBEAT_MS, MG_TIMER_REPEAT, heartbeat_tick, client);
    if(stream->list_size == 0) {
        stream->mgr = c->mgr;
        start_capture(stream);
    }
    lock(stream->clients_lock);
    stream->clients[stream->list_size++] = client;
    stream->idle_count++;
    unlock(stream->clients_lock);
}

/* A client that answered a PING before choosing is still without a display: it stays Idle, so
 * that its first choice counts it once for that display and no longer as idle. */
void on_heartbeat_answer(StreamClientCtx* client) {
    client->state = client->display_id == API_SCREEN_DISPLAY_NONE ? StreamClientStateIdle : StreamClientStateActive;
    client->heartbeat->expire = mg_millis() + API_SCREEN_HEARTBEAT_MS;
}

void on_choice(StreamClientCtx* client, struct mg_str text) {
    ApiStreamingCtx* stream = client->stream;
    struct mg_connection* c = client->connection;
    uint8_t display = 0;
    if(!api_screen_parse_choice(text, &display)) return send_text(c, "Wrong display value");
    switch(client->state) {
    case StreamClientStateIdle:
        lock(stream->clients_lock);
        stream->idle_count--;
        display_count(stream, display)++;
        client->display_id = display;
        stream->mode = mode_of(stream);
        check_counts(stream, "Increment");
        unlock(stream->clients_lock);
        client->state = StreamClientStateActive;
        return send_text(c, "Start streaming...");
    case StreamClientStateActive:
        if(client->display_id == display) return send_text(c, "Same screen ignore");
        lock(stream->clients_lock);
        display_count(stream, client->display_id)--;
        display_count(stream, display)++;
        client->display_id = display;
        stream->mode = mode_of(stream);
        unlock(stream->clients_lock);
        return send_text(c, "Change screen");
    default: return send_text(c, "Unknown client state");
    }
}

void on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    StreamClientCtx* client = find_client(stream_of(c), c);
    if(client == nullptr) return;
    switch(wm->flags & 0x0F) {
    case WEBSOCKET_OP_PING:
    case WEBSOCKET_OP_PONG: on_heartbeat_answer(client); break;
    case WEBSOCKET_OP_TEXT: on_choice(client, wm->data); break;
    default: break;
    }
}

void on_wakeup(struct mg_connection* c, const void* data, size_t size) {
    ApiStreamingCtx* stream = stream_of(c);
    StreamClientCtx* client = find_client(stream, c);
    if(client == nullptr) return;
    switch(client->state) {
    case StreamClientStateActive:
        /* A frame being replaced is skipped rather than waited for, and so is every frame while
         * the client has not taken the one before: a slow reader misses frames instead of
         * piling them up in the send buffer. */
        if(c->send.len > API_SCREEN_ENCODED_MAX) break;
        if(tizo_mutex_acquire(stream->frame_mutex, kFrameLockMs) != TizoStatusOk) break;
        if(stream->encoded_size != 0 && stream->frame_display == client->display_id) {
            mg_ws_send(c, stream->encoded, stream->encoded_size, WEBSOCKET_OP_BINARY);
        }
        unlock(stream->frame_mutex);
        break;
    case StreamClientStateRequestingPing:
        mg_ws_send(c, data, size, WEBSOCKET_OP_PING);
        client->state = StreamClientStateWaitingPong;
        break;
    case StreamClientStateInvalid: c->is_closing = 1; break;
    default: break;
    }
}

void on_close(struct mg_connection* c) {
    ApiStreamingCtx* stream = stream_of(c);
    StreamClientCtx* client = find_client(stream, c);
    memset(http_connection_context(c), 0, sizeof(ConnectionContext));
    if(client == nullptr) return;
    lock(stream->clients_lock);
    for(size_t i = 0; i < stream->list_size; i++) {
        if(stream->clients[i] != client) continue;
        for(size_t j = i + 1; j < stream->list_size; j++) stream->clients[j - 1] = stream->clients[j];
        stream->list_size--;
        break;
    }
    display_count(stream, client->display_id)--;
    stream->mode = mode_of(stream);
    check_counts(stream, "Decrement");
    bool last = stream->list_size == 0;
    unlock(stream->clients_lock);
    mg_timer_free(&c->mgr->timers, client->heartbeat);
    tizo_free(client);
    if(last) stop_capture(stream);
}

} // namespace

extern "C" {

void* api_screen_ws_alloc(void) {
    ApiStreamingCtx* stream = new(tizo_malloc(sizeof(ApiStreamingCtx))) ApiStreamingCtx();
    stream->clients_lock = tizo_mutex_alloc(TizoMutexTypeNormal);
    stream->frame_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    stream->mode = ApiStreamingModeIdle;
    return stream;
}

bool api_screen_ws_callback(
    const char* path, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    UNUSED(method);
    if(path[0] != '\0') return false;
    ApiStreamingCtx* stream = static_cast<ApiStreamingCtx*>(context);
    if(stream->list_size >= API_SCREEN_MAX_CLIENTS) {
        http_reply_error(c, 400, "Exceed max clients count");
        return true;
    }
    ConnectionContext* hooks = http_connection_context(c);
    hooks->on_open = on_open;
    hooks->on_close = on_close;
    hooks->on_message = on_message;
    hooks->on_wakeup = on_wakeup;
    hooks->context = stream;
    mg_ws_upgrade(c, hm, nullptr);
    return true;
}

} // extern "C"
