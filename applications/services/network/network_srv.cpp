/* The stack's start-up hook and the per-thread state of its users. */
#include <lwip_port.h>
#include <mongoose_glue.h>
#include <tizo.h>

#include "network.h"

namespace {

void on_stack_started(void* arg) {
    tizo_semaphore_release(static_cast<TizoSemaphore*>(arg));
}

} // namespace

extern "C" {

void network_on_system_start(void) {
    /* The first user of the stack in this boot (a test boots again in the same process). */
    lwip_host_stack_reset();
    TizoSemaphore* started = tizo_semaphore_alloc(1, 0);
    tcpip_init(on_stack_started, started);
    tizo_check(tizo_semaphore_acquire(started, TizoWaitForever) == TizoStatusOk);
    tizo_semaphore_free(started);
    mg_init_early();
    tizo_record_create(RECORD_NETWORK, nullptr);
}

void network_init_current_thread(Network* network) {
    (void)network;
    netconn_thread_init();
}

void network_deinit_current_thread(Network* network) {
    (void)network;
    netconn_thread_cleanup();
}

} // extern "C"
