/* The TCP/IP stack's operating-system layer and the few stack calls the firmware makes, as the
 * host target gives them. On the board these names come from the stack itself and the glue
 * (lwip_glue.cpp) binds its sys_arch layer to the kernel objects. The host has no stack of its
 * own (sockets are the computer's), so lwip_host_stack.cpp models only what the firmware sees of
 * it: the stack thread "LwipWorker" started by tcpip_init, its core lock, its mailbox of calls,
 * the per-thread API state and the heap the glue allocates from. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t err_t;
#define ERR_OK 0
#define ERR_MEM (-1)

#define SYS_ARCH_TIMEOUT 0xFFFFFFFFUL
#define SYS_MBOX_EMPTY SYS_ARCH_TIMEOUT

typedef struct {
    TizoMutex* mut;
} sys_mutex_t;
typedef struct {
    TizoSemaphore* sem;
} sys_sem_t;
/* Entries are message pointers (sizeof(void*) each). */
typedef struct {
    TizoMessageQueue* mbx;
} sys_mbox_t;

typedef void (*lwip_thread_fn)(void* arg);
typedef struct {
    TizoThread* thread;
    lwip_thread_fn function;
    void* arg;
} ThreadWrapper;
typedef ThreadWrapper* sys_thread_t;
typedef int sys_prot_t;

/* The stack's counters for the operating-system objects. */
typedef struct {
    uint32_t used;
    uint32_t max;
    uint32_t err;
} LwipStatsSysElem;
typedef struct {
    LwipStatsSysElem sem;
    LwipStatsSysElem mutex;
    LwipStatsSysElem mbox;
} LwipStatsSys;
typedef struct {
    LwipStatsSys sys;
} LwipStats;
extern LwipStats lwip_stats;

/* Operating-system layer (lwip_glue.cpp). Contracts as the stack defines them; misuse crashes. */
void sys_init(void);
uint32_t sys_now(void);
sys_prot_t sys_arch_protect(void);
void sys_arch_unprotect(sys_prot_t pval);
err_t sys_mutex_new(sys_mutex_t* mutex);
void sys_mutex_lock(sys_mutex_t* mutex);
void sys_mutex_unlock(sys_mutex_t* mutex);
void sys_mutex_free(sys_mutex_t* mutex);
err_t sys_sem_new(sys_sem_t* sem, uint8_t count);
void sys_sem_signal(sys_sem_t* sem);
/* 1 once taken, SYS_ARCH_TIMEOUT after timeout ms; 0 waits for ever. */
uint32_t sys_arch_sem_wait(sys_sem_t* sem, uint32_t timeout);
void sys_sem_free(sys_sem_t* sem);
err_t sys_mbox_new(sys_mbox_t* mbox, int size);
void sys_mbox_post(sys_mbox_t* mbox, void* msg);
err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg);
uint32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, uint32_t timeout);
uint32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg);
void sys_mbox_free(sys_mbox_t* mbox);
sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio);
sys_sem_t* sys_arch_netconn_sem_get(void);
void sys_arch_netconn_sem_alloc(void);
void sys_arch_netconn_sem_free(void);
void sys_mark_tcpip_thread(void);
void sys_check_core_locking(void);
void lwip_glue_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The recorded stack thread, NULL before it started. */
extern TizoThread* lwip_tcpip_thread;

/* Stack model (lwip_host_stack.cpp). */
void* mem_malloc(size_t size);
void mem_free(void* mem);
/* The core lock, created by tcpip_init. */
extern sys_mutex_t lock_tcpip_core;
#define LOCK_TCPIP_CORE() sys_mutex_lock(&lock_tcpip_core)
#define UNLOCK_TCPIP_CORE() sys_mutex_unlock(&lock_tcpip_core)
typedef void (*tcpip_init_done_fn)(void* arg);
typedef void (*tcpip_callback_fn)(void* ctx);
/* Once: sys_init, the core lock, then the stack thread, which calls done(arg) on itself. */
void tcpip_init(tcpip_init_done_fn done, void* arg);
/* Runs fn(ctx) on the stack thread under the core lock; ERR_MEM when its mailbox is full. */
err_t tcpip_callback(tcpip_callback_fn fn, void* ctx);
/* The calling thread's state for the sequential API. */
void netconn_thread_init(void);
void netconn_thread_cleanup(void);
/* Forgets the stack for the next boot of a test runtime (the heap it lived on is gone). */
void lwip_host_stack_reset(void);

#ifdef __cplusplus
}
#endif
