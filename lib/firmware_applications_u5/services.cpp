/* Starting the service table and the start-up hooks. Services run above "Init", so each runs
 * until it first blocks before the next one is started. */
#include "applications.h"

#include <tizo.h>

#define TAG "SvcStartup"

namespace {

// Adapts the hook's argument-free callback to a thread entry; the hook entry arrives as the
// context.
int32_t hook_body(void* context) {
    static_cast<const TavrikInternalOnStartHook*>(context)->callback();
    return 0;
}

// Reclaims a hook thread once it reports the stopped state, since nothing here waits for it; other
// states leave it alone.
void free_when_stopped(TizoThread* thread, TizoThreadState state, void* context) {
    (void)context;
    if(state == TizoThreadStateStopped) tizo_thread_free(thread);
}

} // namespace

extern "C" {

// Sets no state callback, so unlike a hook thread this one is not freed here when its app returns.
void run_service(const TavrikInternalApplication* service) {
    TIZO_LOG_D(TAG, "Starting service %s", service->name);
    TizoThread* thread = tizo_thread_alloc_service(service->name, (uint32_t)service->stack_size, service->app, nullptr);
    tizo_thread_set_appid(thread, service->appid);
    tizo_thread_start(thread);
}

void run_all_services(const TavrikInternalApplication* services, size_t count) {
    TIZO_LOG_I(TAG, "Starting %d services", (int)count);
    for(size_t i = 0; i < count; i++) run_service(&services[i]);
}

void run_startup_hook(const TavrikInternalOnStartHook* hook) {
    // The entry is passed by pointer, so the hook table must outlive the thread's use of it.
    TizoThread* thread = tizo_thread_alloc_ex("Hook thread", (uint32_t)hook->stack_size, hook_body, (void*)hook);
    // Set before the start, since a short hook may stop at once and its thread would then not be
    // freed.
    tizo_thread_set_state_callback(thread, free_when_stopped);
    tizo_thread_start(thread);
}

void run_all_startup_hooks(const TavrikInternalOnStartHook* hooks, size_t count) {
    TIZO_LOG_I(TAG, "Running %d startup hooks", (int)count);
    for(size_t i = 0; i < count; i++) run_startup_hook(&hooks[i]);
}

} // extern "C"
