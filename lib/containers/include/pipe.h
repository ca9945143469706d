/* Pipe: a two-way byte channel between two parties (for example a command-line shell and the
 * transport serving it), made of two stream buffers. Each end, a side, sends into one buffer and
 * receives from the other; a side can be attached to an event loop to hear of arriving data,
 * freed space and a broken pipe, and installed as a thread's standard input and output. Each
 * side is used by one thread at a time. */
#pragma once

#include <core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef struct {
    size_t capacity;
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* side, void* context);

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
/* Each side's settings describe what that side receives. */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
PipeState pipe_state(PipeSide* side);
/* Breaks the pipe; the side stays allocated. */
void pipe_close(PipeSide* side);
/* The side must be detached. The last side to go frees the pipe. */
void pipe_free(PipeSide* side);
/* Blocks until every byte is in, or returns fewer once the pipe is broken. */
size_t pipe_send(PipeSide* side, const void* data, size_t length);
/* Blocks until length bytes came, or returns fewer once the pipe is broken. */
size_t pipe_receive(PipeSide* side, void* data, size_t length);
size_t pipe_bytes_available(PipeSide* side);
size_t pipe_spaces_available(PipeSide* side);
/* Makes the side the calling thread's standard output and input. */
void pipe_install_as_stdio(PipeSide* side);
void pipe_attach_to_event_loop(PipeSide* side, TizoEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* side);
void pipe_set_callback_context(PipeSide* side, void* context);
/* flags: only TizoEventLoopEventFlagEdge and TizoEventLoopEventFlagOnce; none removes the callback. */
void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, TizoEventLoopEvent flags);
void pipe_set_space_freed_callback(PipeSide* side, PipeSideSpaceFreedCallback callback, TizoEventLoopEvent flags);
void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, TizoEventLoopEvent flags);
/* Copies from source to destination (none discards) until the terminator has been received; the
 * terminator is not copied. False when the source broke first or the destination took less. */
bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator);

#ifdef __cplusplus
}
#endif
