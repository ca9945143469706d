/*
 * Gives an application its event plumbing. A key reaches the application's callback on the GUI
 * thread, goes into the queue through debug_app_post and wakes the loop, whose handler takes that
 * one message with debug_app_read. Closing undoes the opening so that the key callback is gone
 * before the queue it posts to is freed.
 */
#include "debug_app.h"

TizoMessageQueue* debug_app_queue_alloc(
    TizoEventLoop* loop, uint32_t count, uint32_t size, TizoEventLoopEventCallback callback, void* context) {
    tizo_check(loop && callback);
    TizoMessageQueue* queue = tizo_message_queue_alloc(count, size);
    tizo_event_loop_subscribe_message_queue(loop, queue, TizoEventLoopEventIn, callback, context);
    return queue;
}

void debug_app_queue_free(TizoEventLoop* loop, TizoMessageQueue* queue) {
    tizo_check(loop && queue);
    // Unsubscribed first, so that the loop does not keep watching a freed queue.
    tizo_event_loop_unsubscribe(loop, queue);
    tizo_message_queue_free(queue);
}

bool debug_app_post(TizoMessageQueue* queue, const void* message, const char* tag) {
    tizo_check(queue && message);
    if(tizo_message_queue_put(queue, message, 0) == TizoStatusOk) return true;
    TIZO_LOG_W(tag, "Event queue full, event dropped");
    return false;
}

void debug_app_read(TizoMessageQueue* queue, void* message) {
    tizo_check(queue && message);
    tizo_check(tizo_message_queue_get(queue, message, 0) == TizoStatusOk);
}

void debug_app_frame_open(DebugAppFrame* frame, uint32_t count, uint32_t size, TizoEventLoopEventCallback on_queue,
    GuiInputCallback on_key, void* context) {
    tizo_check(frame && on_key);
    frame->loop = tizo_event_loop_alloc();
    // The queue must exist before the key callback is added below, since a key may come as soon as
    // the lock is released.
    frame->queue = debug_app_queue_alloc(frame->loop, count, size, on_queue, context);
    frame->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    frame->layer = gui_get_layer(frame->gui, GuiLayerIdMain);
    frame->on_key = on_key;
    gui_lock(frame->gui);
    gui_layer_add_input_callback(frame->layer, on_key, context);
    gui_unlock(frame->gui);
}

void debug_app_frame_close(DebugAppFrame* frame) {
    tizo_check(frame);
    // Key callbacks run under this lock, so once it has been taken and the callback removed, none
    // is still posting.
    gui_lock(frame->gui);
    gui_layer_remove_input_callback(frame->layer, frame->on_key);
    gui_unlock(frame->gui);
    tizo_record_close(RECORD_GUI);
    debug_app_queue_free(frame->loop, frame->queue);
    tizo_event_loop_free(frame->loop);
}
