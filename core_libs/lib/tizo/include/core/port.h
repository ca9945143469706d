/* What the core runtime asks of the processor and the board beneath it, beyond the kernel's own
 * calls. The target's port gives these, as a kernel's port gives it the processor: on the host
 * target the library tizo_port (targets/host/port) over the host kernel and the simulated board.
 * The core reaches nothing of a target in any other way. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interrupt context: a handler on the board, a thread outside the scheduler on the host. Any
 * context. */
bool tizo_port_in_isr(void);
/* The exception number being served (16 and up for a device interrupt); 0 outside interrupt
 * context. */
uint32_t tizo_port_active_irq(void);
/* The vector table's name of an exception number, or NULL for one without a name. */
const char* tizo_port_irq_name(uint32_t exception_number);
/* True while the calling thread masks interrupts (a critical section, or the crash report). */
bool tizo_port_irq_masked(void);
/* Masks interrupts on the calling thread outside the kernel's critical sections (before the
 * scheduler runs, and for good in the crash report); enable undoes one disable. */
void tizo_port_irq_disable(void);
void tizo_port_irq_enable(void);
/* True on the thread of a kernel task (on the board every thread outside interrupt context). */
bool tizo_port_on_task(void);
/* True from the scheduler's start until it stops. Any context. */
bool tizo_port_kernel_started(void);
/* Total time spent in interrupt handlers, in the kernel's run-time counter units (0 when the
 * target does not count it). */
uint32_t tizo_port_time_in_isr_total(void);

/* Spins for that many microseconds on the cycle counter; below UINT32_MAX / the counter's
 * cycles per microsecond, else a crash. Any context. */
void tizo_port_delay_us(uint32_t microseconds);

/* The heap's memory: one region of the device's size, zero at power-on. */
void* tizo_port_heap_start(void);
size_t tizo_port_heap_size(void);
/* Memory never given back (the kernel's own tasks): a block of size bytes, or NULL when the pool
 * has none, with its free bytes and its largest block. */
void* tizo_port_pool_alloc(size_t size);
size_t tizo_port_pool_free(void);
size_t tizo_port_pool_max_block(void);

/* Which threads have their heap use counted from their start. */
typedef enum {
    TizoPortHeapTrackNone = 0,
    TizoPortHeapTrackMain = 1,
    TizoPortHeapTrackTree = 2, /* a thread as the one that started it */
    TizoPortHeapTrackAll = 3,
} TizoPortHeapTrack;
TizoPortHeapTrack tizo_port_heap_track(void);
/* The heap is given up whole without its objects being torn down (a fresh runtime in the same
 * process): what they hold outside it is abandoned with them, not lost. Before it is wiped. */
void tizo_port_heap_abandoned(const void* start, size_t size);

/* A lock around the heap beside the scheduler's suspension, for threads outside the scheduler
 * that use the heap while a task runs (on the host, a test harness); recursive. reset takes it
 * back from a thread that is gone while holding it (a stopped board). No-ops on the board, where
 * every heap user is a task. */
void tizo_port_heap_lock(void);
void tizo_port_heap_unlock(void);
void tizo_port_heap_lock_reset(void);
/* Which bytes of the heap its callers may touch, for a memory checker of the target (on the host
 * AddressSanitizer, when the build has it): poison marks them out of bounds. No-ops without
 * one. */
void tizo_port_heap_poison(const void* start, size_t size);
void tizo_port_heap_unpoison(const void* start, size_t size);

/* The standard streams of the runtime's threads: the C library's printf family, puts, putchar
 * and getchar on a task reach that task's own streams through these, which the core gives the
 * port once at start-up (tizo_init). Before that, and outside tasks, the C library keeps its own
 * streams. The port binds them to the C library as the target's C library allows. */
typedef struct {
    /* The formatted text, as vprintf. */
    int (*vprint)(const char* format, va_list args);
    /* size bytes; the bytes taken. */
    size_t (*write)(const char* data, size_t size);
    void (*flush)(void);
    /* Up to size bytes, waiting at most timeout ms (UINT32_MAX: for ever); the bytes read. */
    size_t (*read)(char* data, size_t size, uint32_t timeout);
    /* A failed assert of the C library: the crash report with message. */
    void (*crash)(const char* message) __attribute__((noreturn));
} TizoPortStdio;
void tizo_port_stdio_install(const TizoPortStdio* stdio);

/* The first step of a crash report on any thread: lets go of what the failing call may hold in
 * the kernel (it never returns) and masks interrupts for good. */
void tizo_port_crash_enter(void);
/* The last step of a crash report: stops the device for a debugger; never returns. message is
 * the report's reason. */
void tizo_port_halt(const char* message) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
