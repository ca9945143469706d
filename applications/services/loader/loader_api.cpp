/*
 * Turns the calls into messages for the loader thread and blocks the caller until they are
 * handled. Arguments and results are passed as pointers into the caller's frame, which stay valid
 * because the caller does not return before the message's lock is released. The channel getter is
 * the exception and reads the loader directly.
 */
#include "loader_i.h"

namespace {

LoaderMessage make_message(LoaderMessageType type) {
    LoaderMessage message = {};
    message.type = type;
    return message;
}

// The result starts as false, so a handler that writes nothing answers false.
bool bool_request(Loader* loader, LoaderMessage message) {
    LoaderMessageBoolResult result = {};
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

} // namespace

void loader_send_message(Loader* loader, LoaderMessage* message) {
    tizo_check(loader);
    // Recorded here because handlers run on the loader thread, where the current thread is no
    // longer the one that asked.
    message->caller = tizo_thread_get_current_id();
    // The lock has to be in the message before it is queued: the loader thread may handle the
    // message and unlock before this thread begins to wait.
    message->api_lock = api_lock_alloc_locked();
    // Waits without limit while the queue is full. On the loader thread this function would never
    // return, since that thread is the one that has to handle the message.
    tizo_check(tizo_message_queue_put(loader->queue, message, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(message->api_lock);
}

bool loader_lock(Loader* loader) {
    return bool_request(loader, make_message(LoaderMessageTypeLock));
}

void loader_unlock(Loader* loader) {
    LoaderMessage message = make_message(LoaderMessageTypeUnlock);
    loader_send_message(loader, &message);
}

extern "C" {

LoaderStatus loader_start(Loader* loader, const char* name, const char* args, TizoString* error_message) {
    tizo_check(loader);
    tizo_check(name);
    LoaderMessage message = make_message(LoaderMessageTypeStart);
    message.start.name = name;
    message.start.args = args;
    message.start.error_message = error_message;
    LoaderMessageLoaderStatusResult result = {};
    message.status_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

LoaderStatus loader_stop(Loader* loader) {
    LoaderMessage message = make_message(LoaderMessageTypeStop);
    // A zeroed result reads as LoaderStatusOk, so the handler must write its status whenever the
    // stop fails.
    LoaderMessageLoaderStatusResult result = {};
    message.status_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

bool loader_is_locked(Loader* loader) {
    return bool_request(loader, make_message(LoaderMessageTypeIsLocked));
}

bool loader_get_application_name(Loader* loader, TizoString* name) {
    tizo_check(name);
    LoaderMessage message = make_message(LoaderMessageTypeGetApplicationName);
    message.application_name = name;
    return bool_request(loader, message);
}

bool loader_send_signal(Loader* loader, uint32_t signal, void* arg) {
    LoaderMessage message = make_message(LoaderMessageTypeSendCustomSignal);
    message.signal.signal = signal;
    message.signal.arg = arg;
    return bool_request(loader, message);
}

bool loader_set_priority(Loader* loader, size_t priority) {
    LoaderMessage message = make_message(LoaderMessageTypeSetPriority);
    // Points at this function's own parameter, which lives until the loader has answered.
    message.priority = &priority;
    return bool_request(loader, message);
}

size_t loader_get_priority(Loader* loader) {
    // Stays 0 if the handler writes nothing, which is also the answer when no application runs.
    size_t priority = 0;
    LoaderMessage message = make_message(LoaderMessageTypeGetPriority);
    message.priority = &priority;
    loader_send_message(loader, &message);
    return priority;
}

TizoPubSub* loader_get_pubsub(Loader* loader) {
    tizo_check(loader);
    return loader->pubsub;
}

} // extern "C"
