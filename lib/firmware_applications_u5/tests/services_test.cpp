/*
 * Runs small service and hook tables through the start-up functions inside tizo_test_run, checking
 * the order of events and log lines and that hook threads vanish. Services, hooks and the test
 * body append to one shared list, g_events, so it shows how the threads interleave. The ordered
 * test clears it first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <applications.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

std::vector<std::string> g_events;

int32_t service_a(void*) {
    g_events.push_back(std::string("A runs as ") + tizo_thread_get_appid(tizo_thread_get_current_id()));
    tizo_record_create("a", &g_events);
    // Blocking here lets the start-up go on to the next service.
    for(;;) tizo_delay_ms(1000);
}

int32_t service_b(void*) {
    g_events.push_back("B runs");
    // The record already exists, because A is earlier in the table and created it before first
    // blocking.
    tizo_record_open("a");
    g_events.push_back("B got a");
    for(;;) tizo_delay_ms(1000);
}

void hook(void) {
    g_events.push_back("hook");
}

const TavrikInternalApplication kServices[] = {
    {service_a, "ServiceA", "service_a", 1024, 0},
    {service_b, "ServiceB", "service_b", 1024, 0},
};

const TavrikInternalOnStartHook kHooks[] = {{hook, 512}, {hook, 512}};

} // namespace

TEST(Startup, ServicesStartInTableOrderThenHooksRunAndAreReclaimed) {
    g_events.clear();
    TizoTestOptions options;
    options.run_on_init = true;
    // run_service logs at debug level, and those lines are searched for below.
    options.log_level = TizoLogLevelDebug;
    TizoTestResult r = tizo_test_run(
        [] {
            run_all_services(kServices, COUNT_OF(kServices));
            g_events.push_back("services started");
            tizo_test_heap_mark();
            run_all_startup_hooks(kHooks, COUNT_OF(kHooks));
            g_events.push_back("hooks started");
        },
        options);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(g_events,
        (std::vector<std::string>{
            "A runs as service_a", "B runs", "B got a", "services started", "hook", "hook", "hooks started"}));
    size_t first = r.log.find("Starting 2 services");
    size_t a = r.log.find("Starting service ServiceA");
    size_t b = r.log.find("Starting service ServiceB");
    size_t hooks = r.log.find("Running 2 startup hooks");
    // A missing line gives npos, the largest size_t, and so fails as the left side; only the last
    // line needs its own check.
    EXPECT_LT(first, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, hooks);
    EXPECT_NE(hooks, std::string::npos);
}

TEST(Startup, HookThreadsDisappearAfterTheirHookReturns) {
    TizoTestResult r = tizo_test_run([] {
        run_startup_hook(&kHooks[0]);
        // Gives the hook thread time to run and be freed before the listing.
        tizo_delay_ms(10);
        TizoThreadList* list = tizo_thread_list_alloc();
        tizo_thread_enumerate(list);
        for(size_t i = 0; i < tizo_thread_list_size(list); i++) {
            EXPECT_STRNE(tizo_thread_list_get_at(list, i)->name, "Hook thread");
        }
        tizo_thread_list_free(list);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
