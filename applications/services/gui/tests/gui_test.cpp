// The GUI service: start-up, the layer roots, the frames handed to the displays, input routing
// through the layers and the input queue.
#include "gui_test_support.h"

#include <cstring>

using namespace gui_test;

namespace {

// Collects the names of the handlers in the order they ran. The tests keep it outside run_gui()
// and compare it through joined() once the run is over.
struct Recorder {
    std::vector<std::string> calls;
};

/* A top-level widget whose own handler records the event and answers as told. */
struct Probe {
    // The key probe_feed() searches for. A widget's feed callback receives the widget but no
    // context pointer, so the probe has to be found this way.
    Widget* widget;
    bool consume;
    std::string name;
    Recorder* recorder;
};

// The list shared by add_probe(), probe_feed() and clear_probes(). It outlives a single run, so it
// has to be emptied between cases.
std::vector<Probe*>& probes() {
    static std::vector<Probe*> p;
    return p;
}

// Finds the probe of the widget that was fed, notes its name and returns the answer set for it. A
// widget without a probe notes nothing and does not consume.
bool probe_feed(Widget* instance, const InputEvent*) {
    for(Probe* p : probes()) {
        if(p->widget != instance) continue;
        p->recorder->calls.push_back(p->name);
        return p->consume;
    }
    return false;
}

// Puts a widget straight under the layer's root on the given display and registers its probe. The
// caller holds the lock. The probe is freed by clear_probes(), not with the widget.
Probe* add_probe(Gui* gui, GuiLayerId layer, GuiDisplayId display, const char* name, bool consume, Recorder* r) {
    Probe* p = new Probe{nullptr, consume, name, r};
    p->widget = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
    widget_set_input_feed_callback(p->widget, probe_feed);
    probes().push_back(p);
    return p;
}

// The counterpart of Probe for layer callbacks. These do get a context pointer, so it is passed
// directly and needs no list.
struct CallbackProbe {
    std::string name;
    bool consume;
    Recorder* recorder;
};

bool callback_a(const InputEvent*, void* context) {
    CallbackProbe* p = static_cast<CallbackProbe*>(context);
    p->recorder->calls.push_back(p->name);
    return p->consume;
}

// Does the same as callback_a() but is a function of its own, because a layer refuses the same
// function twice, even with another context.
bool callback_b(const InputEvent* event, void* context) {
    return callback_a(event, context);
}

bool callback_c(const InputEvent* event, void* context) {
    return callback_a(event, context);
}

// Frees the probes but not their widgets. Call it only after run_gui() has returned, as
// probe_feed() reads the list while the GUI runs.
void clear_probes() {
    for(Probe* p : probes()) delete p;
    probes().clear();
}

// Puts a space between names and none at the ends: "cb-b" and "cb-a" give "cb-b cb-a", and no
// calls give an empty string.
std::string joined(const Recorder& r) {
    std::string s;
    for(const std::string& c : r.calls) s += (s.empty() ? "" : " ") + c;
    return s;
}

// Returns 0 if no thread has the name, and the last match if several do. The value is copied out
// before the list is freed.
uint8_t priority_of(const char* name) {
    TizoThreadList* list = tizo_thread_list_alloc();
    tizo_thread_enumerate(list);
    uint8_t priority = 0;
    for(size_t i = 0; i < tizo_thread_list_size(list); i++) {
        TizoThreadListItem* item = tizo_thread_list_get_at(list, i);
        if(strcmp(item->name, name) == 0) priority = item->priority;
    }
    tizo_thread_list_free(list);
    return priority;
}

} // namespace

