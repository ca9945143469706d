// The canvas application on the GUI and the loader, in virtual time: placement, updates and
// lifetimes, owners, clearing, the mirror, the application's end and the requests that arrive
// as it ends; golden pictures of both displays.
#include "canvas_test_support.h"
#include "storage_test_support.h"

#include <tizo_hal_rtc.h>

#include <atomic>
#include <cstring>
#include <string>

using namespace canvas_test;
using namespace gui_test;

namespace {

constexpr const char* kBig = CANVAS_FONT_BIG;
constexpr const char* kSmall = CANVAS_FONT_SMALL;
constexpr const char* kImage = "/ext/shared/images/test_argb8888_12x8.image";
/* The device's own, on the test card. */
constexpr const char* kAnimation = "/ext/shared/animations/wave_invitation_72x16.anim";

// Removal times are built relative to this clock, the device's own, so they follow the tests'
// virtual time.
int64_t now_s() {
    return static_cast<int64_t>(tizo_hal_rtc_get_timestamp());
}

/* Text elements id prefix + index. */
std::function<void(CanvasElement*, size_t)> texts(const char* prefix) {
    // The lambda keeps the prefix pointer, not a copy, so the prefix has to outlive it; the
    // callers pass literals. With "k" the ids run k0, k1, k2.
    return [prefix](CanvasElement* e, size_t i) {
        make_text(e, (std::string(prefix) + std::to_string(i)).c_str(), "x", kSmall, 0, 0, AlignTopLeft);
    };
}

// Raised on the canvas thread and read or reset on the test's thread, hence atomic.
std::atomic<unsigned> g_canvas_layouts{0};

} // namespace

extern "C" {

// The __real_ and __wrap_ names follow the linker's --wrap convention: calls to
// lv_obj_update_layout from other objects land in the wrapper, which passes them on to the real
// function.
void __real_lv_obj_update_layout(const lv_obj_t* obj);

/* Counts the layouts the canvas's own thread asks for (the Gui thread's frames lay out as ever). */
void __wrap_lv_obj_update_layout(const lv_obj_t* obj) {
    // The thread may have no name, so null is checked before the comparison.
    const char* name = tizo_thread_get_name(tizo_thread_get_current_id());
    if(name != nullptr && strcmp(name, "Canvas") == 0) g_canvas_layouts++;
    __real_lv_obj_update_layout(obj);
}

} // extern "C"

TEST(CanvasApp, PlacesEachElementsAlignedPointOnItsAbsolutePoint) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        CanvasApp* canvas = start_canvas(loader);
        ASSERT_TRUE(show(canvas, "app", 50,
            {
                [](CanvasElement* e) { make_image(e, "centre", kImage, 36, 8, AlignCenter); },
                [](CanvasElement* e) { make_image(e, "top_right", kImage, 72, 0, AlignTopRight); },
                [](CanvasElement* e) { make_image(e, "default", kImage, 3, 4, AlignDefault); },
                [](CanvasElement* e) { make_image(e, "back", kImage, 148, 80, AlignBottomRight, GuiDisplayIdBack); },
                [](CanvasElement* e) { make_image(e, "back_mid", kImage, 10, 40, AlignLeftMid, GuiDisplayIdBack); },
                [](CanvasElement* e) { make_text(e, "big", "Hi", kBig, 36, 16, AlignBottomMid); },
                [](CanvasElement* e) { make_text(e, "small", "Hi", kSmall, 0, 0, AlignTopLeft); },
            }));
        // Expected corners are inclusive pixels. The 12 x 8 image centred on (36, 8) starts at (36
        // - 6, 8 - 4) = (30, 4) and ends at (41, 11). Anchored by its top right at x = 72 it
        // covers 60 to 71, so the anchor lies on the outer edge, one past the last pixel.
        struct Case {
            const char* id;
            int32_t x1, y1, x2, y2;
        };
        /* The test image is 12 x 8. */
        const Case cases[] = {
            {"centre", 30, 4, 41, 11},
            {"top_right", 60, 0, 71, 7},
            {"default", 3, 4, 14, 11},
            {"back", 136, 72, 147, 79},
            {"back_mid", 10, 36, 21, 43},
        };
        for(const Case& c : cases) {
            const CanvasWidget* widget = find_widget(canvas, c.id);
            ASSERT_NE(widget, nullptr) << c.id;
            lv_area_t area = widget_area(gui, widget);
            EXPECT_EQ(area.x1, c.x1) << c.id;
            EXPECT_EQ(area.y1, c.y1) << c.id;
            EXPECT_EQ(area.x2, c.x2) << c.id;
            EXPECT_EQ(area.y2, c.y2) << c.id;
        }
        /* The big font anchored at its bottom sits 2 px lower; every font anchored at its top
         * sits 2 px higher. */
        lv_area_t big = widget_area(gui, find_widget(canvas, "big"));
        // y2 is the last row inside, so y2 + 1 is the bottom edge: the anchor at 16 plus the nudge
        // of 2 from canvas_font_nudge.
        EXPECT_EQ(big.y2 + 1, 16 + 2);
        // x1 + x2 + 1 is twice the horizontal centre, so 72 stands for x = 36 without halving. A
        // text of odd width cannot be centred exactly, which the tolerance of 1 allows for.
        EXPECT_NEAR(big.x1 + big.x2 + 1, 72, 1) << "centred, within the odd pixel";
        lv_area_t small = widget_area(gui, find_widget(canvas, "small"));
        EXPECT_EQ(small.y1, -2);
        EXPECT_EQ(small.x1, 0);
        // Two of the images are on the back display, so it shows its own content and not a copy of
        // the front.
        EXPECT_FALSE(mirror_visible(gui, canvas));
        // The priority given with the list reaches the loader.
        EXPECT_EQ(loader_get_priority(loader), 50u);
        release_canvas();
    });
    // A failed ASSERT inside the lambda returns from the lambda only, so this check outside it
    // still runs and prints the log.
    EXPECT_TRUE(r.finished) << r.log;
}

