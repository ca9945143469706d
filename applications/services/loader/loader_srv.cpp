/*
 * Keeps at most one application running and changes the slot that holds it on one service thread
 * only. Requests arrive as messages on a queue; on_queue picks the handler by message type, lets
 * it write its answer through the message's pointers, then releases the waiting sender. A start
 * fills the slot, while a stop merely signals the application: the slot empties when the thread's
 * end comes back as a message of its own. A reservation occupies the same slot without a thread,
 * so starts are refused until it is undone.
 */
#include <cstring>

#include <tizo_hal.h>

#include "loader_i.h"

#define TAG LOADER_TAG

namespace {

/* Settings applications first, as the menus find them; then system, debug and main ones. */
const TavrikInternalApplication* find_application(const char* name) {
    // Name and id must match exactly, case included, and the first hit wins. With rows named
    // "Twin" in both the settings and the debug table, "Twin" gives the settings row, and the
    // debug row is reached only by its id.
    const TavrikInternalApplicationList tables[] = {
        {TAVRIK_SETTINGS_APPS, TAVRIK_SETTINGS_APPS_COUNT},
        {TAVRIK_SYSTEM_APPS, TAVRIK_SYSTEM_APPS_COUNT},
        {TAVRIK_DEBUG_APPS, TAVRIK_DEBUG_APPS_COUNT},
        {TAVRIK_APPS, TAVRIK_APPS_COUNT},
    };
    for(const TavrikInternalApplicationList& table : tables) {
        for(size_t i = 0; i < table.count; i++) {
            const TavrikInternalApplication* row = &table.list[i];
            if(strcmp(row->name, name) == 0 || strcmp(row->appid, name) == 0) return row;
        }
    }
    return nullptr;
}

// The two conditions exclude each other: handle_lock reserves only an empty slot, and a start is
// refused while the slot is reserved.
bool slot_occupied(const Loader* loader) {
    return loader->app.thread || loader->app.reserved;
}

void publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event = {type};
    tizo_pubsub_publish(loader->pubsub, &event);
}

/* Runs on "Init", where every thread's end is reported. */
void on_application_state(TizoThread* thread, TizoThreadState state, void* context) {
    UNUSED(thread);
    // Joining and freeing are left to the loader thread, so the slot's fields are never touched
    // from this callback.
    if(state != TizoThreadStateStopped) return;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeAppClosed;
    loader_send_message(static_cast<Loader*>(context), &message);
}

LoaderStatus start_application(Loader* loader, const LoaderMessageStartByName* start, TizoString* text) {
    if(slot_occupied(loader)) {
        // A reservation has no thread whose name could be shown.
        const char* running =
            loader->app.thread ? tizo_thread_get_name(tizo_thread_get_id(loader->app.thread)) : "reserved slot";
        tizo_string_printf(text, "Loader is locked, please close the \"%s\" first", running);
        return LoaderStatusErrorAppStarted;
    }
    const TavrikInternalApplication* row = find_application(start->name);
    if(!row) {
        tizo_string_printf(text, "Application \"%s\" not found", start->name);
        return LoaderStatusErrorUnknownApp;
    }

    TIZO_LOG_I(TAG, "Starting %s", row->name);
    // Both refusals have returned by now, so a refused start publishes nothing.
    publish(loader, LoaderEventTypeApplicationBeforeLoad);

    // Null and empty arguments both leave args null, and the application gets a null context.
    // Otherwise it gets the loader's own copy, because the sender's string may be gone once the
    // request is answered; handle_app_closed frees the copy.
    if(start->args && start->args[0]) {
        tizo_check(loader->app.args == nullptr);
        loader->app.args = tizo_strdup(start->args);
    }
    TizoThread* thread = tizo_thread_alloc_ex(row->name, (uint32_t)row->stack_size, row->app, loader->app.args);
    loader->app.thread = thread;
    loader->app.priority = LOADER_DEFAULT_PRIORITY;
    tizo_thread_set_appid(thread, row->appid);
    if(tizo_hal_memory_get_heap_track_mode() == TizoHalMemoryHeapTrackModeNone) {
        tizo_thread_disable_heap_trace(thread);
    } else {
        tizo_thread_enable_heap_trace(thread);
    }
    // insomniac remembers that insomnia was entered, so that handle_app_closed makes exactly one
    // matching exit.
    if(!(row->flags & TavrikInternalApplicationFlagInsomniaSafe)) {
        tizo_hal_power_insomnia_enter();
        loader->app.insomniac = true;
    }
    // Callback and context are in place before the thread starts: the end of a very short
    // application would otherwise go unreported and the slot would stay occupied.
    tizo_thread_set_state_callback(thread, on_application_state);
    tizo_thread_set_state_context(thread, loader);
    tizo_thread_start(thread);
    tizo_string_set_str(text, "App started");
    return LoaderStatusOk;
}

