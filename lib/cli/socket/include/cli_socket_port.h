/* The session server's wait on its sockets and terminal, which the target gives (on the host,
 * targets/host/cli_socket_io): all waiting happens on one thread outside the scheduler, which,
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
