/* The stack's operating-system layer on the core runtime's kernel objects. */
#include <cstdarg>

#include <tizo.h>

#include "lwip_port.h"

// Maps the stack's mutexes, semaphores, mailboxes, threads and critical section onto kernel
// objects, counting the first three kinds in lwip_stats. sys_init must run before
// sys_arch_protect, which uses the mutex created there. tcpip_init builds on this layer in a fixed
// order: sys_init, core lock, mailbox, thread. The new thread records itself through
// sys_mark_tcpip_thread, and from then on sys_check_core_locking demands the core lock.
#define TAG "LwipGlue"

LwipStats lwip_stats;
TizoThread* lwip_tcpip_thread = nullptr;

namespace {

TizoMutex* g_protect = nullptr;
/* Thread-local slot of the sequential API's semaphore. */
constexpr uint32_t kNetconnSemSlot = 0;

void count_new(LwipStatsSysElem& elem) {
    elem.used++;
    if(elem.used > elem.max) elem.max = elem.used;
}

// Stops at 0, so an unmatched free cannot wrap the unsigned counter. max is left alone and keeps
// the peak.
void count_free(LwipStatsSysElem& elem) {
    if(elem.used > 0) elem.used--;
}

void* current_slot() {
    return tizo_thread_local_storage_pointer_get(tizo_thread_get_current_id(), kNetconnSemSlot);
}

void set_current_slot(void* value) {
    tizo_thread_local_storage_pointer_set(tizo_thread_get_current_id(), kNetconnSemSlot, value);
}

int32_t thread_body(void* context) {
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(context);
    wrapper->function(wrapper->arg);
    /* Stack threads never return; one that did stays parked, so its wrapper and thread (still
     * running this code) are never freed under it. */
    for(;;) tizo_delay_ms(60000);
    return 0;
}

} // namespace

