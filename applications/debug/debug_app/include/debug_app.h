/* The frame the diagnostic applications share: the application's loop with an event queue
 * subscribed to it, its key callback on the GUI's main layer, and the way the GUI thread posts to
 * the queue. Every call runs on the application's thread except debug_app_post, which the input
 * callbacks call on the GUI thread under gui_lock. */
#pragma once

#include <gui.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A queue of count messages of size bytes, subscribed for In on loop with callback(queue, context). */
TizoMessageQueue* debug_app_queue_alloc(
    TizoEventLoop* loop, uint32_t count, uint32_t size, TizoEventLoopEventCallback callback, void* context);
/* Unsubscribes the queue from loop and frees it. */
void debug_app_queue_free(TizoEventLoop* loop, TizoMessageQueue* queue);

/* One application's frame, opened and closed on its thread. */
typedef struct {
    TizoEventLoop* loop;
    TizoMessageQueue* queue;
    Gui* gui;
    GuiLayer* layer; /* the main layer, whose key callback is the application's */
    GuiInputCallback on_key;
} DebugAppFrame;

/* A new loop with a queue of count events of size bytes (on_queue(queue, context) when one
 * comes), the GUI record opened and on_key(event, context) added on the main layer. The
 * application then builds its widgets under gui_lock. */
void debug_app_frame_open(DebugAppFrame* frame, uint32_t count, uint32_t size, TizoEventLoopEventCallback on_queue,
    GuiInputCallback on_key, void* context);
/* After the loop has stopped and the application's widgets are freed: the key callback removed,
 * the GUI record closed, the queue and the loop freed. */
void debug_app_frame_close(DebugAppFrame* frame);

/* Posts without waiting: the GUI thread holds gui_lock and must never wait on an application
 * that may itself be waiting for that lock. A message that finds the queue full is dropped and
 * logged under tag. Returns whether it was queued. */
bool debug_app_post(TizoMessageQueue* queue, const void* message, const char* tag);

/* Takes the message that woke the queue's callback; an empty queue there is a crash. */
void debug_app_read(TizoMessageQueue* queue, void* message);

#ifdef __cplusplus
}
#endif
