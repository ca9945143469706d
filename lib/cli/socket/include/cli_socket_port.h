/* The session server's wait on its sockets and terminal, and the terminal itself, which the
 * target gives (on the host, targets/host/cli_socket_io): all waiting happens on one thread outside the scheduler, which,
 * like an interrupt handler, only records what became ready and gives the session's semaphore.
 * It never uses calls that are deferred to the kernel's timer task: that task runs only when
 * every other task waits, so the waiting thread could wait for it for ever. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tizo.h>

/* What became ready, or happened, for a session. */
typedef enum {
    CliSocketClientEventTcpTxDone = (1 << 0), /* the connection can take more */
    CliSocketClientEventTcpRx = (1 << 3), /* the connection has bytes (or has closed) */
} CliSocketClientEvent;

/* Starts the waiting thread on the listeners; accept_ready is given for every accepted connection. */
void cli_socket_io_start(const int* listen_fds, size_t count, TizoSemaphore* accept_ready);
/* Arms one notification per direction: TcpRx into events when in_fd is readable, TcpTxDone when
 * out_fd is writable, each followed by a give of ready. After cli_socket_io_forget returns the
 * waiting thread touches neither again. Any runtime thread. */
void cli_socket_io_watch(int in_fd, int out_fd, TizoSemaphore* ready, uint32_t* events, bool rx, bool tx);
void cli_socket_io_forget(int in_fd, int out_fd);
/* The next accepted connection, if any, with the addresses of its two ends: false when none
 * waits. A failed accept comes as fd -1 with the error number in *port. */
bool cli_socket_io_take_accepted(int* fd, char* local, char* peer, size_t address_size, int* port);

/* The target's own terminal, when it has one to serve a session on (on the host the computer's
 * terminal in the foreground, made raw so that keys reach the shell as typed, Ctrl+C included):
 * its descriptors, false when there is none. "CliSocketSrv" at start. */
bool cli_socket_io_open_terminal(int* in_fd, int* out_fd);
/* Gives the terminal its own settings back when its session ends. */
void cli_socket_io_close_terminal(void);
/* Ctrl+A x on the terminal: stops the device at once, leaving its storage as it is at that
 * instant (on the host the terminal gets its settings back and the process ends as SIGINT from
 * outside would end it). */
[[noreturn]] void cli_socket_io_stop_device(void);
