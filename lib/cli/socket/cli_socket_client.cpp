/* One session: the thread between a connection (or the terminal) and its shell. */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <network.h>

#include "cli_socket_i.h"

#define TAG CLI_SOCKET_CLIENT_TAG

namespace {

std::atomic<int> g_sessions_open{0};
std::atomic<uint32_t> g_idle_timeout_ms{CLI_SOCKET_IDLE_TIMEOUT_MS};

/* The peers of the open sessions, a slot each; the lock is never held across a kernel call. */
std::mutex g_peers_lock;
char g_peers[CLI_SOCKET_SESSION_LIMIT][64];

int take_slot(const char* peer) {
    std::lock_guard<std::mutex> lock(g_peers_lock);
    for(int i = 0; i < CLI_SOCKET_SESSION_LIMIT; i++) {
        if(g_peers[i][0] == '\0') {
            snprintf(g_peers[i], sizeof(g_peers[i]), "%s", peer);
            return i;
        }
    }
    return -1;
}

void give_slot(int slot) {
    if(slot < 0) return;
    std::lock_guard<std::mutex> lock(g_peers_lock);
    g_peers[slot][0] = '\0';
}

CliSocketClient* client_of(void* context) {
    return static_cast<CliSocketClient*>(context);
}

void end_session(CliSocketClient* client) {
    tizo_event_loop_stop(client->event_loop);
}

void watch(CliSocketClient* client, bool rx, bool tx) {
    cli_socket_io_watch(client->in_fd, client->out_fd, client->io_ready, &client->io_events, rx, tx);
}

/* more: the pipe holds more behind this piece, which waits for it; the last piece of a batch goes
 * out at once (the connection does not hold small pieces back for an acknowledgement). */
ssize_t write_out(CliSocketClient* client, const void* data, size_t length, bool more) {
    if(client->is_terminal) return write(client->out_fd, data, length);
    return send(client->out_fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

/* The terminal's way out, as other simulators' consoles have one: Ctrl+A then x stops the
 * device; Ctrl+A twice passes one Ctrl+A on, and Ctrl+A before anything else passes both.
 * Writes the bytes for the shell to out, which takes length + 1 (a Ctrl+A held from the read
 * before), and returns how many. */
size_t take_terminal_escapes(CliSocketClient* client, const char* in, size_t length, char* out) {
    size_t kept = 0;
    for(size_t i = 0; i < length; i++) {
        const char c = in[i];
        if(!client->escape_pending) {
            if(c == CLI_SOCKET_TERMINAL_ESCAPE) {
                client->escape_pending = true;
            } else {
                out[kept++] = c;
            }
            continue;
        }
        client->escape_pending = false;
        if(c == 'x' || c == 'X') cli_socket_io_stop_device();
        if(c != CLI_SOCKET_TERMINAL_ESCAPE) out[kept++] = CLI_SOCKET_TERMINAL_ESCAPE;
        out[kept++] = c;
    }
    return kept;
}

/* Takes from the connection only what the shell's pipe has room for, so that a fast sender is
 * held back by TCP instead of being dropped. */
void client_to_shell(CliSocketClient* client) {
    char buffer[CLI_SOCKET_COPY_SIZE * 2];
    size_t room = pipe_spaces_available(client->own_pipe);
    /* On the terminal a Ctrl+A held from the read before may come out with this one. */
    const size_t held = client->is_terminal ? 1 : 0;
    if(room <= held) {
        client->waiting_for_pipe_space = true;
        return;
    }
    room -= held;
    if(room > sizeof(buffer)) room = sizeof(buffer);
    const ssize_t got = read(client->in_fd, buffer, room);
    if(got > 0) {
        if(client->idle_timer != nullptr) tizo_event_loop_timer_restart(client->idle_timer);
        if(client->is_terminal) {
            char keys[sizeof(buffer) + 1];
            pipe_send(client->own_pipe, keys, take_terminal_escapes(client, buffer, (size_t)got, keys));
        } else {
            pipe_send(client->own_pipe, buffer, (size_t)got);
        }
        watch(client, true, false);
    } else if(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        watch(client, true, false);
    } else {
        end_session(client);
    }
}

/* Sends what the shell wrote; one piece at a time is outstanding, and the rest waits in the
 * pipe until the connection can take it. */
void shell_to_client(CliSocketClient* client) {
    for(;;) {
        if(client->pending_length == 0) {
            size_t available = pipe_bytes_available(client->own_pipe);
            if(available == 0) return;
            if(available > sizeof(client->copy_buf)) available = sizeof(client->copy_buf);
            tizo_check(pipe_receive(client->own_pipe, client->copy_buf, available) == available);
            client->pending_offset = 0;
            client->pending_length = available;
        }
        const bool more = pipe_bytes_available(client->own_pipe) > 0;
        const ssize_t sent = write_out(client, client->copy_buf + client->pending_offset, client->pending_length, more);
        if(sent > 0) {
            client->pending_offset += (size_t)sent;
            client->pending_length -= (size_t)sent;
        } else if(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            watch(client, false, true);
            return;
        } else {
            end_session(client);
            return;
        }
    }
}

void on_io_ready(void* object, void* context) {
    UNUSED(object);
    CliSocketClient* client = client_of(context);
    tizo_semaphore_acquire(client->io_ready, 0);
    const uint32_t events = __atomic_exchange_n(&client->io_events, 0u, __ATOMIC_SEQ_CST);
    if(events & CliSocketClientEventTcpRx) client_to_shell(client);
    if(events & CliSocketClientEventTcpTxDone) shell_to_client(client);
}

void on_shell_output(PipeSide* pipe, void* context) {
    UNUSED(pipe);
    CliSocketClient* client = client_of(context);
    if(client->pending_length == 0) shell_to_client(client);
}

void on_pipe_space(PipeSide* pipe, void* context) {
    UNUSED(pipe);
    CliSocketClient* client = client_of(context);
    if(client->waiting_for_pipe_space) {
        client->waiting_for_pipe_space = false;
        client_to_shell(client);
    }
}

void on_idle(void* context) {
    CliSocketClient* client = client_of(context);
    TIZO_LOG_I(TAG, "Closing %s:%d: no input for %lu s", client->peer, client->peer_port,
        (unsigned long)(tizo_event_loop_timer_get_interval(client->idle_timer) / 1000u));
    const ssize_t sent = write_out(client, CLI_SOCKET_IDLE_LINE, strlen(CLI_SOCKET_IDLE_LINE), false);
    (void)sent;
    end_session(client);
}

void on_cable_check(void* context) {
    CliSocketClient* client = client_of(context);
    if(cli_socket_peer_is_admitted(client->local, client->peer)) return;
    TIZO_LOG_I(TAG, "Closing %s:%d: the USB cable no longer carries it", client->peer, client->peer_port);
    end_session(client);
}

void on_shell_exit(PipeSide* pipe, void* context) {
    UNUSED(pipe);
    end_session(client_of(context));
}

int32_t client_thread(void* context) {
    CliSocketClient* client = client_of(context);
    network_init_current_thread(nullptr);
    client->event_loop = tizo_event_loop_alloc();
    client->io_ready = tizo_semaphore_alloc(1, 0);
    tizo_event_loop_subscribe_semaphore(client->event_loop, client->io_ready, TizoEventLoopEventIn, on_io_ready, client);
    PipeSideBundle pipe = pipe_alloc(CLI_SOCKET_PIPE_SIZE, 1);
    client->own_pipe = pipe.alices_side;
    client->shell_pipe = pipe.bobs_side;
    pipe_attach_to_event_loop(client->own_pipe, client->event_loop);
    pipe_set_callback_context(client->own_pipe, client);
    pipe_set_data_arrived_callback(client->own_pipe, on_shell_output, TizoEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(client->own_pipe, on_pipe_space, TizoEventLoopEventFlagEdge);
    pipe_set_broken_callback(client->own_pipe, on_shell_exit, TizoEventLoopEventFlagEdge);
    watch(client, true, false);
    client->idle_timer = nullptr;
    if(!client->is_terminal) {
        client->idle_timer = tizo_event_loop_timer_alloc(client->event_loop, on_idle, TizoEventLoopTimerTypeOnce, client);
        tizo_event_loop_timer_start(client->idle_timer, tizo_ms_to_ticks(g_idle_timeout_ms));
    }
    client->cable_timer = nullptr;
    if(!client->is_terminal && strcmp(client->peer, "127.0.0.1") != 0) {
        client->cable_timer =
            tizo_event_loop_timer_alloc(client->event_loop, on_cable_check, TizoEventLoopTimerTypePeriodic, client);
        tizo_event_loop_timer_start(client->cable_timer, tizo_ms_to_ticks(CLI_SOCKET_CABLE_CHECK_MS));
    }

    client->main_registry = static_cast<CliRegistry*>(tizo_record_open(CLI_RECORD));
    client->shell = cli_shell_alloc(cli_main_motd, nullptr, client->shell_pipe, client->main_registry, nullptr);
    cli_shell_free_pipe_on_exit(client->shell);
    if(client->is_terminal || strcmp(client->peer, "127.0.0.1") == 0) cli_shell_set_local(client->shell);
    cli_shell_start(client->shell);

    TIZO_LOG_D(TAG, "Started for %s:%d", client->peer, client->peer_port);
    tizo_event_loop_run(client->event_loop);

    pipe_set_data_arrived_callback(client->own_pipe, nullptr, (TizoEventLoopEvent)0);
    pipe_set_space_freed_callback(client->own_pipe, nullptr, (TizoEventLoopEvent)0);
    pipe_set_broken_callback(client->own_pipe, nullptr, (TizoEventLoopEvent)0);
    TIZO_LOG_D(TAG, "Stopped for %s:%d", client->peer, client->peer_port);
    /* What the shell wrote last ("exit" and its line end) still goes out, as far as it can. */
    shell_to_client(client);
    cli_socket_io_forget(client->in_fd, client->out_fd);
    if(client->is_terminal) {
        cli_socket_io_close_terminal();
        /* The terminal is the computer's again: its Ctrl+C is the way out now, not Ctrl+A x. */
        TIZO_LOG_I(TAG, "Command line on this terminal ended: Ctrl+C stops the device");
    } else {
        shutdown(client->in_fd, SHUT_RDWR);
        close(client->in_fd);
    }

    pipe_detach_from_event_loop(client->own_pipe);
    pipe_free(client->own_pipe);
    cli_shell_join(client->shell);
    cli_shell_free(client->shell);
    tizo_record_close(CLI_RECORD);
    if(client->idle_timer != nullptr) tizo_event_loop_timer_free(client->idle_timer);
    if(client->cable_timer != nullptr) tizo_event_loop_timer_free(client->cable_timer);
    tizo_event_loop_unsubscribe(client->event_loop, client->io_ready);
    tizo_semaphore_free(client->io_ready);
    tizo_event_loop_free(client->event_loop);
    give_slot(client->slot);
    tizo_free(client);
    network_deinit_current_thread(nullptr);
    g_sessions_open--;
    return 0;
}

void free_when_stopped(TizoThread* thread, TizoThreadState state, void* context) {
    UNUSED(context);
    if(state == TizoThreadStateStopped) tizo_thread_free(thread);
}

} // namespace

int cli_socket_sessions_open(void) {
    return g_sessions_open;
}

int cli_socket_sessions_of(const char* peer) {
    std::lock_guard<std::mutex> lock(g_peers_lock);
    int count = 0;
    for(const auto& entry : g_peers) count += strcmp(entry, peer) == 0;
    return count;
}

void cli_socket_sessions_reset(void) {
    g_sessions_open = 0;
    std::lock_guard<std::mutex> lock(g_peers_lock);
    for(auto& entry : g_peers) entry[0] = '\0';
}

void cli_socket_set_idle_timeout_ms(uint32_t ms) {
    g_idle_timeout_ms = ms;
}

void cli_socket_client_start(int in_fd, int out_fd, bool is_terminal, const char* local, const char* peer, int peer_port) {
    g_sessions_open++;
    CliSocketClient* client = static_cast<CliSocketClient*>(tizo_malloc(sizeof(CliSocketClient)));
    client->in_fd = in_fd;
    client->out_fd = out_fd;
    client->is_terminal = is_terminal;
    client->escape_pending = false;
    snprintf(client->local, sizeof(client->local), "%s", local);
    snprintf(client->peer, sizeof(client->peer), "%s", peer);
    client->peer_port = peer_port;
    client->slot = take_slot(peer);
    TizoThread* thread =
        tizo_thread_alloc_ex(CLI_SOCKET_CLIENT_TAG, CLI_SOCKET_CLIENT_STACK_SIZE, client_thread, client);
    tizo_thread_set_state_callback(thread, free_when_stopped);
    tizo_thread_start(thread);
}
