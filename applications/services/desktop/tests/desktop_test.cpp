// Scene flow of the desktop on virtual time: the switch's debounce, the power-on screen at boot,
// the request queue, the fade on the front display and what follows a failed start or a stop the
// running application does not answer. The applications are the test's own: each paints the
// front display white, so the fade shows in the front frame.
#include "gui_test_support.h"

#include <applications.h>
#include <desktop.h>
#include <input.h>
#include <loader.h>
#include <storage.h>

#include <map>
#include <numeric>
#include <string>
#include <vector>

using namespace gui_test;

namespace {

struct Start {
    std::string name;
    std::string args;
};

struct Seen {
    std::vector<Start> starts;
    std::map<std::string, int> moving; /* signal 1 per application */
    TizoEventLoop* running_loop = nullptr;
    TizoSemaphore* release_stubborn = nullptr;
    std::string running;
    Gui* gui = nullptr;
} g_seen;

TizoState* g_switch;
int g_input_record;

bool on_signal(uint32_t signal, void* arg, void* context) {
    UNUSED(arg);
    if(signal == LOADER_SIGNAL_STOP) {
        tizo_event_loop_stop(static_cast<TizoEventLoop*>(context));
        return true;
    }
    if(signal == LOADER_SIGNAL_SWITCH_MOVING) {
        /* On the loader's thread. */
        g_seen.moving[g_seen.running]++;
        return true;
    }
    return false;
}

int32_t run_app(void* context, bool answers_signals) {
    const char* name = tizo_thread_get_name(tizo_thread_get_current_id());
    g_seen.starts.push_back({name, context ? static_cast<const char*>(context) : ""});
    g_seen.running = name;
    gui_lock(g_seen.gui);
    Widget* white = widget_alloc(main_root(g_seen.gui, GuiDisplayIdFront));
    widget_set_background_color(white, color_hex_to_rgb(0xFFFFFF));
    gui_unlock(g_seen.gui);
    if(answers_signals) {
        TizoEventLoop* loop = tizo_event_loop_alloc();
        tizo_thread_set_signal_callback(tizo_thread_get_current(), on_signal, loop);
        g_seen.running_loop = loop;
        tizo_event_loop_run(loop);
        g_seen.running_loop = nullptr;
        tizo_thread_set_signal_callback(tizo_thread_get_current(), nullptr, nullptr);
        tizo_event_loop_free(loop);
    } else {
        /* No event loop either: a loop would answer signal 0 by itself. */
        tizo_semaphore_acquire(g_seen.release_stubborn, TizoWaitForever);
    }
    gui_lock(g_seen.gui);
    widget_free(white);
    gui_unlock(g_seen.gui);
    g_seen.running.clear();
    return 0;
}

int32_t test_app(void* context) {
    return run_app(context, true);
}

/* Answers no signal: it can only end by itself. */
int32_t stubborn_app(void* context) {
    return run_app(context, false);
}

} // namespace

