/* "CliIntercomSrv": sessions, the pipe's callbacks and draining the co-processor's output into
 * the pipe; the transmit thread "CliIntercomTx"; the channel 4 receive callback. */
#include <algorithm>

#include "cli_intercom_i.h"

// Relays bytes between one local pipe and a shell on the co-processor. The service thread runs an
// event loop that owns the session: spawn, join, disconnect and link loss reach it through the
// message queue or, for the last two when that is full, as custom event bits. Data in the pipe
// wakes the transmit thread, which frames it for the channel; received bytes go into a stream
// buffer that the loop drains into the pipe. A non-null own_pipe marks a session, and end_session
// tears it down.
#define TAG "CliIntercom"

namespace {

/* Custom event bits that stand in for a link or protocol event when the queue is full, so
 * that such an event is never lost and never waited for. */
constexpr uint32_t kPendingDisconnect = 1U << 0;
constexpr uint32_t kPendingDesync = 1U << 1;

CliIntercom* cli_of(void* context) {
    return static_cast<CliIntercom*>(context);
}

// Asks for no more than the pipe has room for. With 300 bytes buffered, 200 free and nobody
// reading, the rounds move 126 and 74 bytes; then n is 0 and the last 100 wait for on_pipe_space.
void drain(CliIntercom* cli) {
    if(!cli->own_pipe) return;
    uint8_t chunk[CLI_INTERCOM_DRAIN_CHUNK];
    for(;;) {
        size_t n = std::min({tizo_stream_buffer_bytes_available(cli->intercom_rx_stream),
            pipe_spaces_available(cli->own_pipe), sizeof(chunk)});
        if(n == 0) return;
        n = tizo_stream_buffer_receive(cli->intercom_rx_stream, chunk, n, 0);
        if(n == 0) return;
        pipe_send(cli->own_pipe, chunk, n);
    }
}

void empty_stream(CliIntercom* cli) {
    uint8_t chunk[CLI_INTERCOM_DRAIN_CHUNK];
    while(tizo_stream_buffer_receive(cli->intercom_rx_stream, chunk, sizeof(chunk), 0) > 0) {
    }
}

// May be called without a session, as when a desync follows a Disconnect: the null checks skip the
// teardown and just the stream is emptied.
void end_session(CliIntercom* cli) {
    if(cli->tx_thread) {
        // The flag is set before the release, so the woken thread sees it. The join may have to
        // wait for an intercom_tx already in progress (timeout 2000 ms) and for the final
        // Disconnect (100 ms).
        cli->tx_shutdown = true;
        tizo_semaphore_release(cli->tx_data_available);
        tizo_thread_join(cli->tx_thread);
        tizo_thread_free(cli->tx_thread);
        cli->tx_thread = nullptr;
    }
    // The transmit thread reads own_pipe without a lock, so the pipe is let go only after that
    // thread has been joined.
    if(cli->own_pipe) {
        pipe_set_data_arrived_callback(cli->own_pipe, nullptr, (TizoEventLoopEvent)0);
        pipe_set_space_freed_callback(cli->own_pipe, nullptr, (TizoEventLoopEvent)0);
        pipe_set_broken_callback(cli->own_pipe, nullptr, (TizoEventLoopEvent)0);
        pipe_detach_from_event_loop(cli->own_pipe);
        if(cli->close_pipe_on_detach) pipe_close(cli->own_pipe);
        cli->attached = false;
        cli->own_pipe = nullptr;
    }
    empty_stream(cli);
    // Released last: a joiner may free the pipe as soon as it wakes, so the relay must have
    // detached from it by then.
    for(TizoApiLock lock : cli->join_locks) api_lock_unlock(lock);
    cli->join_locks.clear();
}

void on_pipe_data(PipeSide* side, void* context) {
    UNUSED(side);
    /* Already released means the transmit thread has not caught up yet: nothing to add. */
    tizo_semaphore_release(cli_of(context)->tx_data_available);
}

void on_pipe_space(PipeSide* side, void* context) {
    UNUSED(side);
    drain(cli_of(context));
}

void on_pipe_broken(PipeSide* side, void* context) {
    UNUSED(side);
    end_session(cli_of(context));
}

void on_stream(void* object, void* context) {
    UNUSED(object);
    drain(cli_of(context));
}

// With no payload the status byte is just the type in the top two bits: 0x00 for Spawn, 0x40 for
// Disconnect.
bool send_status_only(CliIntercom* cli, CliIntercomMessageType type, uint32_t timeout) {
    uint8_t status = (uint8_t)(type << 6);
    return intercom_tx(cli->intercom_ch, &status, 1, timeout) == 1;
}

int32_t tx_thread(void* context) {
    CliIntercom* cli = cli_of(context);
    uint8_t message[1 + CLI_INTERCOM_MAX_PAYLOAD];
    while(!cli->tx_shutdown) {
        // The timeout makes the loop look at the pipe and the shutdown flag again after 100 ms
        // even without a release.
        tizo_semaphore_acquire(cli->tx_data_available, CLI_INTERCOM_TX_WAIT_MS);
        while(!cli->tx_shutdown && pipe_bytes_available(cli->own_pipe) > 0) {
            // A 100-byte line goes out as 63 and then 37 bytes, with status bytes 0xBF and 0xA5.
            // The cap of 63 keeps the length within the low six bits, clear of the type.
            size_t n = std::min(pipe_bytes_available(cli->own_pipe), (size_t)CLI_INTERCOM_MAX_PAYLOAD);
            size_t got = pipe_receive(cli->own_pipe, message + 1, n);
            message[0] = (uint8_t)((CliIntercomMessageTypeData << 6) | got);
            if(got != n || intercom_tx(cli->intercom_ch, message, got + 1, CLI_INTERCOM_DATA_TIMEOUT_MS) != got + 1) {
                if(cli->tx_shutdown) break;
                TIZO_LOG_E(TAG, "TX failed, disconnecting");
                // end_session joins this thread, so calling it from here would wait for itself;
                // the thread queues the request and returns, on this path without sending a
                // Disconnect.
                cli_intercom_signal(cli, CliIntercomInternalEventTypeProtocolDisconnect);
                return 0;
            }
        }
    }
    send_status_only(cli, CliIntercomMessageTypeDisconnect, CLI_INTERCOM_DISCONNECT_TIMEOUT_MS);
    return 0;
}

void handle_protocol_spawn(CliIntercom* cli, CliIntercomInternalEvent* event) {
    UNUSED(cli);
    UNUSED(event);
}

void handle_protocol_disconnect(CliIntercom* cli, CliIntercomInternalEvent* event) {
    UNUSED(event);
    TIZO_LOG_D(TAG, "ProtocolDisconnect");
    end_session(cli);
}

void handle_api_spawn(CliIntercom* cli, CliIntercomInternalEvent* event) {
    TIZO_LOG_D(TAG, "ApiSpawn");
    if(cli->own_pipe) {
        *event->status = CliIntercomSpawnStatusChannelTaken;
        return;
    }
    PipeSide* pipe = event->pipe;
    cli->close_pipe_on_detach = event->close_pipe_on_detach;
    cli->own_pipe = pipe;
    pipe_attach_to_event_loop(pipe, cli->event_loop);
    pipe_set_callback_context(pipe, cli);
    pipe_set_data_arrived_callback(pipe, on_pipe_data, TizoEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(pipe, on_pipe_space, TizoEventLoopEventFlagEdge);
    /* Level: a pipe that broke before it was attached ends the session at once. */
    pipe_set_broken_callback(pipe, on_pipe_broken, (TizoEventLoopEvent)0);
    cli->attached = true;
    cli->tx_shutdown = false;
    cli->tx_thread = tizo_thread_alloc_ex("CliIntercomTx", 1024, tx_thread, cli);
    tizo_thread_start(cli->tx_thread);
    // Delivers output kept while no session was attached. The stream's subscription is edge
    // triggered, so bytes already in it may not raise on_stream again.
    drain(cli);
    tizo_semaphore_release(cli->tx_data_available);
    if(send_status_only(cli, CliIntercomMessageTypeSpawn, CLI_INTERCOM_SPAWN_TIMEOUT_MS)) {
        *event->status = CliIntercomSpawnStatusOk;
    } else {
        *event->status = CliIntercomSpawnStatusTimeout;
        end_session(cli);
    }
}

void handle_api_join(CliIntercom* cli, CliIntercomInternalEvent* event) {
    TIZO_LOG_D(TAG, "ApiJoin");
    if(cli->own_pipe) {
        // Taking the lock over and clearing it in the event keeps on_queue from releasing it;
        // end_session does so later. Without a session the lock stays in the event and the join
        // returns at once.
        cli->join_locks.push_back(event->api_lock);
        event->api_lock = nullptr;
    }
}

void handle_intercom_desync(CliIntercom* cli, CliIntercomInternalEvent* event) {
    UNUSED(event);
    end_session(cli);
}

typedef void (*CliIntercomEventHandler)(CliIntercom* cli, CliIntercomInternalEvent* event);

const CliIntercomEventHandler kHandlers[CliIntercomInternalEventTypeMax] = {
    handle_protocol_spawn,
    handle_protocol_disconnect,
    handle_api_spawn,
    handle_api_join,
    handle_intercom_desync,
};

void on_queue(void* object, void* context) {
    UNUSED(object);
    CliIntercom* cli = cli_of(context);
    CliIntercomInternalEvent event;
    if(tizo_message_queue_get(cli->msg_queue, &event, 0) != TizoStatusOk) return;
    tizo_check(event.type < CliIntercomInternalEventTypeMax);
    kHandlers[event.type](cli, &event);
    // Comes after the handler, so a spawn's status is written before its caller wakes.
    if(event.api_lock) api_lock_unlock(event.api_lock);
}

void on_custom_event(uint32_t events, void* context) {
    CliIntercom* cli = cli_of(context);
    if(events & kPendingDisconnect) TIZO_LOG_D(TAG, "ProtocolDisconnect");
    if(events & (kPendingDisconnect | kPendingDesync)) end_session(cli);
}

void on_link_status(const void* item, void* context) {
    /* Down (an error, or the co-processor reset by another thread): its shell session is gone. */
    if(*static_cast<const uint8_t*>(item) != IntercomStatusOk) {
        TIZO_LOG_W(TAG, "Intercom lost sync, signaling death");
        cli_intercom_signal(cli_of(context), CliIntercomInternalEventTypeIntercomDesync);
    }
}

} // namespace

// Pass only the disconnect or desync type: with a full queue the event shrinks to one bit, which
// could not carry the lock, pipe or status of a spawn or join.
void cli_intercom_signal(CliIntercom* cli, CliIntercomInternalEventType type) {
    CliIntercomInternalEvent event = {};
    event.type = type;
    if(tizo_message_queue_put(cli->msg_queue, &event, 0) == TizoStatusOk) return;
    tizo_event_loop_set_custom_event(
        cli->event_loop, type == CliIntercomInternalEventTypeIntercomDesync ? kPendingDesync : kPendingDisconnect);
}

void cli_intercom_receive(const uint8_t* data, size_t size, void* context) {
    CliIntercom* cli = cli_of(context);
    // An empty message gets type 0xFF and fails the size check. 0x83 followed by two bytes is
    // dropped because it announces three, and a Disconnect must be the single byte 0x40. Spawn is
    // refused in this direction.
    uint8_t type = size ? (uint8_t)(data[0] >> 6) : 0xFF;
    size_t length = size ? (size_t)(data[0] & 0x3F) : 0;
    bool valid = size == length + 1 && ((type == CliIntercomMessageTypeDisconnect && length == 0) ||
                                           (type == CliIntercomMessageTypeData && length > 0));
    if(!valid) {
        TIZO_LOG_W(TAG, "Dropping an invalid message of %u bytes", (unsigned)size);
        return;
    }
    if(type == CliIntercomMessageTypeDisconnect) {
        cli_intercom_signal(cli, CliIntercomInternalEventTypeProtocolDisconnect);
        return;
    }
    /* Never wait here: this thread receives for every channel, and a session whose reader does
     * not read would hold them all up. What does not fit is dropped; without a session the
     * output stays in the stream for the next one while there is room. */
    size_t sent = tizo_stream_buffer_send(cli->intercom_rx_stream, data + 1, length, 0);
    if(sent < length) TIZO_LOG_W(TAG, "Dropping %u bytes of the co-processor's output", (unsigned)(length - sent));
}

extern "C" int32_t cli_intercom_srv(void* context) {
    UNUSED(context);
    // The struct holds a vector and an atomic, so their constructors must run on the raw memory.
    CliIntercom* cli = new(tizo_malloc(sizeof(CliIntercom))) CliIntercom();
    cli->msg_queue = tizo_message_queue_alloc(CLI_INTERCOM_QUEUE_DEPTH, sizeof(CliIntercomInternalEvent));
    cli->intercom_rx_stream = tizo_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
    cli->event_loop = tizo_event_loop_alloc();
    cli->tx_data_available = tizo_semaphore_alloc(1, 0);
    cli->attached = false;
    cli->registry = static_cast<CliRegistry*>(tizo_record_open(CLI_RECORD));
    Intercom* intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    tizo_event_loop_subscribe_message_queue(cli->event_loop, cli->msg_queue, TizoEventLoopEventIn, on_queue, cli);
    tizo_event_loop_subscribe_stream_buffer(cli->event_loop, cli->intercom_rx_stream,
        (TizoEventLoopEvent)(TizoEventLoopEventIn | TizoEventLoopEventFlagEdge), on_stream, cli);
    tizo_event_loop_set_custom_event_callback(cli->event_loop, on_custom_event, cli);
    tizo_record_create("cli_intercom", cli);
    // cli_intercom_receive can run from here on, so the queue, stream and loop are set up before.
    // Requests queued by users of the record are handled only once the loop runs, when intercom_ch
    // is set.
    cli->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCli, cli_intercom_receive, cli);
    tizo_state_subscribe(intercom_get_state(intercom), on_link_status, cli);
    tizo_event_loop_run(cli->event_loop);
    tizo_crash("CliIntercomSrv loop ended");
}
