/*
 * Hands out the serial ports to one owner at a time and lends the configured port to the log while
 * nobody owns it. Public calls put a message in a queue and block until the broker thread has
 * handled it, so after start-up the handle table and the log state are changed on that thread
 * alone and need no lock. Acquiring the log's port closes the log first; releasing it opens the
 * log again.
 */
#include "tizo_hal_serial_control.h"

#include <tizo.h>

#include "tizo_hal_i.h"

namespace {

// The values index the handler table, so both must keep the same order.
typedef enum {
    TizoHalSerialControlMessageTypeStop = 0,
    TizoHalSerialControlMessageTypeAcquire = 1,
    TizoHalSerialControlMessageTypeRelease = 2,
    TizoHalSerialControlMessageTypeIsMivo = 3,
    TizoHalSerialControlMessageTypeLogging = 4,
} TizoHalSerialControlMessageType;

typedef struct {
    TizoHalSerialId id;
    uint32_t baud_rate;
} TizoHalSerialControlMessageInputLogging;

// The input and output point to the sender's variables, which stay alive because the sender waits
// on the lock.
typedef struct {
    TizoHalSerialControlMessageType type;
    TizoApiLock api_lock;
    void* input;
    void* output;
} TizoHalSerialControlMessage;

typedef struct {
    TizoHalSerialHandle handles[TizoHalSerialIdMax];
    TizoMessageQueue* queue;
    TizoThread* thread;
    // The value TizoHalSerialIdMax means that no port is set aside for the log.
    TizoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    TizoLogHandler log_handler;
    // Null while the log has no open port, for instance while another owner holds the configured
    // one.
    TizoHalSerialHandle* log_serial;
} TizoHalSerialControl;

TizoHalSerialControl* g_control = nullptr;

void log_write(const uint8_t* data, size_t size, void* context) {
    if(size == 0) return;
    tizo_hal_serial_tx(static_cast<TizoHalSerialHandle*>(context), data, size, TizoWaitForever);
}

// Closes the current log port, if there is one, then opens the given one; null only closes. The
// log handler is removed before the port is closed and added after the new one is open, because
// log_write on a closed port would crash.
void set_log_handle(TizoHalSerialControl* c, TizoHalSerialHandle* handle) {
    if(c->log_serial) {
        tizo_log_remove_handler(c->log_handler.callback, c->log_handler.context);
        tizo_hal_serial_deinit(c->log_serial);
        c->log_serial = nullptr;
    }
    if(handle) {
        tizo_hal_serial_init(handle, c->log_config_serial_baud_rate);
        c->log_handler = TizoLogHandler{log_write, handle};
        c->log_serial = handle;
        tizo_log_add_handler(log_write, handle);
    }
}

bool handle_stop(TizoHalSerialControl*, TizoHalSerialControlMessage*) {
    return false;
}

bool handle_acquire(TizoHalSerialControl* c, TizoHalSerialControlMessage* m) {
    TizoHalSerialId id = *static_cast<TizoHalSerialId*>(m->input);
    TizoHalSerialHandle** out = static_cast<TizoHalSerialHandle**>(m->output);
    TizoHalSerialHandle* handle = &c->handles[id];
    // Only a real owner counts as use; a port that merely carries the log can still be acquired.
    if(handle->in_use) {
        *out = nullptr;
        return true;
    }
    // Closes the port as well, so the new owner can call tizo_hal_serial_init without hitting its
    // "already open" crash.
    if(id == c->log_config_serial_id) set_log_handle(c, nullptr);
    handle->in_use = true;
    *out = handle;
    return true;
}

bool handle_release(TizoHalSerialControl* c, TizoHalSerialControlMessage* m) {
    TizoHalSerialHandle* handle = static_cast<TizoHalSerialHandle*>(m->input);
    if(!handle->in_use) tizo_crash("SerialControl: release of a free port");
    // Closing here is harmless if the owner already did it or never opened the port.
    tizo_hal_serial_deinit(handle);
    handle->in_use = false;
    if(handle->id == c->log_config_serial_id) set_log_handle(c, handle);
    return true;
}

bool handle_in_use(TizoHalSerialControl* c, TizoHalSerialControlMessage* m) {
    TizoHalSerialId id = *static_cast<TizoHalSerialId*>(m->input);
    *static_cast<bool*>(m->output) = c->handles[id].in_use;
    return true;
}

// The setting is stored even if the port is taken. If its owner holds it at that moment, the log
// stays closed and handle_release opens it later at the stored rate.
bool handle_logging(TizoHalSerialControl* c, TizoHalSerialControlMessage* m) {
    auto* input = static_cast<TizoHalSerialControlMessageInputLogging*>(m->input);
    c->log_config_serial_id = input->id;
    c->log_config_serial_baud_rate = input->baud_rate;
    TizoHalSerialHandle* handle = nullptr;
    if(input->id < TizoHalSerialIdMax && !c->handles[input->id].in_use) handle = &c->handles[input->id];
    set_log_handle(c, handle);
    return true;
}

typedef bool (*Handler)(TizoHalSerialControl*, TizoHalSerialControlMessage*);
const Handler kHandlers[] = {handle_stop, handle_acquire, handle_release, handle_in_use, handle_logging};

int32_t broker_thread(void* context) {
    TizoHalSerialControl* c = static_cast<TizoHalSerialControl*>(context);
    bool running = true;
    // After a stop the messages already queued are still served, so their senders do not stay
    // blocked.
    while(running || tizo_message_queue_get_count(c->queue) > 0) {
        TizoHalSerialControlMessage m;
        tizo_check(tizo_message_queue_get(c->queue, &m, TizoWaitForever) == TizoStatusOk);
        if((unsigned)m.type >= COUNT_OF(kHandlers)) tizo_crash("SerialControl: invalid message");
        if(!kHandlers[m.type](c, &m)) running = false;
        // The lock opens only after the handler has written its output. From here on the input and
        // output must not be touched, as the sender may have returned.
        if(m.api_lock) api_lock_unlock(m.api_lock);
    }
    return 0;
}

// Must not be called from the broker thread, which would then wait for itself.
void send(TizoHalSerialControlMessageType type, void* input, void* output) {
    TizoHalSerialControlMessage m{type, api_lock_alloc_locked(), input, output};
    tizo_check(tizo_message_queue_put(g_control->queue, &m, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(m.api_lock);
}

} // namespace

extern "C" {

void tizo_hal_serial_control_init(void) {
    if(g_control) tizo_crash("SerialControl: already initialised");
    TizoHalSerialControl* c = static_cast<TizoHalSerialControl*>(tizo_calloc(1, sizeof(TizoHalSerialControl)));
    for(int i = 0; i < TizoHalSerialIdMax; i++) c->handles[i] = TizoHalSerialHandle{(TizoHalSerialId)i, false};
    c->queue = tizo_message_queue_alloc(8, sizeof(TizoHalSerialControlMessage));
    c->thread = tizo_thread_alloc_service("SerialControlDriver", 768, broker_thread, c);
    tizo_thread_set_priority(c->thread, TizoThreadPriorityHighest);
    // Zero would be a valid port id, so the "no log port" value has to be set explicitly.
    c->log_config_serial_id = TizoHalSerialIdMax;
    // Has to be set before the logging call below, which returns silently without it; the thread
    // must also run by then, since that call waits for its answer.
    g_control = c;
    tizo_thread_start(c->thread);
    tizo_hal_serial_control_set_logging_config(TizoHalSerialIdUsart6, 230400);
}

// Returns null if the port already has an owner. The port comes back closed, and the caller opens
// it with its own baud rate.
TizoHalSerialHandle* tizo_hal_serial_control_acquire(TizoHalSerialId id) {
    if(!g_control) tizo_crash("SerialControl: not initialised");
    tizo_check((unsigned)id < TizoHalSerialIdMax);
    TizoHalSerialHandle* handle = nullptr;
    send(TizoHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

// Accepts only a handle that is in use, so releasing twice crashes.
void tizo_hal_serial_control_release(TizoHalSerialHandle* handle) {
    if(!g_control) tizo_crash("SerialControl: not initialised");
    tizo_check(handle);
    send(TizoHalSerialControlMessageTypeRelease, handle, nullptr);
}

void tizo_hal_serial_control_set_logging_config(TizoHalSerialId id, uint32_t baud_rate) {
    // An id equal to TizoHalSerialIdMax passes on purpose of the check's bound: it switches the
    // log port off.
    if((unsigned)id > TizoHalSerialIdMax) tizo_crash("SerialControl: invalid port");
    if(baud_rate < 9600 || baud_rate > 4000000) tizo_crash("SerialControl: invalid baud rate");
    if(!g_control) return;
    TizoHalSerialControlMessageInputLogging input{id, baud_rate};
    send(TizoHalSerialControlMessageTypeLogging, &input, nullptr);
}

void tizo_hal_serial_control_host_reset_state(void) {
    g_control = nullptr;
}

} // extern "C"