extern "C" {
const TavrikInternalApplication TAVRIK_SYSTEM_APPS[] = {
    {test_app, "Power On", "power_on", 2048, TavrikInternalApplicationFlagDefault},
    {test_app, "Software Power Off", "soft_off", 2048, TavrikInternalApplicationFlagDefault},
    {test_app, "Message", "message", 2048, TavrikInternalApplicationFlagDefault},
    {test_app, "AppsMenu", "apps_menu", 2048, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_SYSTEM_APPS_COUNT = COUNT_OF(TAVRIK_SYSTEM_APPS);
const TavrikInternalApplication TAVRIK_APPS[] = {
    {test_app, "Mivo", "mivo", 4096, TavrikInternalApplicationFlagDefault},
    {test_app, "Clock", "clock", 4096, TavrikInternalApplicationFlagDefault},
    {stubborn_app, "Stubborn", "stubborn", 2048, TavrikInternalApplicationFlagDefault},
};
const size_t TAVRIK_APPS_COUNT = COUNT_OF(TAVRIK_APPS);
const TavrikInternalApplication TAVRIK_SETTINGS_APPS[] = {};
const size_t TAVRIK_SETTINGS_APPS_COUNT = 0;
const TavrikInternalApplication TAVRIK_DEBUG_APPS[] = {};
const size_t TAVRIK_DEBUG_APPS_COUNT = 0;
const char* const TAVRIK_AUTORUN_APP_NAME = "";

/* The input service's switch cell, as the test sets it. */
TizoState* input_get_switch_pos(Input* instance) {
    tizo_check(instance);
    return g_switch;
}
}

namespace {

void move_switch(InputSwitchPosition position) {
    uint8_t value = position;
    tizo_state_set(g_switch, &value);
}

/* The mean brightness of the front display, 0 (black) to 255 (white). */
int front_level(Gui* gui) {
    std::vector<uint8_t> frame = display_frame(gui, GuiDisplayIdFront);
    return static_cast<int>(std::accumulate(frame.begin(), frame.end(), 0ull) / frame.size());
}

std::vector<std::string> started() {
    std::vector<std::string> names;
    for(const Start& s : g_seen.starts) names.push_back(s.name);
    return names;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

/* The desktop and the loader on a fresh runtime; body gets the desktop once the power-on screen
 * runs. Without with_mask the mask sweep's file is gone, so the fade is measured alone. */
void with_desktop(const std::function<void(Gui*, Desktop*)>& body, bool with_mask = false) {
    g_seen = Seen();
    TizoTestOptions options;
    options.log_level = TizoLogLevelDebug;
    TizoTestResult r = run_gui_with_storage(
        [&](Gui* gui) {
            g_seen.gui = gui;
            /* Without its file the overlay has no mask sweep, which would darken a band of the
             * front while it plays. */
            if(!with_mask) {
                Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
                storage_simply_remove(storage, "/ext/apps_assets/desktop/animations/horizontal_mask_transition_72x16.anim");
                tizo_record_close(RECORD_STORAGE);
            }
            g_seen.release_stubborn = tizo_semaphore_alloc(1, 0);
            g_switch = tizo_state_alloc(1);
            move_switch(InputSwitchPositionMAX);
            tizo_record_create("input", &g_input_record);
            TizoThread* loader = tizo_thread_alloc_ex("LoaderSrv", 2048, loader_srv, nullptr);
            tizo_thread_start(loader);
            TizoThread* desktop_thread = tizo_thread_alloc_ex("DesktopSrv", 8192, desktop_srv, nullptr);
            tizo_thread_start(desktop_thread);
            Desktop* desktop = static_cast<Desktop*>(tizo_record_open(RECORD_DESKTOP));
            settle(200);
            tizo_test_heap_mark();
            body(gui, desktop);
            tizo_thread_suspend(tizo_thread_get_id(desktop_thread));
            tizo_thread_suspend(tizo_thread_get_id(loader));
        },
        options);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

/* The darkest front frame while the application started by a move to position shows, from a few
 * frames after its start (the fade has gone by then) until the sweep would have ended. */
int darkest_after_start(Gui* gui, InputSwitchPosition position, const std::string& name) {
    move_switch(position);
    for(int waited = 0; waited < 1000 && started().back() != name; waited += 5) settle(5);
    EXPECT_EQ(started().back(), name);
    settle(50);
    int darkest = 255;
    for(int i = 0; i < 50; i++) {
        darkest = std::min(darkest, front_level(gui));
        settle(10);
    }
    return darkest;
}

} // namespace

TEST(Desktop, TheFirstReportStopsThePowerOnScreenWithoutAFadeThenTheApplicationComesWithOne) {
    with_desktop([](Gui* gui, Desktop*) {
        EXPECT_EQ(started(), std::vector<std::string>{"Power On"});
        move_switch(InputSwitchPositionMivo);
        settle(50);
        EXPECT_EQ(count(tizo_test_log_so_far(), "Switch interaction started"), 0u);
        EXPECT_TRUE(g_seen.moving.empty());
        EXPECT_EQ(front_level(gui), 255);
        settle(300);
        EXPECT_EQ(started(), (std::vector<std::string>{"Power On", "Mivo"}));
        /* After the power-on screen went, the new application came behind a fade of its own. */
        EXPECT_EQ(count(tizo_test_log_so_far(), "Switch interaction started"), 1u);
        /* Finished twice: the power-on screen's own start at boot, then the application's. */
        EXPECT_EQ(count(tizo_test_log_so_far(), "Switch interaction finished"), 2u);
        EXPECT_EQ(front_level(gui), 255);
    });
}

TEST(Desktop, MovesWithinTheSettleTimeFadeAndSignalOnceAndStartOnlyTheLastPosition) {
    with_desktop([](Gui* gui, Desktop*) {
        move_switch(InputSwitchPositionMivo);
        settle(500);
        ASSERT_EQ(started().back(), "Mivo");
        size_t fades = count(tizo_test_log_so_far(), "Switch interaction started");
        /* Mivo to Apps through Status and Off, 30 ms apart. */
        move_switch(InputSwitchPositionStatus);
        settle(30);
        move_switch(InputSwitchPositionOff);
        settle(30);
        move_switch(InputSwitchPositionApps);
        settle(500);
        EXPECT_EQ(count(tizo_test_log_so_far(), "Switch interaction started"), fades + 1);
        EXPECT_EQ(g_seen.moving["Mivo"], 1);
        EXPECT_EQ(started(), (std::vector<std::string>{"Power On", "Mivo", "AppsMenu"}));
        EXPECT_EQ(front_level(gui), 255);
    });
}

TEST(Desktop, TheFadeAdvancesOnAStaticScreenAndEndsWhenTheNextApplicationIsUp) {
    with_desktop([](Gui* gui, Desktop*) {
        move_switch(InputSwitchPositionMivo);
        settle(500);
        ASSERT_EQ(front_level(gui), 255);
        /* Nothing else changes on the displays: the fade alone darkens the white screen. */
        move_switch(InputSwitchPositionOff);
        settle(20);
        int early = front_level(gui);
        settle(40);
        int middle = front_level(gui);
        settle(30);
        int late = front_level(gui);
        EXPECT_GT(early, middle);
        EXPECT_GT(middle, late);
        EXPECT_LT(middle, 255);
        EXPECT_GT(middle, 0);
        settle(400);
        EXPECT_EQ(started().back(), "Software Power Off");
        EXPECT_EQ(front_level(gui), 255);
    });
}

TEST(Desktop, TheNewApplicationComesBehindTheMaskSweepExceptOnTheMoveToOff) {
    with_desktop(
        [](Gui* gui, Desktop*) {
            move_switch(InputSwitchPositionMivo);
            settle(1000);
            ASSERT_EQ(started().back(), "Mivo");
            const struct {
                InputSwitchPosition position;
                const char* application;
                bool sweep;
            } moves[] = {
                {InputSwitchPositionApps, "AppsMenu", true},
                {InputSwitchPositionOff, "Software Power Off", false},
                {InputSwitchPositionMivo, "Mivo", true},
            };
            for(const auto& move : moves) {
                int darkest = darkest_after_start(gui, move.position, move.application);
                if(move.sweep) {
                    EXPECT_LT(darkest, 255) << move.application << ": the sweep darkens part of the front";
                } else {
                    EXPECT_EQ(darkest, 255) << move.application << ": the fade hides and nothing sweeps";
                }
                settle(500);
            }
        },
        true);
}

TEST(Desktop, OnlyTheLastOfThreeQueuedRequestsStartsAndAFourthIsRefused) {
    with_desktop([](Gui*, Desktop* desktop) {
        move_switch(InputSwitchPositionMivo);
        settle(500);
        /* Above the desktop's priority, so it cannot drain between the calls. */
        tizo_thread_set_current_priority(TizoThreadPriorityHighest);
        EXPECT_TRUE(desktop_replace_current_app(desktop, "clock", "-s"));
        EXPECT_TRUE(desktop_replace_current_app(desktop, "soft_off", nullptr));
        EXPECT_TRUE(desktop_replace_current_app(desktop, "apps_menu", "clock"));
        EXPECT_FALSE(desktop_replace_current_app(desktop, "message", "dropped"));
        tizo_thread_set_current_priority(TizoThreadPriorityNormal);
        settle(500);
        EXPECT_EQ(started(), (std::vector<std::string>{"Power On", "Mivo", "AppsMenu"}));
        EXPECT_EQ(g_seen.starts.back().args, "clock");
    });
}

TEST(Desktop, AFailedStartShowsWhyAndThePositionsApplicationFollowsTheMessage) {
    with_desktop([](Gui* gui, Desktop* desktop) {
        move_switch(InputSwitchPositionApps);
        settle(500);
        ASSERT_TRUE(desktop_replace_current_app(desktop, "no_such_app", nullptr));
        settle(500);
        ASSERT_EQ(started().back(), "Message");
        EXPECT_NE(g_seen.starts.back().args.find("no_such_app"), std::string::npos) << g_seen.starts.back().args;
        EXPECT_EQ(front_level(gui), 255);
        /* The message ends (Back): the position's own application comes back. */
        tizo_event_loop_stop(g_seen.running_loop);
        settle(500);
        EXPECT_EQ(started().back(), "AppsMenu");
        EXPECT_EQ(front_level(gui), 255);
    });
}

TEST(Desktop, AnApplicationThatIgnoresTheStopStaysAndTheFrontIsNotLeftBlack) {
    with_desktop([](Gui* gui, Desktop* desktop) {
        move_switch(InputSwitchPositionMivo);
        settle(500);
        ASSERT_TRUE(desktop_replace_current_app(desktop, "stubborn", nullptr));
        settle(500);
        ASSERT_EQ(started().back(), "Stubborn");
        move_switch(InputSwitchPositionOff);
        settle(500);
        EXPECT_EQ(count(tizo_test_log_so_far(), "no signal handler installed"), 2u);
        EXPECT_EQ(started().back(), "Stubborn");
        EXPECT_EQ(front_level(gui), 255);
        /* Once it ends by itself, the switch's position is followed. */
        tizo_semaphore_release(g_seen.release_stubborn);
        settle(500);
        EXPECT_EQ(started().back(), "Software Power Off");
    });
}

TEST(Desktop, ASwitchMovedWhilePinnedStartsItsApplicationWhenThePinEnds) {
    with_desktop([](Gui* gui, Desktop* desktop) {
        move_switch(InputSwitchPositionMivo);
        settle(500);
        ASSERT_EQ(started().back(), "Mivo");
        desktop_pin_current_app(desktop, true);
        move_switch(InputSwitchPositionApps);
        settle(500);
        EXPECT_EQ(started().back(), "Mivo") << "pinned: the move waits";
        desktop_pin_current_app(desktop, false);
        settle(500);
        EXPECT_EQ(started(), (std::vector<std::string>{"Power On", "Mivo", "AppsMenu"}));

        /* A pin that ends with the switch where it was changes nothing. */
        desktop_pin_current_app(desktop, true);
        desktop_pin_current_app(desktop, false);
        settle(500);
        EXPECT_EQ(started(), (std::vector<std::string>{"Power On", "Mivo", "AppsMenu"}));
    });
}

/* The switch's first settled position is the boot's choice, not a person's move: a request made
 * before it (a draw as the web server comes up) is started, and the position's application comes
 * back once that one ends. Whether the request comes as the power-on screen is still asked to stop
 * or after it has gone, it is never replaced by the first choice. */
TEST(Desktop, ARequestBeforeTheSwitchsFirstChoiceKeepsItsPlace) {
    for(const int delay_ms : {0, 40}) {
        with_desktop([delay_ms](Gui*, Desktop* desktop) {
            move_switch(InputSwitchPositionMivo);
            if(delay_ms) settle(delay_ms);
            ASSERT_TRUE(desktop_replace_current_app(desktop, "clock", nullptr));
            settle(500);
            EXPECT_EQ(started(), (std::vector<std::string>{"Power On", "Clock"})) << delay_ms;
            tizo_event_loop_stop(g_seen.running_loop);
            settle(500);
            EXPECT_EQ(started(), (std::vector<std::string>{"Power On", "Clock", "Mivo"})) << delay_ms;
            /* A person's move after that is followed as ever. */
            move_switch(InputSwitchPositionApps);
            settle(500);
            EXPECT_EQ(started().back(), "AppsMenu") << delay_ms;
        });
    }
}

/* A request held back by an application that does not go, taken back by its caller: once that
 * application ends, the position's application comes, not the one its caller gave up on. */
TEST(Desktop, AWithdrawnRequestGivesWayToThePositionsApplication) {
    with_desktop([](Gui*, Desktop* desktop) {
        move_switch(InputSwitchPositionMivo);
        settle(500);
        ASSERT_TRUE(desktop_replace_current_app(desktop, "stubborn", nullptr));
        settle(500);
        ASSERT_EQ(started().back(), "Stubborn");
        ASSERT_TRUE(desktop_replace_current_app(desktop, "clock", nullptr));
        settle(300);
        ASSERT_TRUE(desktop_withdraw_request(desktop, "apps_menu")) << "another name changes nothing";
        ASSERT_TRUE(desktop_withdraw_request(desktop, "clock"));
        settle(100);
        tizo_semaphore_release(g_seen.release_stubborn);
        settle(500);
        EXPECT_EQ(started(), (std::vector<std::string>{"Power On", "Mivo", "Stubborn", "Mivo"}));
        EXPECT_NE(tizo_test_log_so_far().find("Request for 'clock' withdrawn"), std::string::npos);
    });
}