// Follows one id through its lifetimes: a timeout, a restarted timeout, a removal time, no
// lifetime, and a removal time already past. Comparing the label and timer pointers across updates
// shows whether the widget was kept or rebuilt.
TEST(CanvasApp, UpdatesKeepTheWidgetAndLifetimesRemoveIt) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        UNUSED(gui);
        CanvasApp* canvas = start_canvas(loader);
        ASSERT_TRUE(show(canvas, "app", 10,
            {
                [](CanvasElement* e) {
                    make_text(e, "line", "one", kSmall, 0, 0, AlignTopLeft);
                    e->timeout = 5;
                },
                [](CanvasElement* e) { make_text(e, "stay", "stay", kSmall, 0, 8, AlignTopLeft); },
            }));
        const CanvasWidget* first = find_widget(canvas, "line");
        ASSERT_NE(first, nullptr);
        // Kept only to compare addresses after the update; a rebuilt widget would normally show
        // another one.
        Label* label = first->label;
        TizoEventLoopTimer* timer = first->timeout_timer;
        ASSERT_NE(timer, nullptr);

        tizo_delay_ms(3000);
        /* A new text with a new lifetime: the same widget and timer, restarted. */
        ASSERT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) {
            make_text(e, "line", "two", kSmall, 0, 0, AlignTopLeft);
            e->timeout = 5;
        }}));
        EXPECT_EQ(find_widget(canvas, "line")->label, label);
        EXPECT_EQ(find_widget(canvas, "line")->timeout_timer, timer);
        // Now at 7 s: the first lifetime would have ended at 5 s, while the one restarted at 3 s
        // runs until 8 s.
        tizo_delay_ms(4000);
        EXPECT_NE(find_widget(canvas, "line"), nullptr) << "the restarted lifetime counts from the update";
        // At 8.5 s the restarted lifetime is over as well.
        tizo_delay_ms(1500);
        EXPECT_EQ(find_widget(canvas, "line"), nullptr);

        /* No lifetime at all cancels a running timer. */
        ASSERT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) {
            make_text(e, "line", "three", kSmall, 0, 0, AlignTopLeft);
            // A removal time two seconds ahead takes the same route as a timeout:
            // canvas_element_lifetime turns it into 2 seconds and a timer runs.
            e->display_until = now_s() + 2;
        }}));
        ASSERT_NE(find_widget(canvas, "line")->timeout_timer, nullptr);
        ASSERT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) {
            make_text(e, "line", "four", kSmall, 0, 0, AlignTopLeft);
        }}));
        EXPECT_EQ(find_widget(canvas, "line")->timeout_timer, nullptr);
        EXPECT_EQ(find_widget(canvas, "line")->timeout_context, nullptr);
        // Waits beyond the two seconds of the cancelled timer, so a timer still running would have
        // removed the element by now.
        tizo_delay_ms(3000);
        EXPECT_NE(find_widget(canvas, "line"), nullptr);

        /* A removal time in the past removes the element of that id. */
        ASSERT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) {
            make_text(e, "line", "gone", kSmall, 0, 0, AlignTopLeft);
            // One second ago gives a lifetime of 0: the shown element goes and the new text never
            // appears.
            e->display_until = now_s() - 1;
        }}));
        EXPECT_EQ(find_widget(canvas, "line"), nullptr);
        EXPECT_NE(find_widget(canvas, "stay"), nullptr);
        release_canvas();
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasApp, AnotherTypeForAnIdStopsTheListThere) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        UNUSED(gui);
        CanvasApp* canvas = start_canvas(loader);
        ASSERT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) { make_text(e, "a", "A", kSmall, 0, 0, AlignTopLeft); }}));
        // Unlike a list refused for its size, this one is applied up to the element that fails.
        // "b" comes before it and stays, "a" keeps its text type, and "c" is never reached.
        EXPECT_FALSE(show(canvas, "app", 10,
            {
                [](CanvasElement* e) { make_text(e, "b", "B", kSmall, 10, 0, AlignTopLeft); },
                [](CanvasElement* e) { make_image(e, "a", kImage, 0, 0, AlignTopLeft); },
                [](CanvasElement* e) { make_text(e, "c", "C", kSmall, 20, 0, AlignTopLeft); },
            }));
        EXPECT_NE(find_widget(canvas, "b"), nullptr);
        EXPECT_EQ(find_widget(canvas, "a")->type, CanvasElementTypeText);
        EXPECT_EQ(find_widget(canvas, "c"), nullptr);
        release_canvas();
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasApp, OwnersReplaceAndClearOnlyTheirOwn) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        UNUSED(gui);
        CanvasApp* canvas = start_canvas(loader);
        ASSERT_TRUE(show(canvas, "a", 20, {[](CanvasElement* e) { make_text(e, "a1", "A", kSmall, 0, 0, AlignTopLeft); }}));
        // "b" owns nothing here, so its request is turned down and the elements of "a" stay.
        EXPECT_FALSE(canvas_delete_elements(canvas, "b"));
        EXPECT_NE(find_widget(canvas, "a1"), nullptr);

        // Drawing needs no consent from the present owner: the elements of "a" go first, then the
        // name and the priority pass to "b".
        ASSERT_TRUE(show(canvas, "b", 30, {[](CanvasElement* e) { make_text(e, "b1", "B", kSmall, 0, 0, AlignTopLeft); }}));
        EXPECT_EQ(find_widget(canvas, "a1"), nullptr) << "a's elements go when b draws";
        EXPECT_NE(find_widget(canvas, "b1"), nullptr);
        EXPECT_STREQ(canvas->app_id, "b");
        EXPECT_EQ(loader_get_priority(loader), 30u);

        EXPECT_TRUE(canvas_delete_elements(canvas, "b"));
        // The record has to be released before waiting, because the application cannot finish
        // while it is still held.
        release_canvas();
        EXPECT_TRUE(wait_app_ended(loader));
        EXPECT_FALSE(tizo_record_exists(RECORD_CANVAS));
        // With the application gone the loader has no priority left to report; the 30 from "b"
        // does not linger.
        EXPECT_EQ(loader_get_priority(loader), 0u);

        // The earlier pointer belonged to the application that ended, so a new one is fetched for
        // the second round.
        canvas = start_canvas(loader);
        ASSERT_TRUE(show(canvas, "a", 20, {[](CanvasElement* e) { make_text(e, "a1", "A", kSmall, 0, 0, AlignTopLeft); }}));
        EXPECT_TRUE(canvas_delete_elements(canvas, nullptr)) << "no name clears whoever owns it";
        release_canvas();
        EXPECT_TRUE(wait_app_ended(loader));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasApp, EndsWhenItsLastElementGoesAndMirrorsTheFrontUntilThen) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        CanvasApp* canvas = start_canvas(loader);
        // An empty canvas has nothing on the back display, so the mirror shows from the start.
        EXPECT_TRUE(mirror_visible(gui, canvas));
        ASSERT_TRUE(show(canvas, "app", 10,
            {
                [](CanvasElement* e) {
                    make_image(e, "back", kImage, 0, 0, AlignTopLeft, GuiDisplayIdBack);
                    e->timeout = 2;
                },
                [](CanvasElement* e) {
                    make_text(e, "front", "F", kSmall, 0, 0, AlignTopLeft);
                    e->timeout = 4;
                },
            }));
        EXPECT_FALSE(mirror_visible(gui, canvas));
        // Released early so that the application can end by itself below. From here on the pointer
        // is used only while the loader still reports a running application.
        release_canvas();
        // Just past the 2 s of the back element; the front one still has almost two seconds to go.
        tizo_delay_ms(2100);
        ASSERT_TRUE(loader_is_locked(loader));
        EXPECT_EQ(find_widget(canvas, "back"), nullptr);
        // With the last back element gone the mirror returns, although the application runs on.
        EXPECT_TRUE(mirror_visible(gui, canvas));
        // About 3.9 s after the show, so the 4 s element should still hold the application open.
        // Together with the wait below this brackets the end from both sides.
        tizo_delay_ms(1800);
        EXPECT_TRUE(loader_is_locked(loader));
        EXPECT_TRUE(wait_app_ended(loader, 400));
        EXPECT_FALSE(tizo_record_exists(RECORD_CANVAS));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasApp, AListOfExpiredElementsSucceedsAndEndsTheApplication) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        UNUSED(gui);
        CanvasApp* canvas = start_canvas(loader);
        // An expired element is no failure: nothing appears and the show still reports success. As
        // that leaves the canvas empty, the application ends as it would after its last removal.
        EXPECT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) {
            make_text(e, "old", "old", kSmall, 0, 0, AlignTopLeft);
            e->display_until = now_s() - 5;
        }}));
        release_canvas();
        EXPECT_TRUE(wait_app_ended(loader));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasApp, BackEndsTheApplicationWithoutTakingTheKey) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        UNUSED(gui);
        CanvasApp* canvas = start_canvas(loader);
        ASSERT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) { make_text(e, "t", "T", kSmall, 0, 0, AlignTopLeft); }}));
        release_canvas();
        // The Ok key is the control: the application must survive it, so that the end below can be
        // put down to Back.
        publish(InputKeyOk, InputTypeShort);
        settle(100);
        EXPECT_TRUE(loader_is_locked(loader));
        publish(InputKeyBack, InputTypeShort);
        EXPECT_TRUE(wait_app_ended(loader));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasApp, RequestsAfterTheEndAreAnsweredNotLeftWaiting) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        UNUSED(gui);
        CanvasApp* canvas = start_canvas(loader);
        ASSERT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) { make_text(e, "t", "T", kSmall, 0, 0, AlignTopLeft); }}));
        /* Still holding the record: the application has stopped its loop but cannot go yet. */
        EXPECT_TRUE(canvas_delete_elements(canvas, nullptr));
        // Gives the application thread time to leave its loop, so the next requests arrive after
        // the end and not during it.
        tizo_delay_ms(20);
        // Both calls block until answered. A request left in the queue would never return, and the
        // body would not finish.
        EXPECT_FALSE(show(canvas, "app", 10, {[](CanvasElement* e) { make_text(e, "t", "T", kSmall, 0, 0, AlignTopLeft); }}));
        EXPECT_FALSE(canvas_delete_elements(canvas, nullptr));
        // The record is still there because this test holds it open; the application waits for the
        // release below.
        EXPECT_TRUE(tizo_record_exists(RECORD_CANVAS));
        release_canvas();
        EXPECT_TRUE(wait_app_ended(loader));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasApp, ScrollRateIsInCharactersPerMinute) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        CanvasApp* canvas = start_canvas(loader);
        /* 30 characters at 60 a minute: one round (text and three spaces) takes about 33 s. */
        ASSERT_TRUE(show(canvas, "app", 10, {[](CanvasElement* e) {
            // The text is far wider than the 72 px it gets below, so it has to scroll.
            make_text(e, "s", "abcdefghij klmnopqrst uvwxyzABC", CANVAS_FONT_MEDIUM, 0, 8, AlignLeftMid);
            e->text.width = 72;
            e->text.scroll_rate_cpm = 60;
        }}));
        const CanvasWidget* widget = find_widget(canvas, "s");
        ASSERT_NE(widget, nullptr);
        // The Gui thread works on the same LVGL objects, so the lock is held while they are read
        // and laid out here.
        gui_lock(gui);
        // The label's first child carries the scrolling animation, so its style holds the duration
        // in milliseconds.
        lv_obj_t* inner = lv_obj_get_child(&label_get_base(widget->label)->obj, 0);
        uint32_t duration = lv_obj_get_style_anim_duration(inner, LV_PART_MAIN);
        /* As the next frame lays it out. */
        lv_obj_update_layout(&label_get_base(widget->label)->obj);
        int32_t width = widget_get_width(label_get_base(widget->label));
        gui_unlock(gui);
        // The width asked for holds, not the natural width of the text.
        EXPECT_EQ(width, 72);
        // A window around the expected 33 s. The rate is converted to pixels through the average
        // character width, so the duration depends on the font and is not exact.
        EXPECT_GT(duration, 28000u);
        EXPECT_LT(duration, 40000u);
        release_canvas();
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A list that would take the canvas past its bounds (more elements than it shows at once, or
 * more heap than its elements may hold) is refused whole: none of its elements shows, none of
 * those shown goes, the owner stays. Lists within the bounds are taken, what they remove and
 * what they update counted as such. */
