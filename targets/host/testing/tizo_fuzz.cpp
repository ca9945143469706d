#include "tizo_fuzz.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <core/memmgr_harness.h>
#include <tizo.h>

#include "tizo_test.h"

namespace {

/* What the runtime's own log keeps of a program that runs millions of inputs. */
constexpr size_t kRuntimeLogKeep = 64 * 1024;
/* What the log of one input keeps for its report: its last lines. */
constexpr size_t kInputLogKeep = 16 * 1024;

[[noreturn]] void report(const std::string& what, const std::string& log) {
    fprintf(stderr, "---- the input %s ----\n%s\n---- end of runtime log ----\n", what.c_str(), log.c_str());
    /* A signal, not abort() or exit(): the runtime takes over abort(), and the fuzzer saves the
     * input only for a signal or a sanitizer's report. */
    __builtin_trap();
}

/* The runtime kept for the whole program: its body waits on the host for the next input, runs
 * it, and hands back what the input left on the heap. */
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()>* body = nullptr; /* the input waiting to run */
    enum class Heap { Checked, Released, Kept } heap = Heap::Checked; /* what becomes of its leftovers */
    bool ran = false; /* the input ran to its end */
    size_t kept = 0; /* bytes of the heap it left allocated */
    bool quit = false; /* the program is ending */
    bool stopped = false; /* the runtime stopped */
    TizoTestResult result;
    std::string input_log; /* of the input that runs, or ran last */
    std::thread thread;
};

Shared* g_shared = nullptr;

void keep_input_log(const uint8_t* data, size_t size, void* context) {
    Shared* s = static_cast<Shared*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->input_log.append(reinterpret_cast<const char*>(data), size);
    if(s->input_log.size() > 2 * kInputLogKeep) s->input_log.erase(0, s->input_log.size() - kInputLogKeep);
}

void serve(Shared* s) {
    tizo_log_add_handler(keep_input_log, s);
    for(;;) {
        std::function<void()>* body;
        Shared::Heap heap;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->changed.wait(lock, [s] { return s->body != nullptr || s->quit; });
            if(s->quit) break;
            body = s->body;
            heap = s->heap;
            s->input_log.clear();
        }
        if(heap == Shared::Heap::Released) memmgr_harness_mark();
        const size_t before = memmgr_get_free_heap();
        (*body)();
        if(heap == Shared::Heap::Released) memmgr_harness_release_since_mark();
        const size_t after = memmgr_get_free_heap();
        std::lock_guard<std::mutex> lock(s->mutex);
        s->kept = heap != Shared::Heap::Kept && after < before ? before - after : 0;
        s->body = nullptr;
        s->ran = true;
        s->changed.notify_all();
    }
    tizo_log_remove_handler(keep_input_log, s);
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
        options.log_limit = kRuntimeLogKeep;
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

namespace {

void run(std::function<void()> body, Shared::Heap heap) {
    static Shared* s = start_shared();
    std::unique_lock<std::mutex> lock(s->mutex);
    s->ran = false;
    s->body = &body;
    s->heap = heap;
    s->changed.notify_all();
    s->changed.wait(lock, [] { return s->ran || s->stopped; });
    if(s->stopped) report("crashed the runtime: " + s->result.crash_message, s->result.log);
    if(s->kept) report("kept " + std::to_string(s->kept) + " bytes of the heap allocated", s->input_log);
}

} // namespace

void tizo_fuzz_run(std::function<void()> body) {
    run(std::move(body), Shared::Heap::Checked);
}

void tizo_fuzz_run_releasing(std::function<void()> body) {
    run(std::move(body), Shared::Heap::Released);
}

void tizo_fuzz_setup(std::function<void()> setup) {
    static bool done = false;
    if(done) return;
    done = true;
    run(std::move(setup), Shared::Heap::Kept);
}
