/* The session server's parts. Sessions are served by a thread "CliSocketClient" each; the
 * waiting on their sockets and terminal is the target's (cli_socket_port.h). */
#pragma once

#include <cli_shell.h>

#include "cli_socket.h"
#include "cli_socket_port.h"

#define CLI_SOCKET_SERVER_TAG "CliSocketServer"
#define CLI_SOCKET_CLIENT_TAG "CliSocketClient"
#define CLI_SOCKET_CLIENT_STACK_SIZE 2048
#define CLI_SOCKET_SERVER_STACK_SIZE 1024
#define CLI_SOCKET_BACKLOG 32
/* Each way; what TCP delivers beyond the pipe's room waits in the computer's socket buffer. */
#define CLI_SOCKET_PIPE_SIZE 8192
#define CLI_SOCKET_COPY_SIZE 256
/* Ctrl+A: on the terminal it starts the escapes of the console itself (Ctrl+A x stops the device). */
#define CLI_SOCKET_TERMINAL_ESCAPE '\x01'

typedef struct {
    int in_fd; /* the connection, or the terminal's standard input */
    int out_fd;
    bool is_terminal;
    bool escape_pending; /* the terminal's last key was Ctrl+A */
    char peer[64];
    int peer_port;
    TizoEventLoop* event_loop;
    TizoSemaphore* io_ready; /* given by the host thread */
    uint32_t io_events; /* CliSocketClientEvent bits, set by the host thread, taken atomically */
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    CliRegistry* main_registry;
    CliShell* shell;
    /* Shell output that the connection has not taken yet. */
    char copy_buf[CLI_SOCKET_COPY_SIZE];
    size_t pending_offset;
    size_t pending_length;
    bool waiting_for_pipe_space;
    TizoEventLoopTimer* idle_timer; /* NULL for the terminal */
    /* A session the USB computer opened: it ends when the cable stops carrying it (unplugged or
     * suspended), checked every CLI_SOCKET_CABLE_CHECK_MS. NULL for the others. */
    char local[64];
    TizoEventLoopTimer* cable_timer;
    int slot; /* in the table of open sessions' peers */
} CliSocketClient;

/* Whether a peer at this IPv4 address (dotted text) whose connection arrived at local may open
 * a session: the local host, or the computer on the USB cable. Any thread. */
bool cli_socket_peer_is_admitted(const char* local, const char* peer);

/* Sessions started and not ended yet, in all and of one peer. Any thread. */
int cli_socket_sessions_open(void);
int cli_socket_sessions_of(const char* peer);
/* A fresh start has none (the host stops a kernel without ending its sessions). */
void cli_socket_sessions_reset(void);

/* Starts a session thread on the given descriptors; the thread owns them (a terminal's are
 * left open). On a runtime thread. */
void cli_socket_client_start(int in_fd, int out_fd, bool is_terminal, const char* local, const char* peer, int peer_port);
