// The scene manager: the stack, the order of enter and exit handlers, events and data blocks.
#include <gtest/gtest.h>

#include <scene_manager.h>
#include <tizo.h>
#include <tizo_test.h>

#include <functional>
#include <string>

namespace {

// Context handed to every scene handler. Each handler appends to one string, so a single
// comparison checks which handlers ran, in what order and with which event.
struct Log {
    std::string text;
    // What the handlers return for a back event: true consumes it and the scene stays, false lets
    // the manager pop it.
    bool consume_back = false;
};

// Trace format for scene n: "+n" on enter, "-n" on exit, "!" or "<" followed by the event number
// and then n for a custom or back event. Custom event 7 on scene 2 gives "!72". Only custom event
// 7 is reported as handled.
#define SCENE_HANDLERS(n) \
    void on_enter_##n(void* c) { static_cast<Log*>(c)->text += "+" #n; } \
    void on_exit_##n(void* c) { static_cast<Log*>(c)->text += "-" #n; } \
    bool on_event_##n(const SceneManagerEvent* e, void* c) { \
        Log* log = static_cast<Log*>(c); \
        log->text += (e->type == SceneManagerEventTypeBack ? "<" : "!") + std::to_string(e->event) + #n; \
        return e->type == SceneManagerEventTypeBack ? log->consume_back : e->event == 7; \
    }

SCENE_HANDLERS(0)
SCENE_HANDLERS(1)
SCENE_HANDLERS(2)

const Scene scene0 = {on_enter_0, on_exit_0, on_event_0, 0};
// The last field is the size in bytes of the scene's data block. Scene 0 asks for 0 bytes and gets
// a null pointer.
const Scene scene1 = {on_enter_1, on_exit_1, on_event_1, 16};
const Scene scene2 = {on_enter_2, on_exit_2, on_event_2, 4};
// The position in this array is the scene id, so with three entries the valid ids are 0 to 2.
const SceneArray scenes[] = {&scene0, &scene1, &scene2};

// Gives body a manager with an empty stack inside a runtime of its own. The log must outlive the
// manager, since freeing it with a scene on the stack still runs an exit handler that writes
// there.
void with_manager(const std::function<void(SceneManager*, Log*)>& body) {
    TizoTestResult r = tizo_test_run([&] {
        Log log;
        SceneManager* m = scene_manager_alloc(scenes, 3, &log);
        body(m, &log);
        scene_manager_free(m);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

} // namespace

TEST(SceneManager, PushPopAndTheOrderOfHandlers) {
    with_manager([](SceneManager* m, Log* log) {
        // With nothing entered the id reads 0xFFFFFFFF, and these calls return false without
        // running a handler.
        EXPECT_EQ(scene_manager_get_current_scene_id(m), 0xFFFFFFFFu);
        EXPECT_EQ(scene_manager_get_current_scene(m), nullptr);
        EXPECT_FALSE(scene_manager_handle_custom_event(m, 7));
        EXPECT_FALSE(scene_manager_previous_scene(m));
        EXPECT_FALSE(scene_manager_replace_current_scene(m, 1));
        EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(m, 0));
        EXPECT_EQ(log->text, "");

        scene_manager_next_scene(m, 0);
        scene_manager_next_scene(m, 1);
        EXPECT_EQ(log->text, "+0-0+1");
        EXPECT_EQ(scene_manager_get_current_scene(m), &scene1);
        // Replacing changes only the top: the stack 0, 1 becomes 0, 2, so 0 is still found below
        // and 1 is gone.
        EXPECT_TRUE(scene_manager_replace_current_scene(m, 2));
        EXPECT_EQ(scene_manager_get_current_scene_id(m), 2u);
        EXPECT_TRUE(scene_manager_has_previous_scene(m, 0));
        EXPECT_FALSE(scene_manager_has_previous_scene(m, 2)) << "the top itself is not looked at";
        EXPECT_FALSE(scene_manager_has_previous_scene(m, 1));

        log->text.clear();
        EXPECT_TRUE(scene_manager_handle_custom_event(m, 7));
        EXPECT_FALSE(scene_manager_handle_custom_event(m, 8));
        EXPECT_EQ(log->text, "!72!82");

        log->text.clear();
        log->consume_back = true;
        EXPECT_TRUE(scene_manager_handle_back_event(m));
        EXPECT_EQ(scene_manager_get_current_scene_id(m), 2u);
        log->consume_back = false;
        EXPECT_TRUE(scene_manager_handle_back_event(m));
        // Both back events reach scene 2 as "<02". The first is consumed and changes nothing; the
        // second goes on to exit 2 and enter 0 again.
        EXPECT_EQ(log->text, "<02<02-2+0");
        log->text.clear();
        /* Back from the last scene: exit, empty stack, nothing entered. */
        EXPECT_FALSE(scene_manager_handle_back_event(m));
        EXPECT_EQ(log->text, "<00-0");
        EXPECT_EQ(scene_manager_get_current_scene_id(m), 0xFFFFFFFFu);
    });
}

TEST(SceneManager, SearchAndSwitchCutsTheStackAtTheNearestEntry) {
    with_manager([](SceneManager* m, Log* log) {
        // The stack is now 0, 1, 0, 2 from bottom to top.
        for(uint32_t id : {0u, 1u, 0u, 2u}) scene_manager_next_scene(m, id);
        log->text.clear();
        EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(m, 2)) << "only the top holds it";
        EXPECT_EQ(log->text, "");
        EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(m, 0));
        // The entries above the match are dropped, but only the top scene had been entered, so
        // just one exit runs.
        EXPECT_EQ(log->text, "-2+0");
        /* The nearest 0 was the third entry: 1 is still below it. */
        EXPECT_TRUE(scene_manager_has_previous_scene(m, 1));
        EXPECT_TRUE(scene_manager_previous_scene(m));
        EXPECT_EQ(scene_manager_get_current_scene_id(m), 1u);
    });
}

