#include "tizo_fuzz.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <tizo.h>

#include "tizo_test.h"

namespace {

[[noreturn]] void report(const char* what, const std::string& log) {
    fprintf(stderr, "---- the input %s ----\n%s\n---- end of runtime log ----\n", what, log.c_str());
    /* A signal, not abort() or exit(): the runtime takes over abort(), and the fuzzer saves the
     * input only for a signal or a sanitizer's report. */
    __builtin_trap();
}

/* The runtime that tizo_fuzz_run_shared keeps for the whole program: its body waits on the
 * host for the next input, runs it, and hands back what the input left on the heap. */
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()>* body = nullptr; /* the input waiting to run */
    bool ran = false; /* the input ran to its end */
    size_t kept = 0; /* bytes of the heap it left allocated */
    bool quit = false; /* the program is ending */
    bool stopped = false; /* the runtime stopped */
    TizoTestResult result;
    std::thread thread;
};

Shared* g_shared = nullptr;

void serve(Shared* s) {
    for(;;) {
        std::function<void()>* body;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->changed.wait(lock, [s] { return s->body != nullptr || s->quit; });
            if(s->quit) return;
            body = s->body;
        }
        const size_t before = memmgr_get_free_heap();
        (*body)();
        const size_t after = memmgr_get_free_heap();
        std::lock_guard<std::mutex> lock(s->mutex);
        s->kept = after < before ? before - after : 0;
        s->body = nullptr;
        s->ran = true;
        s->changed.notify_all();
    }
}

/* At the program's end the runtime stops before the kernel's own objects go. */
void stop_shared() {
    Shared* s = g_shared;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->quit = true;
        s->changed.notify_all();
    }
    s->thread.join();
}

Shared* start_shared() {
    Shared* s = new Shared();
    s->thread = std::thread([s] {
        TizoTestOptions options;
        options.log_level = TizoLogLevelWarn;
        /* An input that hangs is the fuzzer's to time out (-timeout): no limit for the runtime. */
        options.timeout_ms = UINT32_MAX;
        TizoTestResult result = tizo_test_run([s] { serve(s); }, options);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->result = std::move(result);
        s->stopped = true;
        s->changed.notify_all();
    });
    g_shared = s;
    atexit(stop_shared);
    return s;
}

} // namespace

void tizo_fuzz_run(std::function<void()> body) {
    TizoTestOptions options;
    options.log_level = TizoLogLevelWarn;
    options.timeout_ms = 10000;
    TizoTestResult result = tizo_test_run(std::move(body), options);
    if(!result.finished) {
        report(result.crashed ? ("crashed the runtime: " + result.crash_message).c_str() : "did not finish", result.log);
    }
}

void tizo_fuzz_run_shared(std::function<void()> body) {
    static Shared* s = start_shared();
    std::unique_lock<std::mutex> lock(s->mutex);
    s->ran = false;
    s->body = &body;
    s->changed.notify_all();
    s->changed.wait(lock, [] { return s->ran || s->stopped; });
    if(s->stopped) {
        report(("crashed the runtime: " + s->result.crash_message).c_str(), s->result.log);
    }
    if(s->kept) {
        report(("kept " + std::to_string(s->kept) + " bytes of the heap allocated").c_str(), tizo_test_log_so_far());
    }
}