TEST(CanvasApp, AListPastTheCanvasBoundsChangesNothing) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        UNUSED(gui);
        CanvasApp* canvas = start_canvas(loader);
        const size_t limit = canvas_elements_limit();
        // Works the limit out again from the whole heap: one eighth of it, divided by the 1088
        // bytes counted for an element.
        ASSERT_EQ(limit, memmgr_get_total_heap() / 8 / (CANVAS_ELEMENT_HEAP + CANVAS_ELEMENT_TEXT)) << "a share of the heap";
        // Stops two short of the limit, so that the cases below can step over it, reach it exactly
        // and stay at it.
        ASSERT_EQ(show_list(canvas, "app", limit - 2, texts("k")), CanvasShowOk);
        // As long as the whole share, so one element with this text exceeds it however few others
        // there are. The case's lambda refers to this string, which must therefore outlive the
        // loop.
        const std::string long_text(canvas_heap_limit(), 'w');
        struct Case {
            const char* what;
            const char* owner;
            size_t count;
            std::function<void(CanvasElement*, size_t)> build;
            CanvasShowStatus status;
            size_t shown_after;
            const char* owner_after;
        };
        // The cases share one canvas and run in order, each starting from what the one before
        // left. The counts in shown_after depend on that order: limit - 2 through the refusals,
        // then limit, then 3 and 13 for the other owner.
        const Case cases[] = {
            {"three more than fit", "app", 3, texts("a"), CanvasShowTooManyElements, limit - 2, "app"},
            {"another owner's list of more than fit", "other", limit + 1, texts("o"), CanvasShowTooManyElements,
                limit - 2, "app"},
            {"a text longer than the heap share",
                "app", 1,
                [&](CanvasElement* e, size_t) { make_text(e, "a0", long_text.c_str(), kSmall, 0, 0, AlignTopLeft); },
                CanvasShowTooLarge, limit - 2, "app"},
            {"two more: as many as fit", "app", 2, texts("b"), CanvasShowOk, limit, "app"},
            {"updates of shown ones", "app", 5, texts("k"), CanvasShowOk, limit, "app"},
            {"one in for one removed", "app", 2,
                [](CanvasElement* e, size_t i) {
                    make_text(e, i == 0 ? "k0" : "c0", "x", kSmall, 0, 0, AlignTopLeft);
                    // "k0" expires in the same list that brings "c0". The canvas is full at this
                    // point, so the list fits only if the removal is counted against the addition.
                    if(i == 0) e->display_until = now_s() - 1;
                },
                CanvasShowOk, limit, "app"},
            {"another owner's list within them replaces what is shown", "other", 3, texts("o"), CanvasShowOk, 3, "other"},
            {"animations past the heap share, few as they are", "other", 42,
                [](CanvasElement* e, size_t i) {
                    // The status tells the two bounds apart: this list must fail on the heap its
                    // animations need and not on the number of elements.
                    make_animation(e, ("n" + std::to_string(i)).c_str(), kAnimation, 0, 0, AlignTopLeft);
                },
                CanvasShowTooLarge, 3, "other"},
            {"animations within it", "other", 10,
                [](CanvasElement* e, size_t i) {
                    // Ten new ids join the three texts the same owner already shows, which makes
                    // 13.
                    make_animation(e, ("n" + std::to_string(i)).c_str(), kAnimation, 0, 0, AlignTopLeft);
                },
                CanvasShowOk, 13, "other"},
        };
        for(const Case& c : cases) {
            EXPECT_EQ(show_list(canvas, c.owner, c.count, c.build), c.status) << c.what;
            EXPECT_EQ(canvas->widgets->size(), c.shown_after) << c.what;
            // A refused list must leave the owner alone too, even when it came from another
            // application.
            EXPECT_STREQ(canvas->app_id, c.owner_after) << c.what;
            if(c.status != CanvasShowOk) {
                // Both refused lists with an "a" prefix start with this id, so finding it would
                // mean that part of a list got through.
                EXPECT_EQ(find_widget(canvas, "a0"), nullptr) << c.what;
            }
        }
        // "k1" went when the other owner took over, and "n9" is the last of the ten animations
        // accepted.
        EXPECT_EQ(find_widget(canvas, "k1"), nullptr);
        EXPECT_NE(find_widget(canvas, "n9"), nullptr);
        release_canvas();
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    // Two cases lead to the same number: limit - 2 shown plus 3 more, and a list of limit + 1 from
    // another owner, for whom the present elements do not count. Both make limit + 1.
    EXPECT_NE(r.log.find("refused: the canvas would show " + std::to_string(canvas_elements_limit() + 1)),
        std::string::npos) << r.log;
}

