/* What the firmware sees of the stack on the host target: its thread, core lock, call mailbox,
 * per-thread API state and heap. The packets themselves go through the computer's sockets. */
#include <tizo.h>

#include "lwip_port.h"

sys_mutex_t lock_tcpip_core = {nullptr};

void lwip_glue_reset(void);

namespace {

/* Calls waiting for the stack thread; the stack's own default depth. */
constexpr int kMailboxSize = 8;

struct Call {
    tcpip_callback_fn fn;
    void* ctx;
};

struct Start {
    tcpip_init_done_fn done;
    void* arg;
};

sys_mbox_t g_mailbox = {nullptr};
Start g_start;

void tcpip_thread(void* arg) {
    (void)arg;
    sys_mark_tcpip_thread();
    LOCK_TCPIP_CORE();
    if(g_start.done != nullptr) g_start.done(g_start.arg);
    UNLOCK_TCPIP_CORE();
    for(;;) {
        void* msg = nullptr;
        sys_arch_mbox_fetch(&g_mailbox, &msg, 0);
        Call* call = static_cast<Call*>(msg);
        LOCK_TCPIP_CORE();
        call->fn(call->ctx);
        UNLOCK_TCPIP_CORE();
        mem_free(call);
    }
}

} // namespace

extern "C" {

void* mem_malloc(size_t size) {
    return tizo_malloc(size);
}

void mem_free(void* mem) {
    tizo_free(mem);
}

void tcpip_init(tcpip_init_done_fn done, void* arg) {
    tizo_check(g_mailbox.mbx == nullptr);
    sys_init();
    sys_mutex_new(&lock_tcpip_core);
    sys_mbox_new(&g_mailbox, kMailboxSize);
    g_start = {done, arg};
    sys_thread_new("LwipWorker", tcpip_thread, nullptr, 2048, 0);
}

err_t tcpip_callback(tcpip_callback_fn fn, void* ctx) {
    tizo_check(g_mailbox.mbx != nullptr);
    Call* call = static_cast<Call*>(mem_malloc(sizeof(Call)));
    if(call == nullptr) return ERR_MEM;
    *call = {fn, ctx};
    if(sys_mbox_trypost(&g_mailbox, call) != ERR_OK) {
        mem_free(call);
        return ERR_MEM;
    }
    return ERR_OK;
}

void netconn_thread_init(void) {
    sys_arch_netconn_sem_alloc();
}

void netconn_thread_cleanup(void) {
    sys_arch_netconn_sem_free();
}

void lwip_host_stack_reset(void) {
    lock_tcpip_core = {nullptr};
    g_mailbox = {nullptr};
    g_start = {};
    lwip_glue_reset();
}

} // extern "C"
