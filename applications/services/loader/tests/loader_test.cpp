/* The loader over tables of its own: a stoppable test application, one that cannot be stopped,
 * and two rows of one name in different tables to show the search order. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <applications.h>
#include <loader_i.h>
#include <tizo_test.h>

namespace {

// What the test applications leave behind for the test body to check. release_no_stop works the
// other way round: the body releases it to let no_stop_app end.
struct Observed {
    std::string args;
    std::vector<uint32_t> signals;
    bool own_priority_set = false;
    TizoSemaphore* release_no_stop = nullptr;
} g_seen;

bool test_app_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    // Recorded before the signal is judged, so refused signals show up in the list as well.
    g_seen.signals.push_back(signal);
    if(signal == LOADER_SIGNAL_STOP) tizo_event_loop_stop(static_cast<TizoEventLoop*>(context));
    // This answer travels back through the loader to the sender: a refused signal makes
    // loader_send_signal return false, and a refused stop would give the no-handler status.
    return signal == LOADER_SIGNAL_STOP || signal == LOADER_SIGNAL_SWITCH_MOVING;
}

int32_t test_app(void* context) {
    g_seen.args = context ? static_cast<const char*>(context) : "(none)";
    Loader* loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    // Succeeds because the call comes from the application's own thread, whose id matches the
    // running one.
    g_seen.own_priority_set = loader_set_priority(loader, 90);
    tizo_record_close(RECORD_LOADER);
    TizoEventLoop* loop = tizo_event_loop_alloc();
    tizo_thread_set_signal_callback(tizo_thread_get_current(), test_app_signal, loop);
    tizo_event_loop_run(loop);
    // The handler goes before the loop it points to, or a late stop signal would reach a freed
    // event loop.
    tizo_thread_set_signal_callback(tizo_thread_get_current(), nullptr, nullptr);
    tizo_event_loop_free(loop);
    // The first test looks for this value in the loader's log.
    return 7;
}

/* No signal handler: it ends only when the test lets it. */
int32_t no_stop_app(void* context) {
    UNUSED(context);
    tizo_semaphore_acquire(g_seen.release_no_stop, TizoWaitForever);
    return 0;
}

// Installs no signal handler itself, yet the tests stop it with loader_stop: it relies on its
// running event loop to answer the signal.
int32_t plain_app(void* context) {
    UNUSED(context);
    TizoEventLoop* loop = tizo_event_loop_alloc();
    tizo_event_loop_run(loop);
    tizo_event_loop_free(loop);
    return 0;
}

} // namespace