/* A canvas's share counts what its images take to draw, as it counts an animation's buffers:
 * large images (an upload decoded whole, here 32 KB each) run out of the share after a few,
 * while the small ones of a list cost little beyond their records. */
TEST(CanvasApp, ImagesCountForTheHeapTheyTakeToDraw) {
    TizoTestResult r = run_canvas([](Gui*, Loader* loader) {
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        // The string is built from a list of characters so that zero bytes are kept. The casts are
        // needed where char is signed: 180 does not fit it, and a braced list refuses narrowing.
        std::string image = {0x19, LV_COLOR_FORMAT_A8, 0, 0, (char)180, 0, (char)180, 0, (char)180, 0, 0, 0};
        // A8 takes one byte a pixel, so 180 x 180 is 32400 bytes.
        image.append(180 * 180, '\x7f');
        const char* large = "/ext/large_a8_180x180.image";
        ASSERT_TRUE(storage_test::write_text(storage, large, image));
        tizo_record_close(RECORD_STORAGE);
        CanvasApp* canvas = start_canvas(loader);
        // One image counts 1024 + 32400 = 33424 bytes. The extra 8 in the next line leave room for
        // its short id; a share of 200000 bytes would fit 5.
        const size_t each = CANVAS_ELEMENT_HEAP + 180 * 180;
        const size_t fit = canvas_heap_limit() / (each + 8);
        auto images = [large](CanvasElement* e, size_t i) {
            make_image(e, ("p" + std::to_string(i)).c_str(), large, 0, 0, AlignTopLeft);
        };
        auto small = [](CanvasElement* e, size_t i) {
            make_image(e, ("s" + std::to_string(i)).c_str(), kImage, 0, 0, AlignTopLeft);
        };
        EXPECT_EQ(show_list(canvas, "app", fit + 1, images), CanvasShowTooLarge);
        // The refused list leaves the canvas empty, yet the application is still there to take the
        // next one.
        EXPECT_EQ(canvas->widgets->size(), 0u);
        EXPECT_EQ(show_list(canvas, "app", fit, images), CanvasShowOk);
        // Comes from another owner, so the large images go first and do not weigh on this list.
        // Half the permitted number of small images fits where only a few large ones did.
        EXPECT_EQ(show_list(canvas, "other", canvas_elements_limit() / 2, small), CanvasShowOk);
        auto cached = [] {
            // The image cache belongs to LVGL and the Gui thread draws through it, so it is read
            // under LVGL's lock.
            lv_lock();
            const size_t bytes = lv_image_cache_bytes();
            lv_unlock();
            return bytes;
        };
        // Images are decoded as they are drawn, so a frame must pass before the cache holds
        // anything.
        gui_test::settle();
        EXPECT_GT(cached(), 0u) << "the small image is drawn and kept while it shows";
        release_canvas();
        /* The application ended, what its images decoded to goes with it. */
        loader_stop(loader);
        ASSERT_TRUE(wait_app_ended(loader));
        EXPECT_EQ(cached(), 0u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

/* A list is laid out once (each display's root, whose size the elements are placed against),
 * however long it is and whatever it holds: a layout takes the whole screen, so one per element
 * made a long list cost the square of its length. */
TEST(CanvasApp, AListIsLaidOutOnceNotOncePerElement) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        UNUSED(gui);
        CanvasApp* canvas = start_canvas(loader);
        size_t animations = 0;
        // Takes the animation count by reference, so each round below can change it just before
        // its list is built.
        auto mixed = [&animations](CanvasElement* e, size_t i) {
            const std::string id = "m" + std::to_string(i);
            switch(i % 4) {
            case 0:
                make_text(e, id.c_str(), "scrolling along", kBig, 0, 8, AlignLeftMid);
                // Narrower than the text, so this element scrolls and is the kind most likely to
                // ask for a layout of its own.
                e->text.width = 30;
                e->text.scroll_rate_cpm = 120;
                break;
            case 1: make_image(e, id.c_str(), kImage, 36, 8, AlignCenter, GuiDisplayIdBack); break;
            case 2: make_countdown(e, id.c_str(), now_s() + 600, 72, 16, AlignBottomRight); break;
            default:
                /* A few, within the heap share. */
                if(i / 4 < animations) make_animation(e, id.c_str(), kAnimation, 0, 0, AlignTopLeft);
                else make_text(e, id.c_str(), "x", kSmall, 0, 0, AlignTopLeft);
                break;
            }
        };
        // One element, a mixed list, and as many as the canvas takes: the same bound must hold for
        // all three, which a layout per element could not meet.
        for(size_t count : {(size_t)1, (size_t)16, canvas_elements_limit()}) {
            // Reset right before the show. The show blocks until the canvas thread has handled the
            // list, so the count is complete when it is read below.
            g_canvas_layouts = 0;
            // With 16 elements i / 4 runs from 0 to 3, so all four default slots become
            // animations. In the other rounds they are plain texts, which keeps the longest list
            // within the heap share.
            animations = count == 16 ? 4 : 0;
            /* Each round from an owner of its own: the elements before go. */
            EXPECT_EQ(show_list(canvas, count == 16 ? "b" : "a", count, mixed), CanvasShowOk) << count;
            // One layout for each display's root at most, whatever the length of the list.
            EXPECT_LE(g_canvas_layouts.load(), (unsigned)GuiDisplayIdMax) << count << " elements";
        }
        EXPECT_EQ(canvas->widgets->size(), canvas_elements_limit());
        release_canvas();
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasGolden, TextCountdownAndImageOnBothDisplays) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        CanvasApp* canvas = start_canvas(loader);
        // 25 minutes and 30 seconds ahead of the clock. The tests run in virtual time, so the
        // remaining time in the picture is the same on each run.
        int64_t moment = now_s() + 25 * 60 + 30;
        ASSERT_TRUE(show(canvas, "app", 10,
            {
                [](CanvasElement* e) {
                    make_text(e, "title", "Hi!", kBig, 0, 8, AlignLeftMid);
                    e->text.color = Color{0x40, 0xA0, 0xFF, 0xFF};
                },
                [moment](CanvasElement* e) { make_countdown(e, "count", moment, 72, 8, AlignRightMid); },
                [](CanvasElement* e) { make_image(e, "picture", kImage, 74, 40, AlignCenter, GuiDisplayIdBack); },
                [](CanvasElement* e) {
                    make_text(e, "note", "back text", CANVAS_FONT_MEDIUM, 74, 80, AlignBottomMid, GuiDisplayIdBack);
                },
            }));
        // Lets frames be drawn before the displays are compared with the stored picture.
        settle(150);
        expect_screens(gui, "canvas_elements");
        release_canvas();
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasGolden, FrontOnlyContentIsMirroredOnTheBack) {
    TizoTestResult r = run_canvas([](Gui* gui, Loader* loader) {
        CanvasApp* canvas = start_canvas(loader);
        // Neither element names the back display, so the back has no content of its own and must
        // repeat the front. The image anchored by its bottom left at (0, 16) fills rows 8 to 15,
        // the lowest on the front.
        ASSERT_TRUE(show(canvas, "app", 10,
            {
                [](CanvasElement* e) { make_text(e, "t", "MIRROR", CANVAS_FONT_MEDIUM, 36, 8, AlignCenter); },
                [](CanvasElement* e) { make_image(e, "i", kImage, 0, 16, AlignBottomLeft); },
            }));
        settle(150);
        expect_screens(gui, "canvas_mirror");
        release_canvas();
    });
    EXPECT_TRUE(r.finished) << r.log;
}
