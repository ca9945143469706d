/* What the scheduler's files (sched.cpp, tasks.cpp, clock.cpp, poll.cpp) share beyond kernel_i.h.
 * Everything here is called under the kernel lock unless noted. */
#pragma once

#include "kernel_i.h"

namespace hk {

/* The calling thread's task (null on a thread outside the scheduler) and its interrupt nesting.
 * Thread-local: no lock. */
extern constinit thread_local HostTask* t_self;
extern constinit thread_local int t_isr_nesting;
/* While above 0, a task readied on this thread with the parked idle task current is switched to
 * only when the count is back to 0, so that everything readied together is weighed. */
extern constinit thread_local int t_defer_dispatch;

Tcb* tcb_of(TaskHandle_t handle);
Tcb* pick_best_ready();
void wait_until_running(HostTask* host, Lock& lock);
void hand_over(Tcb* next);
void switch_to(Tcb* next, Lock& lock, bool wait_for_turn = true);
void dispatch_from_idle();
void mark_blocked(Tcb* self, const void* object, TickType_t ticks);
void kick(Tcb* task);
/* Joins the threads of deleted tasks; lets go of the lock meanwhile. */
void reap_finished(Lock& lock);
/* The tick thread of the real clock. Takes the lock itself. */
void tick_thread_main();

} // namespace hk