TEST(Gui, StartsWithBlackFramesOnBothDisplaysAndItsLayerRoots) {
    TizoTestResult r = run_gui([](Gui* gui) {
        settle();
        // A missing thread would read as 0, so this also proves that the thread exists.
        EXPECT_EQ(priority_of("swdraw"), 17);
        EXPECT_GE(frames().front_draws, 1);
        EXPECT_GE(frames().back_draws, 1);
        // Black is all zero bytes in both formats, three bytes a pixel on the front and one on the
        // back.
        EXPECT_EQ(frames().front, std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 0));
        EXPECT_EQ(frames().back, std::vector<uint8_t>(BACK_DISPLAY_L8_FRAME_SIZE, 0));

        gui_lock(gui);
        lv_display_t* front = gui->displays[GuiDisplayIdFront].lv_display;
        lv_display_t* back = gui->displays[GuiDisplayIdBack].lv_display;
        EXPECT_EQ(lv_display_get_color_format(front), LV_COLOR_FORMAT_RGB888);
        EXPECT_EQ(lv_display_get_color_format(back), LV_COLOR_FORMAT_L8);
        // The getter hands out the draw buffer itself, not a copy, so readers need the lock to see
        // a steady picture.
        EXPECT_EQ(gui_display_get_frame_buffer(gui, GuiDisplayIdFront), gui->displays[GuiDisplayIdFront].draw_buffer);
        lv_obj_t* roots[GuiLayerIdMax][GuiDisplayIdMax];
        for(int l = 0; l < GuiLayerIdMax; l++)
            for(int d = 0; d < GuiDisplayIdMax; d++) {
                roots[l][d] = &gui_layer_get_root_widget(gui_get_layer(gui, (GuiLayerId)l), (GuiDisplayId)d)->obj;
                EXPECT_FALSE(lv_obj_has_flag(roots[l][d], LV_OBJ_FLAG_SCROLLABLE));
            }
        // The second index is the display, 0 for the front and 1 for the back. System, Top and
        // Bottom are LVGL's own layers of that display.
        EXPECT_EQ(roots[GuiLayerIdSystem][0], lv_display_get_layer_sys(front));
        EXPECT_EQ(roots[GuiLayerIdTop][1], lv_display_get_layer_top(back));
        EXPECT_EQ(roots[GuiLayerIdBottom][1], lv_display_get_layer_bottom(back));
        EXPECT_EQ(roots[GuiLayerIdMain][0], lv_display_get_screen_active(front));
        lv_obj_t* back_main = roots[GuiLayerIdMain][1];
        // On the back display the main root is a child of the screen and not the screen itself,
        // which lets it be narrower: 148 of 160 columns, leaving 12 on the right.
        EXPECT_EQ(lv_obj_get_parent(back_main), lv_display_get_screen_active(back));
        lv_obj_update_layout(back_main);
        lv_area_t area;
        lv_obj_get_coords(back_main, &area);
        EXPECT_EQ(area.x1, 0);
        EXPECT_EQ(area.y1, 0);
        EXPECT_EQ(lv_area_get_width(&area), 148);
        EXPECT_EQ(lv_area_get_height(&area), 80);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Gui, BackMainLayerLeavesTheStatusColumnUncovered) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        // The widget gets no size of its own and so fills its root, which makes the edge of the
        // root visible in the frame.
        Widget* w = widget_alloc(main_root(gui, GuiDisplayIdBack));
        widget_set_background_color(w, Color{0xFF, 0xFF, 0xFF, 0xFF});
        lv_obj_update_layout(&w->obj);
        EXPECT_EQ(widget_get_width(w), 148);
        EXPECT_EQ(widget_get_height(w), 80);
        gui_unlock(gui);
        settle();
        const std::vector<uint8_t>& back = frames().back;
        // The indexes below reach 79 * 160 + 159 = 12799, so a shorter frame must stop the body
        // here.
        ASSERT_EQ(back.size(), (size_t)BACK_DISPLAY_L8_FRAME_SIZE);
        for(int y = 0; y < 80; y++) {
            // One byte a pixel and 160 a row: x 147 is the last column the root covers, x 148 the
            // first it leaves black and x 159 the last of the display.
            EXPECT_EQ(back[y * 160 + 147], 0xFF);
            EXPECT_EQ(back[y * 160 + 148], 0x00);
            EXPECT_EQ(back[y * 160 + 159], 0x00);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Gui, InputStopsAtTheFirstLayerThatConsumesIt) {
    struct Case {
        const char* what;
        // Sets up one scene under the lock. The three callback probes it receives all consume
        // unless the case changes that.
        std::function<void(Gui*, Recorder*, std::vector<CallbackProbe>*)> build;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a System widget keeps the event from System's callbacks and every later layer",
            [](Gui* gui, Recorder* r, std::vector<CallbackProbe>* cbs) {
                add_probe(gui, GuiLayerIdSystem, GuiDisplayIdBack, "sys-widget", true, r);
                add_probe(gui, GuiLayerIdTop, GuiDisplayIdFront, "top-widget", true, r);
                gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), callback_a, &(*cbs)[0]);
            },
            "sys-widget"},
        {"within a layer the back display still gets what the front consumed",
            [](Gui* gui, Recorder* r, std::vector<CallbackProbe>*) {
                add_probe(gui, GuiLayerIdMain, GuiDisplayIdBack, "back", false, r);
                // Consuming does not stop the rest of the layer: "front-2" and then "back" are
                // still asked. Only the later layer, with "bottom", is kept from the event. "back"
                // was added first but is called last, as the front display goes before the back.
                add_probe(gui, GuiLayerIdMain, GuiDisplayIdFront, "front-1", true, r);
                add_probe(gui, GuiLayerIdMain, GuiDisplayIdFront, "front-2", false, r);
                add_probe(gui, GuiLayerIdBottom, GuiDisplayIdFront, "bottom", true, r);
            },
            "front-1 front-2 back"},
        {"callbacks newest first, all of them, once no widget consumed",
            [](Gui* gui, Recorder* r, std::vector<CallbackProbe>* cbs) {
                add_probe(gui, GuiLayerIdTop, GuiDisplayIdFront, "top-widget", false, r);
                GuiLayer* top = gui_get_layer(gui, GuiLayerIdTop);
                // "cb-b" runs first as the newer one and consumes, yet "cb-a" still runs because
                // it is on the same layer. "cb-c" on Main does not.
                gui_layer_add_input_callback(top, callback_a, &(*cbs)[0]);
                gui_layer_add_input_callback(top, callback_b, &(*cbs)[1]);
                gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), callback_c, &(*cbs)[2]);
            },
            "top-widget cb-b cb-a"},
        {"nothing consumes: every layer in order, then the event is dropped",
            [](Gui* gui, Recorder* r, std::vector<CallbackProbe>* cbs) {
                (*cbs)[0].consume = (*cbs)[1].consume = (*cbs)[2].consume = false;
                // Bottom is registered before System on purpose: the result still starts with
                // System's "cb-b", so the order of the layers counts and not that of registration.
                gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdBottom), callback_a, &(*cbs)[0]);
                gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), callback_b, &(*cbs)[1]);
                add_probe(gui, GuiLayerIdMain, GuiDisplayIdBack, "main-widget", false, r);
            },
            "cb-b main-widget cb-a"},
        {"a hidden widget and its children get nothing; a plain object hides the widgets below it",
            [](Gui* gui, Recorder* r, std::vector<CallbackProbe>* cbs) {
                Probe* hidden = add_probe(gui, GuiLayerIdMain, GuiDisplayIdFront, "hidden", true, r);
                Probe* child = new Probe{widget_alloc(hidden->widget), true, "child", r};
                widget_set_input_feed_callback(child->widget, probe_feed);
                probes().push_back(child);
                // The child is not hidden itself. It is passed over because its parent is,
                // although both would consume.
                widget_set_visible(hidden->widget, false);
                lv_obj_t* plain = lv_obj_create(&main_root(gui, GuiDisplayIdBack)->obj);
                Probe* under = new Probe{widget_alloc(reinterpret_cast<Widget*>(plain)), true, "under-plain", r};
                widget_set_input_feed_callback(under->widget, probe_feed);
                probes().push_back(under);
                // Runs only because no widget of Main consumed the event, so its name alone in the
                // result shows that all three probes were skipped.
                gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), callback_c, &(*cbs)[2]);
            },
            "cb-c"},
    };
    for(const Case& c : cases) {
        Recorder recorder;
        TizoTestResult r = run_gui([&](Gui* gui) {
            // The layers keep pointers into this vector as contexts, so it must not grow after
            // build() and must live until the event has been handled, which the settle() below
            // waits for.
            std::vector<CallbackProbe> cbs = {{"cb-a", true, &recorder}, {"cb-b", true, &recorder}, {"cb-c", true, &recorder}};
            gui_lock(gui);
            c.build(gui, &recorder, &cbs);
            gui_unlock(gui);
            publish(InputKeyOk, InputTypeShort);
            settle(10);
        });
        // Also needed because the probes point at this case's recorder, which is gone after this
        // round of the loop.
        clear_probes();
        EXPECT_TRUE(r.finished) << c.what << "\n" << r.log;
        EXPECT_EQ(joined(recorder), c.expected) << c.what;
    }
}

