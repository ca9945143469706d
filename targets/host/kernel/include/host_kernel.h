/* Control of the host kernel by the host target: clocks, interrupt context for threads outside
 * the scheduler, simulated-peripheral events, and start/stop for tests.
 *
 * Model: every task is a POSIX thread, but only the current task executes; the others wait in
 * the kernel. A kernel call that readies a higher-priority task switches before it returns;
 * anything readied from interrupt context preempts the running task at its next kernel call
 * (never asynchronously). Threads outside the scheduler are interrupt context: they enter it
 * with host_isr_enter, which takes the one interrupt lock that critical sections also take. */
#pragma once

#include <poll.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HostClockReal = 0, /* the tick follows the monotonic clock */
    HostClockVirtual = 1, /* time stands still while a task runs and jumps to the next deadline when all block */
} HostClockMode;

typedef struct {
    HostClockMode clock;
    uint32_t initial_tick; /* tick count at start, to test wrap-around */
} HostKernelConfig;

typedef enum {
    HostKernelStopNone = 0,
    HostKernelStopRequested = 1, /* host_kernel_request_stop */
    HostKernelStopCrash = 2, /* the firmware halted after a crash report */
} HostKernelStopReason;

/* Resets the kernel to a fresh state with this configuration. Only while no scheduler runs. */
void host_kernel_configure(const HostKernelConfig* config);

/* Ends vTaskStartScheduler on the thread that called it. Any context. Every task is then
 * stopped where it waits (or at its next kernel call) without running any more of its code. */
void host_kernel_request_stop(HostKernelStopReason reason, int code);
HostKernelStopReason host_kernel_stop_reason(void);
int host_kernel_stop_code(void);
bool host_kernel_is_started(void);

/* Called once when the scheduler has stopped, before vTaskStartScheduler returns. */
void host_kernel_on_stop(void (*callback)(void* context), void* context);

/* Time since the kernel was configured, in nanoseconds (virtual or real). Any context. */
uint64_t host_kernel_time_ns(void);
/* The processor's 32-bit cycle counter at 160 cycles per microsecond. Under virtual time each
 * read lets one simulated microsecond pass, so spins on it end. */
uint32_t host_kernel_cycle_counter(void);
#define HOST_KERNEL_CYCLES_PER_US 160u

/* Runs callback in interrupt context (interrupt number irq) at the given kernel time.
 * Returns an id for host_kernel_event_cancel. Any context. */
uint32_t host_kernel_event_at(uint64_t time_ns, int irq, void (*callback)(void* context), void* context);
void host_kernel_event_cancel(uint32_t id);

/* Interrupt context for a thread outside the scheduler. Nests. */
void host_isr_enter(int irq);
void host_isr_exit(void);
bool host_kernel_in_isr(void);
int host_kernel_active_irq(void); /* 0 outside interrupt context */
/* True while this thread masks interrupts (a critical section or host_irq_disable). */
bool host_kernel_irq_masked(void);
/* Disabling interrupts for good (the crash report): takes the interrupt lock and keeps it. */
void host_irq_disable(void);
void host_irq_enable(void);

/* True on the thread of a kernel task. */
bool host_kernel_current_is_task(void);
/* First step of a crash report on any thread: a check that failed inside the kernel holds the
 * kernel's lock, which the report and the halt need; it is let go (the failing call never
 * returns). Does nothing when the thread holds no kernel lock. */
void host_kernel_crash_enter(void);
/* Parks the calling task for ever, outside the scheduler (the crash halt). */
void host_kernel_park_forever(void) __attribute__((noreturn));

/* Work for the last moment of a process that halts after a crash report (which ends it without
 * running exit handlers): only what is safe in a dying process, no locks. Up to 8; any thread. */
void host_kernel_on_halt(void (*callback)(void));
/* Runs them; called by the crash halt just before the process ends. */
void host_kernel_run_halt_hooks(void);

/* poll(2) of host descriptors as a kernel wait of the calling task, for at most ticks
 * (portMAX_DELAY: for ever): the task counts as blocked, so the others run and virtual time may
 * move on, while its own thread waits in poll outside the scheduler. When a descriptor is ready
 * the task is ready again; with no other task running it runs on at once, with no other host
 * thread woken. Returns the number of descriptors with events (revents set), 0 when the time
 * ran out, -1 with errno on a failed poll. A task in a critical section or with the scheduler
 * suspended cannot wait. */
int host_kernel_poll(struct pollfd* fds, size_t count, TickType_t ticks);

/* Statistics for benchmarks and tests. */
uint64_t host_kernel_context_switches(void);
/* How often the idle task's thread has woken up: host thread wake-ups spent on a switch to another
 * task or a look at the virtual clock, which a task readied from another thread does without. */
uint64_t host_kernel_idle_wakeups(void);
/* How often each living task has been switched in, in creation order; the number written. */
typedef struct {
    char name[32];
    uint64_t switches_in;
} HostKernelTaskSwitches;
size_t host_kernel_task_switches(HostKernelTaskSwitches* out, size_t capacity);
/* How many simulated-peripheral events have run, per interrupt number; the number written. */
typedef struct {
    int irq;
    uint64_t count;
} HostKernelIrqEvents;
size_t host_kernel_irq_events(HostKernelIrqEvents* out, size_t capacity);
/* How many events have run for one interrupt number (0 when none has). */
uint64_t host_kernel_irq_event_count(int irq);

/* Number of bytes of the host stack a task has used (its deepest point). */
size_t host_kernel_task_stack_used(void* task);

#ifdef __cplusplus
}
#endif
