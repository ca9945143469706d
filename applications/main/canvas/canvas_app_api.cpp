/* The calls other threads make: each puts one request into the application's queue and waits
 * for the application thread to answer it. */
#include "canvas_app_i.h"

namespace {

// The event points at this stack frame, which stays valid because the call blocks until the
// answer. The application thread must not call this: it would wait for itself.
bool send_request(CanvasApp* canvas, CanvasAppQueueEvent* event) {
    bool result = false;
    event->result = &result;
    event->lock = api_lock_alloc_locked();
    // Blocks while the queue is full.
    tizo_check(tizo_message_queue_put(canvas->event_queue, event, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(event->lock);
    return result;
}

} // namespace

extern "C" {

CanvasShowStatus canvas_show_elements_status(
    CanvasApp* canvas, const char* app_id, size_t priority, const CanvasElementsArray* elements) {
    tizo_check(canvas);
    tizo_check(app_id);
    tizo_check(elements);
    // Overwritten by the answer.
    CanvasShowStatus status = CanvasShowEnded;
    CanvasAppQueueEvent event = {};
    event.type = CanvasAppEventUpdate;
    event.app_id = tizo_strdup(app_id);
    event.priority = &priority;
    event.status = &status;
    // The request carries its own copies of the list and the id; the answering side frees them, so
    // nothing is freed here.
    canvas_elements_array_init_set(&event.elements, elements);
    send_request(canvas, &event);
    return status;
}

bool canvas_show_elements(CanvasApp* canvas, const char* app_id, size_t priority, const CanvasElementsArray* elements) {
    return canvas_show_elements_status(canvas, app_id, priority, elements) == CanvasShowOk;
}

bool canvas_delete_elements(CanvasApp* canvas, const char* app_id) {
    tizo_check(canvas);
    CanvasAppQueueEvent event = {};
    event.type = CanvasAppEventClear;
    // A null id clears the elements whoever owns them; an id other than the owner's gets false.
    event.app_id = app_id ? tizo_strdup(app_id) : nullptr;
    return send_request(canvas, &event);
}

} // extern "C"