TEST(Gui, CallbackListRules) {
    // The contexts differ and the second call is still refused: a callback is identified by its
    // function alone.
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) {
        GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
        int a = 0, b = 0;
        gui_layer_add_input_callback(layer, callback_a, &a);
        gui_layer_add_input_callback(layer, callback_a, &b);
    }),
        "Gui: Callback already registered");
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) { gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), nullptr, nullptr); }),
        "tizo_check failed");
    // GuiLayerIdMax is one past the last layer. The two checks below do the same for the display
    // id.
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) { gui_get_layer(gui, GuiLayerIdMax); }), "tizo_check failed");
    EXPECT_LVGL_CRASH(
        run_gui([](Gui* gui) { gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdMax); }),
        "tizo_check failed");
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) { gui_display_get_frame_buffer(gui, GuiDisplayIdMax); }), "tizo_check failed");

    Recorder recorder;
    TizoTestResult r = run_gui([&](Gui* gui) {
        CallbackProbe a{"cb-a", false, &recorder}, b{"cb-b", false, &recorder};
        GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
        gui_lock(gui);
        // Nothing is registered yet. Removing an unknown callback has to be harmless, or the run
        // would not finish.
        gui_layer_remove_input_callback(layer, callback_a);
        gui_layer_add_input_callback(layer, callback_a, &a);
        gui_layer_add_input_callback(layer, callback_b, &b);
        gui_layer_remove_input_callback(layer, callback_a);
        /* The same function may go on another layer. */
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), callback_a, &a);
        gui_unlock(gui);
        publish(InputKeyUp, InputTypePress);
        settle(10);
    });
    EXPECT_TRUE(r.finished) << r.log;
    // Main is left with "cb-b" alone and Top has "cb-a". Top comes before Main and neither
    // consumes, so each is called once in this order.
    EXPECT_EQ(joined(recorder), "cb-a cb-b");
}

