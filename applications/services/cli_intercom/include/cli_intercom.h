/* The co-processor shell relay: connects one local byte pipe at a time to the co-processor's own
 * command shell over intercom channel 4. What is written into the pipe goes to that shell; its
 * output comes back into the pipe. "CliIntercomSrv" publishes the record "cli_intercom". */
#pragma once

#include <core/base.h>
#include <pipe.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

typedef struct CliIntercom CliIntercom;

/* Attaches the pipe end and opens a session on the co-processor. ChannelTaken while another
 * session is attached; Timeout when the co-processor did not take the request. When the
 * session ends the relay detaches the pipe end, and closes it when asked; the caller still
 * frees it. Blocks until the relay has answered. Threads only. */
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* instance, PipeSide* pipe, bool close_pipe_on_detach);
/* Returns when the current session has ended; at once when there is none. Threads only. */
void cli_intercom_join(CliIntercom* instance);

/* Service entry of "CliIntercomSrv". */
int32_t cli_intercom_srv(void* context);

/* Command "sl_cli": the session becomes the co-processor's console until the co-processor ends
 * it or the session breaks. */
void cli_command_sl_cli(PipeSide* pipe, TizoString* args, void* context);
/* Runs one command on the co-processor's shell and copies its answer (the text between the
 * command's line end and the next prompt) into out. False when the relay is missing or taken,
 * or the co-processor did not answer within 5 s. Blocks; threads only. */
bool cli_command_sl_cli_send_command_get_response(PipeSide* out, const char* command);

#ifdef __cplusplus
}
#endif
