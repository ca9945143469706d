/* Control of the simulated board from outside the process: `./tavrik ctl DATA_DIR COMMAND...`
 * reaches the running device through a local socket in its data folder. Each part of the board
 * registers the commands it answers (battery, USB, keys, screenshots, ...).
 *
 * Handlers run on the control thread, which is outside the scheduler: like an interrupt handler
 * they may only use interrupt-safe kernel calls (inside host_isr_enter/host_isr_exit), or change
 * the simulated hardware itself. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostControlReply HostControlReply;

/* argv[0] is the command word. Returns false for a failed command (the reply says why). */
typedef bool (*HostControlHandler)(int argc, const char* const* argv, HostControlReply* reply, void* context);

/* Registers a command word; a second registration of the same word replaces the first. Any thread. */
void host_control_register(const char* command, const char* help, HostControlHandler handler, void* context);

/* Appends text to the reply of the command being answered. */
void host_control_reply(HostControlReply* reply, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Starts answering on the socket "control.sock" in the folder; false when it cannot listen. */
bool host_control_start(const char* data_dir);
void host_control_stop(void);

/* Runs one command line as if it had come over the socket; returns the reply text, which starts
 * with "ok" or "error". For tests. */
const char* host_control_execute(const char* line);

#ifdef __cplusplus
}
#endif