TEST(Gui, AFullInputQueueBlocksThePublisherUntilTheGuiDrainsIt) {
    // Static because the layer callback and the thread body are plain functions and cannot
    // capture. They are reset below so that a repeated run starts from 0.
    static int delivered;
    static int published;
    delivered = published = 0;
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_layer_add_input_callback(
            gui_get_layer(gui, GuiLayerIdBottom),
            [](const InputEvent*, void*) {
                delivered++;
                return true;
            },
            nullptr);
        struct Publisher {
            static int32_t body(void*) {
                // One more than the 16 events the queue holds.
                for(int i = 0; i < 17; i++) {
                    publish(InputKeyDown, InputTypeRepeat);
                    // Counts only after publish() has returned, so an event whose publisher is
                    // still blocked is not in it.
                    published++;
                }
                return 0;
            }
        };
        /* Holding the lock keeps the Gui thread from draining. */
        gui_lock(gui);
        TizoThread* t = tizo_thread_alloc_ex("InputSrv", 2048, Publisher::body, nullptr);
        tizo_thread_start(t);
        tizo_delay_ms(50);
        // 16 calls returned and the 17th is waiting for room. The delay above gives the publisher
        // time to get that far.
        EXPECT_EQ(published, 16);
        EXPECT_EQ(delivered, 0);
        gui_unlock(gui);
        // Has to come after the unlock: with the lock held the queue would stay full, the
        // publisher would never end and the join would wait for ever.
        tizo_thread_join(t);
        settle(10);
        EXPECT_EQ(published, 17);
        EXPECT_EQ(delivered, 17);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The loop sleeps until the library's next timer. When one handler run outlasts the time to
 * that timer's tick point, the point has passed by the time the loop schedules it: it must run
 * at once, not some 49 days later (an unsigned wait), which left the displays showing an old
 * picture until another thread happened to wake the loop. */
TEST(Gui, TimersKeepRunningAfterAHandlerRunThatOutlastsTheNextTickPoint) {
    // Written by the ticker on the Gui thread. It is read below only under the lock.
    static std::vector<uint32_t> runs;
    runs.clear();
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        // Sleeps inside the handler for three tick lengths, so the ticker's next point has passed
        // when the run ends.
        lv_timer_t* slow = lv_timer_create([](lv_timer_t*) { tizo_delay_ms(3 * GUI_TICK_MS); }, 1, nullptr);
        // After its one run LVGL deletes this timer by itself, so only the ticker is deleted
        // below.
        lv_timer_set_repeat_count(slow, 1);
        lv_timer_t* ticker =
            lv_timer_create([](lv_timer_t*) { runs.push_back(tizo_get_tick()); }, GUI_TICK_MS / 2, nullptr);
        gui_unlock(gui);
        settle(20 * GUI_TICK_MS);
        gui_lock(gui);
        lv_timer_delete(ticker);
        // Copied before the unlock, so the checks work on a list that no longer changes.
        std::vector<uint32_t> seen = runs;
        gui_unlock(gui);
        uint32_t now = tizo_get_tick();
        ASSERT_FALSE(seen.empty());
        // The wait spans 20 tick lengths and the slow run takes about 3 of them, so some 17 runs
        // can be expected. Asking for 12 leaves room for a late scheduler, while a stalled loop
        // would fall far short.
        EXPECT_GE(seen.size(), 12u) << "one run per tick point but for the slow run's three";
        EXPECT_LE(now - seen.back(), tizo_ms_to_ticks(GUI_TICK_MS)) << "still running at the end";
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Gui, LibraryLogLinesReachTheSystemLog) {
    TizoTestOptions options;
    // LVGL's user level is logged as debug, so a stricter level would drop the last of the four
    // lines.
    options.log_level = TizoLogLevelDebug;
    TizoTestResult r = run_gui(
        [](Gui*) {
            lv_log_add(LV_LOG_LEVEL_WARN, "probe warn %d", 1);
            lv_log_add(LV_LOG_LEVEL_ERROR, "probe error");
            lv_log_add(LV_LOG_LEVEL_INFO, "probe info");
            lv_log_add(LV_LOG_LEVEL_USER, "probe user");
        },
        options);
    EXPECT_TRUE(r.finished) << r.log;
    // The argument has to be filled in, so "%d" arrives as 1. The colour reset stands between the
    // tag and the text, and the line ends in a carriage return and a line feed.
    EXPECT_NE(r.log.find("[W][Gui] \033[0mprobe warn 1\r\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[E][Gui] \033[0mprobe error\r\n"), std::string::npos);
    EXPECT_NE(r.log.find("[I][Gui] \033[0mprobe info\r\n"), std::string::npos);
    EXPECT_NE(r.log.find("[D][Gui] \033[0mprobe user\r\n"), std::string::npos);
}

TEST(Gui, AFlushOfAForeignBufferIsACrash) {
    // Static, so the buffer stays valid for as long as the display may draw into it.
    static std::vector<uint8_t> foreign(BACK_DISPLAY_L8_FRAME_SIZE);
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) {
        gui_lock(gui);
        lv_display_t* back = gui->displays[GuiDisplayIdBack].lv_display;
        // The buffer has the right size and mode, so the one thing wrong at the flush is that it
        // is not the GUI's own.
        lv_display_set_buffers(back, foreign.data(), nullptr, (uint32_t)foreign.size(), LV_DISPLAY_RENDER_MODE_DIRECT);
        // Without a changed area LVGL would draw nothing and the flush would not take place. The
        // unlock below then lets the Gui thread run into it.
        lv_obj_invalidate(lv_display_get_screen_active(back));
        gui_unlock(gui);
        settle();
    }),
        "tizo_check failed");
}