TEST(SceneManager, DataBlocksLiveAcrossVisits) {
    with_manager([](SceneManager* m, Log*) {
        scene_manager_next_scene(m, 0);
        EXPECT_EQ(scene_manager_get_scene_data(m, 0), nullptr);
        scene_manager_next_scene(m, 1);
        uint8_t* data = static_cast<uint8_t*>(scene_manager_get_scene_data(m, 1));
        ASSERT_NE(data, nullptr);
        for(int i = 0; i < 16; i++) EXPECT_EQ(data[i], 0);
        // A marker to find again after the scene is popped and pushed: the block outlives the
        // stack entry.
        data[3] = 42;
        scene_manager_previous_scene(m);
        scene_manager_next_scene(m, 1);
        EXPECT_EQ(static_cast<uint8_t*>(scene_manager_get_scene_data(m, 1))[3], 42);
    });
    /* Free runs the current scene's exit handler. */
    TizoTestResult r = tizo_test_run([] {
        // Set up by hand instead of through with_manager, because the text has to be read after
        // the manager is freed.
        Log log;
        SceneManager* m = scene_manager_alloc(scenes, 3, &log);
        scene_manager_next_scene(m, 2);
        scene_manager_free(m);
        EXPECT_EQ(log.text, "+2-2");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(SceneManager, MisuseCrashes) {
    static Log log;
    EXPECT_TIZO_CRASH(scene_manager_alloc(nullptr, 3, &log), "tizo_check failed");
    EXPECT_TIZO_CRASH(scene_manager_alloc(scenes, 0, &log), "tizo_check failed");
    EXPECT_TIZO_CRASH(scene_manager_next_scene(scene_manager_alloc(scenes, 3, &log), 3), "tizo_check failed");
    EXPECT_TIZO_CRASH(scene_manager_replace_current_scene(scene_manager_alloc(scenes, 3, &log), 3), "tizo_check failed");
    EXPECT_TIZO_CRASH(scene_manager_has_previous_scene(scene_manager_alloc(scenes, 3, &log), 3), "tizo_check failed");
    // Scene 0 is on the stack but not on top. Its data can be asked for only while it is the
    // current scene, so this crashes although the same call returned null in the test above.
    EXPECT_TIZO_CRASH(
        {
            SceneManager* m = scene_manager_alloc(scenes, 3, &log);
            scene_manager_next_scene(m, 0);
            scene_manager_next_scene(m, 1);
            scene_manager_get_scene_data(m, 0);
        },
        "tizo_check failed");
    EXPECT_TIZO_CRASH(scene_manager_get_current_scene_id(nullptr), "tizo_check failed");
}