void handle_start(Loader* loader, LoaderMessage* message) {
    TizoString* text = tizo_string_alloc();
    LoaderStatus status = start_application(loader, &message->start, text);
    // A sender that gave a string gets the text on success too. Without one, a failure leaves only
    // its number in the log, such as "Status [3]" for an unknown name.
    if(message->start.error_message) {
        tizo_string_set(message->start.error_message, text);
        if(status != LoaderStatusOk) TIZO_LOG_E(TAG, "Status [%d]: %s", (int)status, tizo_string_get_cstr(text));
    } else if(status != LoaderStatusOk) {
        TIZO_LOG_E(TAG, "Status [%d]", (int)status);
    }
    tizo_string_free(text);
    message->status_value->value = status;
}

void handle_stop(Loader* loader, LoaderMessage* message) {
    if(!loader->app.thread) {
        message->status_value->value = LoaderStatusErrorAppNotRunning;
    } else if(tizo_thread_signal(loader->app.thread, LOADER_SIGNAL_STOP, nullptr)) {
        message->status_value->value = LoaderStatusOk;
    } else {
        message->status_value->value = LoaderStatusErrorNoSignalHandler;
    }
}

void handle_app_closed(Loader* loader, LoaderMessage* message) {
    UNUSED(message);
    TizoThread* thread = loader->app.thread;
    tizo_check(thread);
    // The join comes first: until the thread has finished it may still read args, and its return
    // code is not final.
    tizo_thread_join(thread);
    TIZO_LOG_I(TAG, "App returned: %li", (long)tizo_thread_get_return_code(thread));
    if(loader->app.args) {
        tizo_free(loader->app.args);
        loader->app.args = nullptr;
    }
    if(loader->app.insomniac) {
        tizo_hal_power_insomnia_exit();
        loader->app.insomniac = false;
    }
    tizo_thread_free(thread);
    loader->app.thread = nullptr;
    loader->app.priority = 0;
    TIZO_LOG_I(TAG, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
    // Published last, when the slot is already empty and the thread, arguments and insomnia have
    // been given back.
    publish(loader, LoaderEventTypeApplicationStopped);
}

// Test and reservation happen within one message on the loader thread, so no start can slip in
// between them.
void handle_lock(Loader* loader, LoaderMessage* message) {
    const bool free_slot = !slot_occupied(loader);
    if(free_slot) loader->app.reserved = true;
    message->bool_value->value = free_slot;
}

void handle_unlock(Loader* loader, LoaderMessage* message) {
    UNUSED(message);
    // Unlocking a slot that is not reserved crashes, so a running application cannot be pushed out
    // this way.
    tizo_check(loader->app.reserved && !loader->app.thread);
    loader->app.reserved = false;
}

void handle_is_locked(Loader* loader, LoaderMessage* message) {
    message->bool_value->value = slot_occupied(loader);
}

void handle_get_application_name(Loader* loader, LoaderMessage* message) {
    if(!loader->app.thread) {
        message->bool_value->value = false;
        return;
    }
    tizo_string_set_str(message->application_name, tizo_thread_get_name(tizo_thread_get_id(loader->app.thread)));
    message->bool_value->value = true;
}

void handle_send_custom_signal(Loader* loader, LoaderMessage* message) {
    // False has two meanings: nothing is running, or the application did not accept the signal.
    message->bool_value->value =
        loader->app.thread && tizo_thread_signal(loader->app.thread, message->signal.signal, message->signal.arg);
}

void handle_set_priority(Loader* loader, LoaderMessage* message) {
    bool own = false;
    if(loader->app.thread) {
        const char* caller = tizo_thread_get_appid(message->caller);
        const char* running = tizo_thread_get_appid(tizo_thread_get_id(loader->app.thread));
        // Ownership goes by application id, not by thread: another thread with the same id may set
        // the priority too, one without an id may not.
        own = caller && running && strcmp(caller, running) == 0;
    }
    if(own) loader->app.priority = *message->priority;
    message->bool_value->value = own;
}

void handle_get_priority(Loader* loader, LoaderMessage* message) {
    *message->priority = loader->app.thread ? loader->app.priority : 0;
}

void on_queue(void* object, void* context) {
    UNUSED(object);
    Loader* loader = static_cast<Loader*>(context);
    LoaderMessage message;
    if(tizo_message_queue_get(loader->queue, &message, 0) != TizoStatusOk) return;
    tizo_check(message.type < LoaderMessageTypeCount);
    loader_handlers[message.type](loader, &message);
    tizo_check(message.api_lock);
    // Unlocked last, since the handler writes through pointers the sender supplied, and the sender
    // may drop them as soon as it wakes.
    api_lock_unlock(message.api_lock);
}

} // namespace