extern "C" {

void sys_init(void) {
    if(g_protect != nullptr) tizo_crash("sys_init called twice");
    // Recursive, because a thread may enter the critical section again before leaving it; each
    // protect needs its own unprotect.
    g_protect = tizo_mutex_alloc(TizoMutexTypeRecursive);
}

uint32_t sys_now(void) {
    return tizo_get_tick();
}

sys_prot_t sys_arch_protect(void) {
    tizo_check(g_protect != nullptr);
    tizo_check(tizo_mutex_acquire(g_protect, TizoWaitForever) == TizoStatusOk);
    // A constant is enough: the mutex itself keeps the nesting depth, and sys_arch_unprotect
    // ignores the value.
    return 1;
}

void sys_arch_unprotect(sys_prot_t pval) {
    (void)pval;
    tizo_check(tizo_mutex_release(g_protect) == TizoStatusOk);
}

err_t sys_mutex_new(sys_mutex_t* mutex) {
    // The handle must be null on entry, or a live mutex would be overwritten and lost.
    // sys_mutex_free nulls it, so the same variable can be used again.
    tizo_check(mutex != nullptr && mutex->mut == nullptr);
    mutex->mut = tizo_mutex_alloc(TizoMutexTypeNormal);
    count_new(lwip_stats.sys.mutex);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    tizo_check(tizo_mutex_acquire(mutex->mut, TizoWaitForever) == TizoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    tizo_check(tizo_mutex_release(mutex->mut) == TizoStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    tizo_mutex_free(mutex->mut);
    mutex->mut = nullptr;
    count_free(lwip_stats.sys.mutex);
}

err_t sys_sem_new(sys_sem_t* sem, uint8_t count) {
    tizo_check(count <= 1);
    sem->sem = tizo_semaphore_alloc(1, count);
    count_new(lwip_stats.sys.sem);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
    // The status is ignored on purpose: with a maximum of 1, a signal on an already signalled
    // semaphore adds nothing, so two signals before a wait allow one take.
    tizo_semaphore_release(sem->sem);
}

uint32_t sys_arch_sem_wait(sys_sem_t* sem, uint32_t timeout) {
    // Zero means "for ever" to the stack but "do not wait" to the kernel calls, so it must be
    // caught before the conversion to ticks.
    if(timeout == 0) {
        tizo_check(tizo_semaphore_acquire(sem->sem, TizoWaitForever) == TizoStatusOk);
        return 1;
    }
    if(tizo_semaphore_acquire(sem->sem, tizo_ms_to_ticks(timeout)) != TizoStatusOk) return SYS_ARCH_TIMEOUT;
    return 1;
}

void sys_sem_free(sys_sem_t* sem) {
    tizo_semaphore_free(sem->sem);
    sem->sem = nullptr;
    count_free(lwip_stats.sys.sem);
}

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    tizo_check(size > 0);
    // Each entry holds one pointer, so posting passes &msg, and what it points to must outlive its
    // stay in the queue.
    mbox->mbx = tizo_message_queue_alloc((uint32_t)size, sizeof(void*));
    count_new(lwip_stats.sys.mbox);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    tizo_check(tizo_message_queue_put(mbox->mbx, &msg, TizoWaitForever) == TizoStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    if(tizo_message_queue_put(mbox->mbx, &msg, 0) != TizoStatusOk) {
        // The message was not queued and still belongs to the caller; tcpip_callback frees its
        // Call in this case.
        lwip_stats.sys.mbox.err++;
        return ERR_MEM;
    }
    return ERR_OK;
}

uint32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, uint32_t timeout) {
    void* received = nullptr;
    if(timeout == 0) {
        tizo_check(tizo_message_queue_get(mbox->mbx, &received, TizoWaitForever) == TizoStatusOk);
    } else {
        TizoStatus status = tizo_message_queue_get(mbox->mbx, &received, tizo_ms_to_ticks(timeout));
        // Both statuses mean that no message arrived in time; any other failure crashes below.
        if(status == TizoStatusErrorTimeout || status == TizoStatusErrorResource) {
            if(msg != nullptr) *msg = nullptr;
            return SYS_ARCH_TIMEOUT;
        }
        if(status != TizoStatusOk) tizo_crash("sys_arch_mbox_fetch: unexpected error");
    }
    if(msg != nullptr) *msg = received;
    return 1;
}

uint32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    void* received = nullptr;
    if(tizo_message_queue_get(mbox->mbx, &received, 0) != TizoStatusOk) {
        if(msg != nullptr) *msg = nullptr;
        return SYS_MBOX_EMPTY;
    }
    if(msg != nullptr) *msg = received;
    // Success is 0 here but 1 in sys_arch_mbox_fetch; neither can be mistaken for SYS_MBOX_EMPTY,
    // 0xFFFFFFFF.
    return 0;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    tizo_message_queue_free(mbox->mbx);
    mbox->mbx = nullptr;
    count_free(lwip_stats.sys.mbox);
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio) {
    (void)prio;
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(tizo_malloc(sizeof(ThreadWrapper)));
    wrapper->function = thread;
    wrapper->arg = arg;
    wrapper->thread = tizo_thread_alloc_ex(name, (uint32_t)stacksize, thread_body, wrapper);
    // Started last, since thread_body reads function and arg from the wrapper as soon as it runs.
    tizo_thread_start(wrapper->thread);
    return wrapper;
}

sys_sem_t* sys_arch_netconn_sem_get(void) {
    return static_cast<sys_sem_t*>(current_slot());
}

void sys_arch_netconn_sem_alloc(void) {
    // A repeated call keeps the existing semaphore, so pointers already handed out stay valid.
    if(current_slot() != nullptr) return;
    sys_sem_t* sem = static_cast<sys_sem_t*>(mem_malloc(sizeof(sys_sem_t)));
    if(sem == nullptr) tizo_crash("sys_arch_netconn_sem_alloc: out of memory");
    sem->sem = nullptr;
    sys_sem_new(sem, 0);
    set_current_slot(sem);
}

void sys_arch_netconn_sem_free(void) {
    sys_sem_t* sem = static_cast<sys_sem_t*>(current_slot());
    if(sem == nullptr) return;
    sys_sem_free(sem);
    mem_free(sem);
    // Cleared so that a later alloc on this thread builds a new semaphore instead of finding the
    // freed one.
    set_current_slot(nullptr);
}

void sys_mark_tcpip_thread(void) {
    // Must be called on the stack thread itself, as it records whichever thread is running.
    lwip_tcpip_thread = tizo_thread_get_current();
}

void sys_check_core_locking(void) {
    if(tizo_kernel_is_irq_or_masked()) tizo_crash("Function called from an ISR");
    // Until the stack thread is recorded, calls without the lock pass, which leaves room for
    // set-up.
    if(lwip_tcpip_thread != nullptr) {
        if(lock_tcpip_core.mut == nullptr ||
            tizo_mutex_get_owner(lock_tcpip_core.mut) != tizo_thread_get_current_id()) {
            tizo_crash("Function called without core lock");
        }
    }
}

void lwip_glue_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TizoString* text = tizo_string_alloc_vprintf(format, args);
    va_end(args);
    tizo_string_trim(text, "\r\n");
    if(!tizo_string_empty(text)) TIZO_LOG_D(TAG, "%s", tizo_string_get_cstr(text));
    tizo_string_free(text);
}

} // extern "C"

/* A new runtime of a test starts without the objects of the last one. */
void lwip_glue_reset(void) {
    // Pointers are dropped, not freed. A stale g_protect would make the next sys_init crash.
    g_protect = nullptr;
    lwip_tcpip_thread = nullptr;
    lwip_stats = {};
}
