/* The command line over TCP: every connection gets its own shell on the main registry
 * CLI_RECORD, with the main greeting; bytes pass through unchanged both ways (no telnet option
 * handling, no login).
 *
 * A session has no login, so it is offered only to peers on the device's own links: the local
 * host and the computer on the USB network (a peer on that link at one of its lease addresses);
 * a peer from any other network is told so in one line and closed, and so is a connection
 * beyond the session limit or the peer's share of it. A session of a connection ends after a
 * while without input.
 *
 * On the host target the listener is a socket of the computer on 127.0.0.1, port 23 when it can
 * be bound and otherwise a free port, which the log names; peers from the other loopback
 * addresses stand for Wi-Fi peers. When the firmware's standard input is a terminal, that
 * terminal gets a session of its own as well. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SOCKET_PORT 23
/* Sessions open at once (the terminal's included); each costs its two threads, a shell and a
 * pipe of 8 KiB each way. A connection beyond them is told so in one line and closed. */
#define CLI_SOCKET_SESSION_LIMIT 8
/* Of those, the most one peer holds: the local host and the USB computer each keep a place the
 * other cannot take. */
#define CLI_SOCKET_SESSIONS_PER_PEER 6
/* A connection's session without any input for this long is told so and closed (the terminal's
 * never is), so that forgotten sessions give their places back. */
#define CLI_SOCKET_IDLE_TIMEOUT_MS (10u * 60u * 1000u)
/* A session the USB computer opened ends within this time of the cable being unplugged or the
 * bus suspended: the trust it was admitted by is gone. */
#define CLI_SOCKET_CABLE_CHECK_MS 1000u
/* Refusals are logged at most once in this time, with a count of those not logged. */
#define CLI_SOCKET_REFUSAL_LOG_MS 10000u
#define CLI_SOCKET_BUSY_LINE "Too many command-line sessions, try again later\r\n"
#define CLI_SOCKET_IDLE_LINE "\r\nNo input for a while, closing the session\r\n"
#define CLI_SOCKET_NOT_HERE_LINE "The command line is not open to this network\r\n"

/* Start-up hook (on its "Hook thread"): waits for the network start-up and CLI_RECORD, starts
 * listening and, on the host, offers the terminal session. */
void cli_socket_on_system_start(void);

/* The port the listener is bound to; 0 before the hook ran. Any thread. */
uint16_t cli_socket_get_port(void);

/* The idle time-out of sessions started from now on (CLI_SOCKET_IDLE_TIMEOUT_MS unless a test
 * asks for another). Any thread. */
void cli_socket_set_idle_timeout_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif
