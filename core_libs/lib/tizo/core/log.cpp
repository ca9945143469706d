/* The log: one recursive mutex serialises all output, so whole lines never interleave. */
#include "log.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <print.h>

#include "check.h"
#include "kernel.h"
#include "kernel_objects.h"
#include "memmgr.h"

const TizoLogLevelDescription TIZO_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", TizoLogLevelDefault},
    {"none", TizoLogLevelNone},
    {"error", TizoLogLevelError},
    {"warn", TizoLogLevelWarn},
    {"info", TizoLogLevelInfo},
    {"debug", TizoLogLevelDebug},
    {"trace", TizoLogLevelTrace},
};

namespace {

struct TizoLogParams {
    TizoLogLevel log_level = TizoLogLevelInfo;
    // Null until tizo_log_init; until then formatted lines and output from tasks are dropped.
    TizoMutex* mutex = nullptr;
    std::vector<TizoLogHandler> tx_handlers; /* newest first */
};

TizoLogParams g_log;

// The caller holds the mutex or, where it cannot wait, has found that nobody does.
void call_handlers(const uint8_t* data, size_t size) {
    /* A handler may add or remove handlers (on this thread, the mutex is recursive): the list
     * as it was is copied first, onto the stack while it is short, so a line allocates nothing. */
    constexpr size_t kOnStack = 8;
    size_t count = g_log.tx_handlers.size();
    if(count <= kOnStack) {
        TizoLogHandler handlers[kOnStack];
        std::copy(g_log.tx_handlers.begin(), g_log.tx_handlers.end(), handlers);
        // A handler removed by an earlier one in this loop is still called for this piece, so its
        // context must stay valid until the output is done.
        for(size_t i = 0; i < count; i++) handlers[i].callback(data, size, handlers[i].context);
        return;
    }
    std::vector<TizoLogHandler> handlers = g_log.tx_handlers;
    for(const TizoLogHandler& h : handlers) h.callback(data, size, h.context);
}

/* With the scheduler not running a wait for the lock could never end. */
uint32_t lock_wait() {
    return tizo_kernel_is_running() ? TizoWaitForever : 0;
}

bool log_mutex_owned_by_anyone() {
    // Any owner counts, even the interrupted task: it may be halfway through a line or a change to
    // the handler list.
    return g_log.mutex && tizo_mutex_get_owner(g_log.mutex) != nullptr;
}

void put_decoration(TizoLogLevel level, const char** colour, const char** letter) {
    switch(level) {
    case TizoLogLevelError: *colour = "\033[0;31m", *letter = "E"; break;
    case TizoLogLevelWarn: *colour = "\033[0;33m", *letter = "W"; break;
    case TizoLogLevelInfo: *colour = "\033[0;32m", *letter = "I"; break;
    case TizoLogLevelDebug: *colour = "\033[0;34m", *letter = "D"; break;
    case TizoLogLevelTrace: *colour = "\033[0;35m", *letter = "T"; break;
    default: *colour = "\033[0m", *letter = " "; break;
    }
}

} // namespace

extern "C" {

void tizo_log_init(void) {
    g_log.log_level = TizoLogLevelInfo;
    g_log.mutex = tizo_mutex_alloc(TizoMutexTypeRecursive);
    g_log.tx_handlers.clear();
}

void tizo_log_print_vformat(TizoLogLevel level, const char* tag, const char* format, va_list args) {
    // Tested before the lock, so a line that is filtered out never waits.
    if(level > g_log.log_level || !g_log.mutex) return;
    // Held from header to line end. The nested tizo_log_tx calls take it again, which needs the
    // recursive type. In an interrupt handler the acquire fails and the line is dropped.
    if(tizo_mutex_acquire(g_log.mutex, lock_wait()) != TizoStatusOk) return;

    const char* colour;
    const char* letter;
    put_decoration(level, &colour, &letter);
    char header[96];
    print_snprintf(
        header, sizeof(header), "%lu %s[%s][%s] \033[0m", (unsigned long)tizo_get_tick(), colour, letter, tag);
    tizo_log_puts(header);

    char small[256];
    va_list copy;
    // Formatting may run twice and uses up its argument list, so the first pass works on a copy.
    va_copy(copy, args);
    int length = print_vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    // The length is that of the whole text, even when it was cut. 255 characters still fit with
    // their terminator; 256 take the heap path with 257 bytes.
    if(length < (int)sizeof(small)) {
        tizo_log_puts(small);
    } else {
        char* large = static_cast<char*>(tizo_malloc((size_t)length + 1));
        print_vsnprintf(large, (size_t)length + 1, format, args);
        tizo_log_puts(large);
        tizo_free(large);
    }
    tizo_log_puts("\r\n");
    tizo_mutex_release(g_log.mutex);
}

void tizo_log_print_format(TizoLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tizo_log_print_vformat(level, tag, format, args);
    va_end(args);
}

void tizo_log_puts(const char* text) {
    tizo_check(text);
    tizo_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void tizo_log_tx(const uint8_t* data, size_t size) {
    if(tizo_kernel_is_irq_or_masked()) {
        // There is no waiting here, so output is dropped when the lock is taken.
        if(log_mutex_owned_by_anyone()) return;
        call_handlers(data, size);
        return;
    }
    if(!g_log.mutex) return;
    uint32_t wait = lock_wait();
    if(tizo_mutex_acquire(g_log.mutex, wait) != TizoStatusOk) {
        // No wait means the scheduler is not running, and the output is given up. A failure after
        // an endless wait is not expected, hence the crash.
        if(wait == 0) return;
        tizo_crash();
    }
    call_handlers(data, size);
    tizo_mutex_release(g_log.mutex);
}

void tizo_log_putu32(uint32_t value) {
    char buffer[12];
    char* p = buffer + sizeof(buffer) - 1;
    *p = '\0';
    // Digits are written backwards from the end. The largest value has 10 of them, which fits with
    // the terminator, and testing after the first digit makes 0 print as "0".
    do {
        *--p = (char)('0' + value % 10);
        value /= 10;
    } while(value);
    tizo_log_puts(p);
}

void tizo_log_puthex32(uint32_t value) {
    char buffer[12];
    char* p = buffer + sizeof(buffer) - 1;
    *p = '\0';
    // One digit for each 4 bits, with no prefix or leading zeros: 31 prints as "1f".
    do {
        *--p = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while(value);
    tizo_log_puts(p);
}

bool tizo_log_add_handler(TizoLogHandlerCallback callback, void* context) {
    tizo_check(callback);
    tizo_check(g_log.mutex);
    tizo_mutex_acquire(g_log.mutex, lock_wait());
    bool added = true;
    for(const TizoLogHandler& h : g_log.tx_handlers) {
        // Callback and context together identify a handler, so one callback may be added again
        // with another context. An exact repeat is refused with false.
        if(h.callback == callback && h.context == context) added = false;
    }
    // Inserted at the front, so the newest handler is called first.
    if(added) g_log.tx_handlers.insert(g_log.tx_handlers.begin(), TizoLogHandler{callback, context});
    tizo_mutex_release(g_log.mutex);
    return added;
}

bool tizo_log_remove_handler(TizoLogHandlerCallback callback, void* context) {
    tizo_check(g_log.mutex);
    tizo_mutex_acquire(g_log.mutex, lock_wait());
    bool found = false;
    for(auto it = g_log.tx_handlers.begin(); it != g_log.tx_handlers.end(); ++it) {
        if(it->callback == callback && it->context == context) {
            g_log.tx_handlers.erase(it);
            found = true;
            // The erase invalidates the iterator, so the loop has to stop; pairs are unique, so
            // there is no second match to look for.
            break;
        }
    }
    tizo_mutex_release(g_log.mutex);
    return found;
}

void tizo_log_set_level(TizoLogLevel level) {
    tizo_check(level <= TizoLogLevelTrace);
    // Default is stored as Info, so tizo_log_get_level reports the level really in force.
    g_log.log_level = level == TizoLogLevelDefault ? TizoLogLevelInfo : level;
}

TizoLogLevel tizo_log_get_level(void) {
    return g_log.log_level;
}

bool tizo_log_level_to_string(TizoLogLevel level, const char** out) {
    for(const TizoLogLevelDescription& d : TIZO_LOG_LEVEL_DESCRIPTIONS) {
        if(d.level == level) {
            *out = d.name;
            return true;
        }
    }
    // On an unknown level *out is left untouched, so the caller must test the result first.
    return false;
}

bool tizo_log_level_from_string(const char* text, TizoLogLevel* out) {
    for(const TizoLogLevelDescription& d : TIZO_LOG_LEVEL_DESCRIPTIONS) {
        // The match is exact, case included: "warn" is found, "Warn" is not.
        if(strcmp(d.name, text) == 0) {
            *out = d.level;
            return true;
        }
    }
    return false;
}

} // extern "C"