extern "C" {
// These tables are the ones find_application searches. The two "Twin" rows have different ids, so
// the debug one can still be started although its name is hidden by this one.
const TavrikInternalApplication TAVRIK_SETTINGS_APPS[] = {
    {plain_app, "Twin", "twin_settings", 2048, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_SETTINGS_APPS_COUNT = COUNT_OF(TAVRIK_SETTINGS_APPS);
// The only row marked insomnia safe, so its start takes the path that does not enter insomnia.
const TavrikInternalApplication TAVRIK_SYSTEM_APPS[] = {
    {no_stop_app, "No Stop", "no_stop", 2048, TavrikInternalApplicationFlagInsomniaSafe},
};
const size_t TAVRIK_SYSTEM_APPS_COUNT = COUNT_OF(TAVRIK_SYSTEM_APPS);
const TavrikInternalApplication TAVRIK_DEBUG_APPS[] = {
    {plain_app, "Twin", "twin_debug", 2048, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_DEBUG_APPS_COUNT = COUNT_OF(TAVRIK_DEBUG_APPS);
const TavrikInternalApplication TAVRIK_APPS[] = {
    {test_app, "Test App", "test_app", 4096, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_APPS_COUNT = COUNT_OF(TAVRIK_APPS);
const char* const TAVRIK_AUTORUN_APP_NAME = "";
}

namespace {

struct Events {
    std::vector<LoaderEventType> types;
};

/* Boots the loader service thread and hands the body the record. */
TizoTestResult with_loader(std::function<void(Loader*)> body) {
    // The reset precedes the run, and the semaphore is made inside it; resetting later would lose
    // the pointer.
    g_seen = Observed{};
    return tizo_test_run([&] {
        // Starts without a permit, so no_stop_app blocks until the body releases it.
        g_seen.release_no_stop = tizo_semaphore_alloc(1, 0);
        TizoThread* service = tizo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
        tizo_thread_set_appid(service, "loader");
        tizo_thread_start(service);
        Loader* loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
        // The record is created from the result of loader_alloc, so the loader's own allocations
        // lie before the mark and those of the body after it.
        tizo_test_heap_mark();
        body(loader);
        tizo_record_close(RECORD_LOADER);
    });
}

void wait_until_free(Loader* loader) {
    // A successful stop only delivers the signal, so the slot frees a little later. The polling
    // allows 100 rounds of 10 ms, about one second, before the test fails.
    for(int i = 0; i < 100 && loader_is_locked(loader); i++) tizo_delay_ms(10);
    ASSERT_FALSE(loader_is_locked(loader));
}

} // namespace

// Follows one application through a full run, then starts it again by id to show that the slot can
// be reused.
TEST(Loader, StartsStopsAndPublishesInOrder) {
    Events events;
    TizoTestResult r = with_loader([&](Loader* loader) {
        TizoPubSubSubscription* subscription = tizo_pubsub_subscribe(
            loader_get_pubsub(loader),
            [](const void* message, void* context) {
                static_cast<Events*>(context)->types.push_back(static_cast<const LoaderEvent*>(message)->type);
            },
            &events);
        EXPECT_EQ(loader_get_priority(loader), 0u);
        TizoString* text = tizo_string_alloc();
        EXPECT_EQ(loader_start(loader, "Test App", "a b", text), LoaderStatusOk);
        EXPECT_STREQ(tizo_string_get_cstr(text), "App started");
        // Gives test_app time to record its argument and to set its priority, both of which happen
        // on its own thread.
        tizo_delay_ms(10);
        EXPECT_EQ(g_seen.args, "a b");
        EXPECT_TRUE(g_seen.own_priority_set);
        EXPECT_EQ(loader_get_priority(loader), 90u);
        // This thread does not carry the id "test_app", so the call is refused and the 90 set by
        // the application stays.
        EXPECT_FALSE(loader_set_priority(loader, 5));
        EXPECT_EQ(loader_get_priority(loader), 90u);

        TizoString* name = tizo_string_alloc();
        EXPECT_TRUE(loader_get_application_name(loader, name));
        EXPECT_STREQ(tizo_string_get_cstr(name), "Test App");
        EXPECT_TRUE(loader_send_signal(loader, LOADER_SIGNAL_SWITCH_MOVING, nullptr));
        EXPECT_FALSE(loader_send_signal(loader, 5, nullptr));

        // The slot is checked before the name is looked up, and the text shows the running
        // thread's name, not the id asked for here.
        EXPECT_EQ(loader_start(loader, "test_app", nullptr, text), LoaderStatusErrorAppStarted);
        EXPECT_STREQ(tizo_string_get_cstr(text), "Loader is locked, please close the \"Test App\" first");

        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        wait_until_free(loader);
        // In order of arrival: 1 is the accepted switch signal, 5 the refused one and 0 the stop.
        EXPECT_EQ(g_seen.signals, (std::vector<uint32_t>{1, 5, 0}));
        EXPECT_FALSE(loader_get_application_name(loader, name));
        EXPECT_EQ(loader_get_priority(loader), 0u);
        EXPECT_FALSE(loader_send_signal(loader, 1, nullptr));
        EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);

        /* By application id, with an empty argument: no arguments at all. */
        EXPECT_EQ(loader_start(loader, "test_app", "", nullptr), LoaderStatusOk);
        tizo_delay_ms(10);
        EXPECT_EQ(g_seen.args, "(none)");
        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        wait_until_free(loader);
        tizo_string_free(name);
        tizo_string_free(text);
        tizo_pubsub_unsubscribe(loader_get_pubsub(loader), subscription);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    // Two pairs for three start requests: the one refused while the application was running
    // published nothing.
    EXPECT_EQ(events.types,
        (std::vector<LoaderEventType>{LoaderEventTypeApplicationBeforeLoad, LoaderEventTypeApplicationStopped,
            LoaderEventTypeApplicationBeforeLoad, LoaderEventTypeApplicationStopped}));
    // The return code is logged after the join and before the slot is emptied, which fixes the
    // order of these three lines.
    const size_t starting = r.log.find("[Loader] \033[0mStarting Test App");
    const size_t returned = r.log.find("App returned: 7");
    const size_t stopped = r.log.find("Application stopped. Free heap: ");
    EXPECT_NE(starting, std::string::npos) << r.log;
    EXPECT_LT(starting, returned);
    EXPECT_LT(returned, stopped);
}

TEST(Loader, LooksUpNamesExactlyInTableOrder) {
    TizoTestResult r = with_loader([](Loader* loader) {
        TizoString* text = tizo_string_alloc();
        for(const char* wrong : {"test app", "TEST_APP", "Test", ""}) {
            EXPECT_EQ(loader_start(loader, wrong, nullptr, text), LoaderStatusErrorUnknownApp) << wrong;
            EXPECT_EQ(std::string(tizo_string_get_cstr(text)), std::string("Application \"") + wrong + "\" not found");
        }
        // Without a string for the text, the log gets the bare status number; the check for
        // "Status [3]" directly followed by a line end looks for this call.
        EXPECT_EQ(loader_start(loader, "nothing", nullptr, nullptr), LoaderStatusErrorUnknownApp);
        EXPECT_FALSE(loader_is_locked(loader));

        /* The settings table is searched before the debug table. */
        EXPECT_EQ(loader_start(loader, "Twin", nullptr, text), LoaderStatusOk);
        tizo_delay_ms(10);
        // plain_app never sets a priority, so this is the loader's default.
        EXPECT_EQ(loader_get_priority(loader), 10u);
        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        wait_until_free(loader);
        EXPECT_EQ(loader_start(loader, "twin_debug", nullptr, text), LoaderStatusOk);
        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        wait_until_free(loader);
        tizo_string_free(text);
    });
    EXPECT_TRUE(r.finished) << r.crash_message;
    EXPECT_NE(r.log.find("Status [3]: Application \"test app\" not found"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Status [3]\r\n"), std::string::npos) << r.log;
    const size_t first = r.log.find("Starting Twin");
    ASSERT_NE(first, std::string::npos);
    // The log shows the row's name even for a start by id, so "twin_debug" gives a second
    // "Starting Twin"; the search goes on one character past the first.
    EXPECT_NE(r.log.find("Starting Twin", first + 1), std::string::npos);
}

// A refused stop must leave the slot as it was, and once the application ends by itself the next
// one must start normally.
TEST(Loader, AnApplicationWithoutAStopHandlerKeepsRunning) {
    TizoTestResult r = with_loader([](Loader* loader) {
        EXPECT_EQ(loader_start(loader, "No Stop", nullptr, nullptr), LoaderStatusOk);
        EXPECT_EQ(loader_stop(loader), LoaderStatusErrorNoSignalHandler);
        EXPECT_TRUE(loader_is_locked(loader));
        tizo_semaphore_release(g_seen.release_no_stop);
        wait_until_free(loader);
        EXPECT_EQ(loader_start(loader, "Test App", nullptr, nullptr), LoaderStatusOk);
        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        wait_until_free(loader);
    });
    EXPECT_TRUE(r.finished) << r.crash_message;
}

TEST(Loader, AReservedSlotRefusesStartsUntilReleased) {
    TizoTestResult r = with_loader([](Loader* loader) {
        EXPECT_TRUE(loader_lock(loader));
        EXPECT_FALSE(loader_lock(loader));
        EXPECT_TRUE(loader_is_locked(loader));
        // A reservation gives the same status as a running application.
        EXPECT_EQ(loader_start(loader, "Test App", nullptr, nullptr), LoaderStatusErrorAppStarted);
        // A stop looks only for a thread, so a reserved slot counts as nothing running.
        EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);
        loader_unlock(loader);
        EXPECT_FALSE(loader_is_locked(loader));
        EXPECT_EQ(loader_start(loader, "Test App", nullptr, nullptr), LoaderStatusOk);
        EXPECT_FALSE(loader_lock(loader));
        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        wait_until_free(loader);
    });
    EXPECT_TRUE(r.finished) << r.crash_message;
    // Needs a service of its own, where nothing was ever reserved: the check in handle_unlock then
    // fails on the service thread.
    EXPECT_TIZO_CRASH(
        {
            TizoThread* service = tizo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
            tizo_thread_start(service);
            loader_unlock(static_cast<Loader*>(tizo_record_open(RECORD_LOADER)));
        },
        "tizo_check failed");
}

// A null name or a null loader is a caller's error and is expected to crash, not to give a status.
TEST(Loader, MisuseCrashes) {
    TizoTestResult r = with_loader([](Loader* loader) { loader_start(loader, nullptr, nullptr, nullptr); });
    EXPECT_TRUE(r.crashed);
    EXPECT_TIZO_CRASH(loader_stop(nullptr), "tizo_check failed");
}
