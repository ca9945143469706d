/* The frame the diagnostic applications share: an event queue subscribed to the application's
 * loop, and the way the GUI thread posts to it. Every call runs on the application's thread except
 * debug_app_post, which the input callbacks call on the GUI thread under gui_lock. */
#pragma once

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A queue of count messages of size bytes, subscribed for In on loop with callback(queue, context). */
TizoMessageQueue* debug_app_queue_alloc(
    TizoEventLoop* loop, uint32_t count, uint32_t size, TizoEventLoopEventCallback callback, void* context);
/* Unsubscribes the queue from loop and frees it. */
void debug_app_queue_free(TizoEventLoop* loop, TizoMessageQueue* queue);

/* Posts without waiting: the GUI thread holds gui_lock and must never wait on an application
 * that may itself be waiting for that lock. A message that finds the queue full is dropped and
 * logged under tag. Returns whether it was queued. */
bool debug_app_post(TizoMessageQueue* queue, const void* message, const char* tag);

/* Takes the message that woke the queue's callback; an empty queue there is a crash. */
void debug_app_read(TizoMessageQueue* queue, void* message);

#ifdef __cplusplus
}
#endif