// on_queue indexes this table by message type, so the order must follow the LoaderMessageType
// values.
const LoaderMessageHandler loader_handlers[LoaderMessageTypeCount] = {
    handle_start,
    handle_stop,
    handle_app_closed,
    handle_lock,
    handle_unlock,
    handle_is_locked,
    handle_get_application_name,
    handle_send_custom_signal,
    handle_set_priority,
    handle_get_priority,
};

Loader* loader_alloc(void) {
    Loader* loader = static_cast<Loader*>(tizo_malloc(sizeof(Loader)));
    loader->event_loop = tizo_event_loop_alloc();
    /* One slot: concurrent callers wait their turn at the queue. */
    loader->queue = tizo_message_queue_alloc(1, sizeof(LoaderMessage));
    loader->pubsub = tizo_pubsub_alloc();
    tizo_event_loop_subscribe_message_queue(loader->event_loop, loader->queue, TizoEventLoopEventIn, on_queue, loader);
    return loader;
}

extern "C" int32_t loader_srv(void* context) {
    UNUSED(context);
    Loader* loader = loader_alloc();
    // The record exists before the autorun application starts, so that application can find the
    // loader; its requests are handled once the event loop runs.
    tizo_record_create(RECORD_LOADER, loader);
    if(TAVRIK_AUTORUN_APP_NAME && TAVRIK_AUTORUN_APP_NAME[0]) {
        TIZO_LOG_I(TAG, "Starting autorun app: %s", TAVRIK_AUTORUN_APP_NAME);
        TizoString* text = tizo_string_alloc();
        LoaderMessageStartByName start = {TAVRIK_AUTORUN_APP_NAME, nullptr, nullptr};
        // Called directly, not through the queue: a request from this thread would wait for an
        // answer that only its own event loop, not yet running, could give.
        LoaderStatus status = start_application(loader, &start, text);
        if(status != LoaderStatusOk) TIZO_LOG_E(TAG, "Status [%d]: %s", (int)status, tizo_string_get_cstr(text));
        tizo_string_free(text);
    }
    tizo_event_loop_run(loader->event_loop);
    tizo_crash("Loader event loop stopped");
}
