/* The byte link between the firmware and the co-processor on the host target: the wiring of the
 * board's co-processor serial port (TX, RX, RTS, CTS) and the co-processor's reset line.
 *
 * The firmware end is a stand-in for that serial port (115200..11.25M baud, 8N1, RTS/CTS, polled
 * bytes and DMA), installed as the intercom's port; it paces its transmitter at the configured
 * rate on kernel time and raises its callbacks in interrupt context. The co-processor end is a
 * peer table, so that either the simulator in-process (tests, virtual time) or the simulator
 * program (./tavrik run) sits there, and so that the board's own serial port can take over the
 * firmware end and keep the same peers. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CoprocLink CoprocLink;

/* What the board wiring needs of a co-processor. Called in interrupt context (or with
 * interrupts masked), except control, which runs on the caller's thread. */
typedef struct {
    /* Bytes that left the firmware's TX pin. */
    void (*receive)(void* peer, const uint8_t* data, size_t size);
    /* The firmware's RTS: high means it cannot take more bytes now. */
    void (*set_cts)(void* peer, bool high);
    void (*reset)(void* peer, bool boot_loader);
    /* One line of its control console; false for a failed command. */
    bool (*control)(void* peer, const char* line, char* reply, size_t reply_size);
} CoprocLinkPeerOps;

CoprocLink* coproc_link_alloc(void);
/* Frees the peer it made (simulator or program). Only once no kernel runs on it. */
void coproc_link_free(CoprocLink* link);

void coproc_link_attach_peer(CoprocLink* link, const CoprocLinkPeerOps* ops, void* peer);
/* Called by the peer, in interrupt context: bytes on the firmware's RX pin, and the peer's RTS
 * (the firmware's CTS). */
void coproc_link_peer_transmit(CoprocLink* link, const uint8_t* data, size_t size);
void coproc_link_peer_set_rts(CoprocLink* link, bool high);

typedef void (*CoprocLinkLogCallback)(const char* line, void* context);
typedef void (*CoprocLinkSimulatorSetup)(CoprocSim* sim, void* context);

/* The in-process simulator's log goes to the callback; by default to standard output. */
void coproc_link_set_simulator_log(CoprocLink* link, CoprocLinkLogCallback log, void* context);

/* Makes an in-process simulator on this link, timed by kernel events, and runs setup on it (to
 * add its services) before it can run. Calls into the simulator from a task afterwards need the
 * state guarded: a critical section. */
CoprocSim* coproc_link_attach_simulator(
    CoprocLink* link, const CoprocSimConfig* config, CoprocLinkSimulatorSetup setup, void* setup_context);

/* Starts the simulator program (its own process, with its state folder) on this link. False,
 * with errno, when it cannot be started. Real time only. */
bool coproc_link_attach_program(CoprocLink* link, const char* program, const char* state_dir);

/* Makes this link the intercom's serial port. */
void coproc_link_install_as_intercom_port(CoprocLink* link);

/* Runs one line on the co-processor's control console (keys, switch, faults, ...). Any thread
 * or task; blocks until the program answers. */
bool coproc_link_control(CoprocLink* link, const char* line, char* reply, size_t reply_size);

/* Registers the board's control words "key", "switch", "encoder" and "coproc" (the whole
 * console), each passed on to the co-processor. */
void coproc_link_register_host_controls(CoprocLink* link);

/* The host firmware's start: a link with the simulator program beside the firmware (real time)
 * or in-process (virtual time), its state in DATA_DIR/coproc, installed as the intercom's port,
 * with its control words. False when the program could not be started (the link then has no
 * co-processor, which the firmware reports as a failed synchronisation). Before the kernel. */
bool coproc_link_host_start(const char* data_dir, bool virtual_time);

/* The program's end of the link is one socket of packets, each a type byte and its payload. */
typedef enum {
    CoprocLinkPacketData = 'D', /* bytes on the wire, either way */
    CoprocLinkPacketRts = 'R', /* from the program: its RTS, payload 1 high or 0 low; to it: ours (its CTS) */
    CoprocLinkPacketReset = 'X', /* to the program: a reset pulse, payload 1 into its boot loader */
    CoprocLinkPacketControl = 'C', /* to the program: one console line */
    CoprocLinkPacketAnswer = 'A', /* from the program: 1 ok or 0 failed, then the reply text */
} CoprocLinkPacket;
#define COPROC_LINK_PACKET_MAX 4096

/* Statistics of the firmware end, for tests and benchmarks. */
typedef struct {
    uint64_t bytes_sent;
    uint64_t bytes_received;
} CoprocLinkStats;
CoprocLinkStats coproc_link_get_stats(CoprocLink* link);

#ifdef __cplusplus
}
#endif
