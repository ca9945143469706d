/* The co-processor on the board of the host target: what is wired to the far end of USART1
 * (its TX and RX), its RTS on the firmware's CTS (PB4), the firmware's RTS (PB3) on its CTS,
 * and its reset (PA4, active low) and boot strap (PC7, low at the release of reset: the boot
 * loader) inputs. The firmware reaches it through its own serial driver and pins only.
 *
 * The co-processor is either the simulator in-process (tests, virtual time) or the simulator
 * program (./tavrik run). What the board does to it reaches it in interrupt context, in order,
 * by kernel events at the time it happened; while the reset line is low the co-processor hears
 * nothing and leaves its RTS undriven (the firmware's pull-up reads high). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <coproc_sim.h>
#include <coproc_sim_bootloader.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CoprocLink CoprocLink;

/* The co-processor's time from the release of reset to its RTS going low, as the simulator and
 * the program both boot. */
#define COPROC_LINK_BOOT_MS 50
/* How long the host firmware waits for the simulator program to set itself up. */
#define COPROC_LINK_PROGRAM_START_MS 60000
/* The firmware's rate on the link: the in-process simulator paces its transmitter at it. */
#define COPROC_LINK_BAUD_RATE 11250000

/* Wires a co-processor (without a peer yet) to the board's USART1 and pins. One at a time;
 * after the board has powered on, since that lets go of every pin driven from outside. */
CoprocLink* coproc_link_alloc(void);
/* Unwires it and frees the peer it made (simulator or program). Only once no kernel runs on it. */
void coproc_link_free(CoprocLink* link);

typedef void (*CoprocLinkLogCallback)(const char* line, void* context);
typedef void (*CoprocLinkSimulatorSetup)(CoprocSim* sim, void* context);

/* The in-process simulator's log goes to the callback; by default to standard output. */
void coproc_link_set_simulator_log(CoprocLink* link, CoprocLinkLogCallback log, void* context);

/* Makes an in-process simulator on this link, timed by kernel events, and runs setup on it (to
 * add its services) before it can run. Calls into the simulator from a task afterwards need the
 * state guarded: a critical section. */
CoprocSim* coproc_link_attach_simulator(
    CoprocLink* link, const CoprocSimConfig* config, CoprocLinkSimulatorSetup setup, void* setup_context);

/* Starts the simulator program (its own process, with its state folder) on this link and waits
 * until it has set itself up (state read, keys made), so that its start-up, however long a
 * loaded host makes it, is over before the firmware resets it and counts the time to its
 * presence. False, with errno, when it cannot be started; ETIMEDOUT when it did not get ready
 * within COPROC_LINK_PROGRAM_START_MS (it stays attached and may still come up). Real time
 * only. */
bool coproc_link_attach_program(CoprocLink* link, const char* program, const char* state_dir);

/* Runs one line on the co-processor's control console (keys, switch, faults, ...). Any thread
 * or task; blocks until the program answers. */
bool coproc_link_control(CoprocLink* link, const char* line, char* reply, size_t reply_size);

/* The boot loader at the far end of USART2 (entered by the reset with the strap low): one line
 * of its console, the words after "bootloader" (see coproc_sim_bootloader.h), and its figures.
 * Any thread or task. */
bool coproc_link_bootloader_control(CoprocLink* link, int argc, const char* const* argv, char* reply, size_t reply_size);
/* What the simulated boot loader counted (line rates, packets, NAKs, the image it took and its
 * CRC): the far end's view of a flash, which the firmware side cannot see, kept for the
 * flasher's tests to check against what they sent. */
CoprocBootLoaderStats coproc_link_bootloader_stats(CoprocLink* link);

/* The host firmware's start: a link with the simulator program beside the firmware (real time)
 * or in-process (virtual time), its state in DATA_DIR/coproc, with the board's control words
 * "key", "switch", "encoder" and "coproc" (the whole console) passed on to it. False
 * when the program could not be started (the link then has no co-processor, which the firmware
 * reports as a failed synchronisation). After the board has powered on, before the kernel. */
bool coproc_link_host_start(const char* data_dir, bool virtual_time);

/* The program's end of the link is one socket of packets, each a type byte and its payload. */
typedef enum {
    CoprocLinkPacketData = 'D', /* bytes on the wire, either way */
    CoprocLinkPacketRts = 'R', /* from the program: its RTS, payload 1 high or 0 low; to it: ours (its CTS) */
    CoprocLinkPacketReset = 'X', /* to the program: a reset pulse, payload 1 into its boot loader */
    CoprocLinkPacketControl = 'C', /* to the program: one console line */
    CoprocLinkPacketAnswer = 'A', /* from the program: 1 ok or 0 failed, then the reply text */
    CoprocLinkPacketReady = 'Y', /* from the program, once: set up and serving the link */
} CoprocLinkPacket;
#define COPROC_LINK_PACKET_MAX 4096

#ifdef __cplusplus
}
#endif
