/* The command "input": dumps the key events, or injects one. */
#include <cstdio>
#include <cstring>

#include <cli.h>

#include "input_i.h"

namespace {

// The depth leaves room for bursts between two reads. The poll time bounds how long dump waits
// before it looks for CTRL+C again.
constexpr uint32_t kDumpQueueDepth = 8;
constexpr uint32_t kDumpPollMs = 100;

void print_usage() {
    puts("Usage: input <command>\r");
    puts("Commands:\r");
    puts("\tdump - Dumps incoming input events\r");
    puts("\tsend <key> <type> - Inject input\r");
}

// The match is exact, against the full names of the public name functions. Without a match *key is
// left as it was.
bool key_from_name(const TizoString* name, InputKey* key) {
    for(uint8_t k = 0; k < InputKeyMAX; k++) {
        if(tizo_string_equal_str(name, input_get_key_name((InputKey)k))) {
            *key = (InputKey)k;
            return true;
        }
    }
    return false;
}

bool type_from_name(const TizoString* name, InputType* type) {
    for(uint8_t t = 0; t < InputTypeMAX; t++) {
        if(tizo_string_equal_str(name, input_get_type_name((InputType)t))) {
            *type = (InputType)t;
            return true;
        }
    }
    return false;
}

void on_event(const void* message, void* context) {
    /* On the publisher's thread: never wait; a full queue drops the event. */
    tizo_message_queue_put(static_cast<TizoMessageQueue*>(context), message, 0);
}

// The queue must exist before the subscription, since on_event writes to it from then on. In the
// same way the subscription ends before the queue is freed, or a late event would be put into
// freed memory.
void dump(PipeSide* pipe) {
    TizoPubSub* events = static_cast<TizoPubSub*>(tizo_record_open("input_events"));
    TizoMessageQueue* queue = tizo_message_queue_alloc(kDumpQueueDepth, sizeof(InputEvent));
    TizoPubSubSubscription* subscription = tizo_pubsub_subscribe(events, on_event, queue);
    puts("Press CTRL+C to stop\r");
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        // A timeout is no error: it leads back to the loop condition, which checks the pipe.
        if(tizo_message_queue_get(queue, &event, kDumpPollMs) != TizoStatusOk) continue;
        printf("key: %s type: %s\r\n", input_get_key_name((InputKey)event.key), input_get_type_name((InputType)event.type));
    }
    tizo_pubsub_unsubscribe(events, subscription);
    tizo_message_queue_free(queue);
    tizo_record_close("input_events");
}

// Publishes one event straight to the subscribers, past the service's loop. A sent Press therefore
// starts no timer and is followed by no Short, Long or Release.
bool send(TizoString* args) {
    TizoString* key_name = tizo_string_alloc();
    TizoString* type_name = tizo_string_alloc();
    InputKey key = InputKeyMAX;
    InputType type = InputTypeMAX;
    // The key is read before the type, and the chain stops at the first failure. Both strings are
    // freed before the result is looked at, so neither path leaks them.
    bool ok = args_read_string_and_trim(args, key_name) && args_read_string_and_trim(args, type_name) &&
              key_from_name(key_name, &key) && type_from_name(type_name, &type);
    tizo_string_free(key_name);
    tizo_string_free(type_name);
    if(!ok) return false;
    TizoPubSub* events = static_cast<TizoPubSub*>(tizo_record_open("input_events"));
    // Sequence number 0, as the event belongs to no press counted by the service.
    InputEvent event = {(uint8_t)key, (uint8_t)type, 0, 0};
    tizo_pubsub_publish(events, &event);
    tizo_record_close("input_events");
    return true;
}

} // namespace

extern "C" void input_cli_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    TizoString* command = tizo_string_alloc();
    // Stays false for an empty line, an unknown command and bad arguments of "send", so these
    // share the usage text.
    bool done = false;
    if(args_read_string_and_trim(args, command)) {
        if(tizo_string_equal_str(command, "dump")) {
            dump(pipe);
            done = true;
        } else if(tizo_string_equal_str(command, "send")) {
            done = send(args);
        }
    }
    if(!done) print_usage();
    tizo_string_free(command);
}
