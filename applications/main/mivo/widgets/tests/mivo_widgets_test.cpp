// The Mivo application's widgets on the GUI service, stepped in virtual time: what each shows
// and how it moves, on the build's assets copied onto the test's eMMC.
#include "gui_test_support.h"

#include <overview_label.h>
#include <pause_overlay.h>
#include <progress_counter.h>
#include <progress_view.h>
#include <prompt_overlay.h>
#include <storage.h>
#include <summary_label.h>
#include <summary_view.h>
#include <theme_picker.h>
#include <timer_indicator.h>
#include <timer_label.h>

#include <image.h>
#include <lottie_service.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace gui_test;

namespace {

/* Copies build assets (paths on /ext) onto the test's eMMC, folders included. */
void install(std::initializer_list<const char*> paths) {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    for(const char* path : paths) {
        std::string p(path);
        // Starts behind "/ext/", so the root itself is not created. A file in
        // /ext/apps_assets/mivo gives /ext/apps_assets and then /ext/apps_assets/mivo; the file
        // name has no slash after it and is left out. The mkdir result is ignored, as later paths
        // share folders with earlier ones.
        for(size_t slash = p.find('/', 5); slash != std::string::npos; slash = p.find('/', slash + 1)) {
            storage_simply_mkdir(storage, p.substr(0, slash).c_str());
        }
        // substr(4) drops "/ext" but keeps the slash after it, which joins the rest to the host's
        // asset folder.
        std::ifstream in(lvgl_test_assets_dir() + p.substr(4), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A missing asset reads as no bytes, so it fails here by name rather than later as a wrong
        // picture. ASSERT leaves only this function; the calling test runs on.
        ASSERT_FALSE(bytes.empty()) << path;
        ASSERT_TRUE(storage_simply_write_entire_file(storage, path, bytes.data(), bytes.size())) << path;
    }
    tizo_record_close(RECORD_STORAGE);
}

lv_obj_t* obj(Widget* widget) {
    return &widget->obj;
}

// A missing child is reported with its index and null is returned. The check is non-fatal because
// ASSERT cannot be used in a function that returns a value.
lv_obj_t* child(lv_obj_t* parent, int32_t index) {
    lv_obj_t* c = lv_obj_get_child(parent, index);
    EXPECT_NE(c, nullptr) << index;
    return c;
}

// Packs the channels as 0xRRGGBB, the form of the literals that the tests compare with.
uint32_t rgb(lv_color_t c) {
    return ((uint32_t)c.red << 16) | ((uint32_t)c.green << 8) | c.blue;
}

// Reads the background colour alone, which LVGL uses as the first colour of a gradient; the end
// colour is left to the golden pictures.
uint32_t bg_top(lv_obj_t* o) {
    return rgb(lv_obj_get_style_bg_color(o, LV_PART_MAIN));
}

uint32_t text_color(lv_obj_t* o) {
    return rgb(lv_obj_get_style_text_color(o, LV_PART_MAIN));
}

/* Each channel within tolerance: animations are stepped at the display's refresh period, so a
 * sample lands up to a step away from the instant asked for. */
::testing::AssertionResult near(uint32_t actual, uint32_t expected, int tolerance = 12) {
    // Takes blue, green and red in turn. The channels are made signed so that a difference can go
    // below zero; with tolerance 12, an expected 0x91 accepts 0x85 to 0x9D.
    for(int shift = 0; shift < 24; shift += 8) {
        int a = (int)((actual >> shift) & 0xFF), e = (int)((expected >> shift) & 0xFF);
        if(a - e > tolerance || e - a > tolerance) {
            return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not near 0x" << expected;
        }
    }
    return ::testing::AssertionSuccess();
}

// Points into the label's own buffer, so compare it before the text changes again.
const char* text(lv_obj_t* label) {
    return lv_label_get_text(label);
}

// For events whose handling the test does not ask about; consumed() sends the same event and
// returns the answer.
void key(Widget* widget, InputKey k, InputType type) {
    InputEvent event = {(uint8_t)k, (uint8_t)type, 0, 0};
    widget_input(widget, &event);
}

bool consumed(Widget* widget, InputKey k, InputType type) {
    InputEvent event = {(uint8_t)k, (uint8_t)type, 0, 0};
    return widget_input(widget, &event);
}

Widget* front(Gui* gui) {
    return main_root(gui, GuiDisplayIdFront);
}

/* After a refresh of what was just built. */
::testing::AssertionResult front_matches(Gui* gui, const std::string& name) {
    // These 50 ms count towards a test's timeline: a picture followed by settle(400) is at 450 ms.
    // The tests release the GUI lock before coming here, as they do before each settle.
    settle(50);
    return matches_golden(gui, GuiDisplayIdFront, "mivo_" + name + "_front");
}

::testing::AssertionResult back_matches(Gui* gui, const std::string& name) {
    settle(50);
    return matches_golden(gui, GuiDisplayIdBack, "mivo_" + name + "_back");
}

} // namespace

// Below an hour the text is in minutes, whole hours drop the minutes, and the rest is hours with
// two-digit minutes: 61 gives 1:01, not 1:1. A full day stays in hours.
TEST(OverviewLabel, FormatsLengths) {
    struct Case {
        uint32_t minutes;
        const char* text;
    } cases[] = {{25, "25m"}, {0, "0m"}, {59, "59m"}, {60, "1h"}, {90, "1:30"}, {120, "2h"}, {61, "1:01"}, {1440, "24h"}};
    for(const Case& c : cases) {
        char out[16];
        overview_label_format_minutes(c.minutes, out, sizeof(out));
        EXPECT_STREQ(out, c.text) << c.minutes;
    }
}

// The label has two parts, Work then Rest, each with a title and a length. They light up in turn,
// so one sample is taken while each is lit, and it also checks that the other title is grey.
TEST(OverviewLabel, LightsWorkThenRest) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        OverviewLabel* label = overview_label_alloc(front(gui));
        overview_label_set_intervals(label, 90, 25);
        lv_obj_t* work = child(obj(overview_label_get_base(label)), 0);
        lv_obj_t* rest = child(obj(overview_label_get_base(label)), 1);
        EXPECT_STREQ(text(child(work, 0)), "WORK");
        EXPECT_STREQ(text(child(work, 1)), "1:30");
        EXPECT_STREQ(text(child(rest, 0)), "REST");
        EXPECT_STREQ(text(child(rest, 1)), "25m");
        gui_unlock(gui);

        settle(600); /* Work held at full, Rest still grey */
        gui_lock(gui);
        EXPECT_EQ(text_color(child(work, 0)), 0xFF0000u);
        EXPECT_EQ(text_color(child(work, 1)), 0xFFFFFFu);
        EXPECT_EQ(text_color(child(rest, 0)), 0x3F444Du);
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "overview_work"));

        // With the 50 ms of the picture before it, this sample is taken at 1650 ms.
        settle(1000); /* Work back to grey, Rest at full */
        gui_lock(gui);
        EXPECT_EQ(text_color(child(work, 0)), 0x3F444Du);
        EXPECT_EQ(text_color(child(rest, 0)), 0x13F562u);
        EXPECT_EQ(text_color(child(rest, 1)), 0xFFFFFFu);
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "overview_rest"));
    });
    // A run that does not finish fails here and brings its log along.
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(ProgressView, BarWidthsFillTheDisplay) {
    for(uint32_t c = 1; c <= 7; c++) {
        uint8_t work, rest;
        progress_view_bar_widths(c, &work, &rest);
        // c work bars and c - 1 rest bars make 2c - 1 in a row, which leaves 2c - 2 gaps of 1 px.
        // For 7 cycles, widths of 6 and 3 would fill the display exactly: 42 + 18 + 12 = 72.
        EXPECT_EQ(c * work + (c - 1) * rest + 2 * (c - 1), 72u) << c;
    }
    uint8_t work, rest;
    // With many cycles the widths stop at 6 and 3 instead of shrinking to fit: 35 cycles take 210
    // + 102 + 68 = 380 px, so the strip has to scroll.
    progress_view_bar_widths(35, &work, &rest);
    EXPECT_EQ(work, 6);
    EXPECT_EQ(rest, 3);
}

// The phase index counts work and rest alike, so index 2 of 3 cycles is the second work phase.
// Finished phases are in full colour and coming ones grey. The current one has its colour from the
// start, under a cover that shrinks to reveal it.
TEST(ProgressView, CurrentPhaseFillsAfterASecond) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        ProgressView* view = progress_view_alloc(front(gui));
        widget_set_align(progress_view_get_base(view), AlignBottomMid);
        progress_view_set_progress(view, 2, 3, false);
        lv_obj_t* bars = obj(progress_view_get_base(view));
        // 2 * 3 - 1 bars. Fatal, since the lines below index into them.
        ASSERT_EQ(lv_obj_get_child_count(bars), 5u);
        EXPECT_EQ(bg_top(child(bars, 0)), 0xFF0002u);
        EXPECT_EQ(bg_top(child(bars, 1)), 0x00E96Bu);
        EXPECT_EQ(bg_top(child(bars, 2)), 0xFF0002u);
        EXPECT_EQ(bg_top(child(bars, 3)), 0x656C6Fu);
        EXPECT_EQ(bg_top(child(bars, 4)), 0x656C6Fu);
        lv_obj_t* cover = child(child(bars, 2), 0);
        gui_unlock(gui);

        settle(900);
        gui_lock(gui);
        // LVGL lays out lazily; without this the width read could be an old one.
        lv_obj_update_layout(bars);
        // 18 px is the whole bar: with rest bars of 7, 3 * 18 + 2 * 7 + 4 gaps = 72.
        EXPECT_EQ(lv_obj_get_width(cover), 18) << "still covered before the second";
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "progress_filling"));

        // 900 + 50 + 600 = 1550 ms, past the end of the fill.
        settle(600);
        gui_lock(gui);
        lv_obj_update_layout(bars);
        EXPECT_EQ(lv_obj_get_width(cover), 0) << "filled after 1333 ms";
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "progress_filled"));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// With the waiting flag the index names the phase just finished and the bar after it blinks: index
// 0 darkens bar 0 and blinks bar 1, while bar 2 stays plain grey.
TEST(ProgressView, WaitingPhaseBlinksOverDarkenedDoneBars) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        ProgressView* view = progress_view_alloc(front(gui));
        progress_view_set_progress(view, 0, 3, true);
        lv_obj_t* bars = obj(progress_view_get_base(view));
        EXPECT_EQ(bg_top(child(bars, 0)), rgb(lv_color_darken(lv_color_hex(0xFF0002), 127)));
        EXPECT_EQ(lv_obj_get_child_count(child(bars, 0)), 0u) << "no fill cover while waiting";
        EXPECT_EQ(bg_top(child(bars, 1)), 0x656C6Fu);
        gui_unlock(gui);
        settle(1550); /* at the height of the first blink */
        gui_lock(gui);
        // near rather than equal, as the sample need not fall on the exact top of the blink.
        EXPECT_TRUE(near(bg_top(child(bars, 1)), 0x00FB91u));
        EXPECT_EQ(bg_top(child(bars, 2)), 0x656C6Fu);
        gui_unlock(gui);
        settle(1450); /* back to grey at 3 s; the next blink follows at once */
        gui_lock(gui);
        EXPECT_TRUE(near(bg_top(child(bars, 1)), 0x656C6Fu));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Twelve cycles make 2 * 12 - 1 = 23 bars, too many for the display at these widths. The test
// follows bar 17, seven past the current index 10: its right edge starts beyond the last column,
// 71, and after the scroll the whole bar lies within 0 to 71.
TEST(ProgressView, ManyCyclesScrollToKeepThePhaseInView) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        ProgressView* view = progress_view_alloc(front(gui));
        progress_view_set_progress(view, 10, 12, false);
        lv_obj_t* bars = obj(progress_view_get_base(view));
        ASSERT_EQ(lv_obj_get_child_count(bars), 23u);
        lv_obj_update_layout(bars);
        lv_area_t target;
        // Screen coordinates are needed here: LVGL's position within the parent does not change
        // with the scroll.
        lv_obj_get_coords(child(bars, 17), &target);
        EXPECT_GT(target.x2, 71) << "not scrolled before 600 ms";
        gui_unlock(gui);
        settle(1500);
        gui_lock(gui);
        lv_obj_get_coords(child(bars, 17), &target);
        EXPECT_LE(target.x2, 71);
        EXPECT_GE(target.x1, 0);
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "progress_scrolled"));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Zero cycles breaks a precondition and is not rounded up to one: the run must end in a failed
// check with this text.
TEST(ProgressView, NoCyclesIsACrash) {
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) {
        gui_lock(gui);
        progress_view_set_progress(progress_view_alloc(front(gui)), 0, 0, false);
        gui_unlock(gui);
    }),
        "tizo_check failed");
}

// The roller is a window one line high over a column that holds the previous number above the new
// one. At offset 0 the previous number shows; moving the column up by one line shows the new one.
TEST(ProgressCounter, RollsFromThePreviousNumber) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        ProgressCounter* counter = progress_counter_alloc(front(gui));
        widget_set_align(progress_counter_get_base(counter), AlignTopMid);
        widget_set_pos_y(progress_counter_get_base(counter), 3);
        progress_counter_set_values(counter, 2, 3);
        lv_obj_t* base = obj(progress_counter_get_base(counter));
        lv_obj_t* roller = child(base, 0);
        lv_obj_t* numbers = child(roller, 0);
        EXPECT_STREQ(text(child(numbers, 0)), "1");
        EXPECT_STREQ(text(child(numbers, 1)), "2");
        EXPECT_STREQ(text(child(base, 1)), "/3");
        lv_obj_update_layout(base);
        int32_t line = lv_obj_get_height(roller);
        // A line of zero height would let the -line comparison below pass without a roll.
        EXPECT_GT(line, 0);
        EXPECT_EQ(lv_obj_get_height(child(numbers, 0)), line) << "the roller shows one line";
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "counter_before"));
        // With the picture before it this is 450 ms, just short of the roll's start; the next
        // settle goes to 950 ms, past its end.
        settle(400);
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_translate_y(numbers, LV_PART_MAIN), 0) << "no roll before 500 ms";
        gui_unlock(gui);
        settle(500);
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_translate_y(numbers, LV_PART_MAIN), -line);
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "counter_after"));

        gui_lock(gui);
        progress_counter_set_values(counter, 0, 2); /* nothing before 0: no roll, no crash */
        EXPECT_STREQ(text(child(numbers, 0)), "0");
        EXPECT_STREQ(text(child(base, 1)), "/2");
        gui_unlock(gui);
        // Long enough for a roll to have run. The offset was -line before, so 0 shows both that
        // the setter put it back and that no new roll started.
        settle(1000);
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_translate_y(numbers, LV_PART_MAIN), 0);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(SummaryView, LightsAtMostTenBarsThenCompletes) {
    TizoTestResult r = run_gui([](Gui* gui) {
        // Static because the view is not freed here and keeps the address after the body returns;
        // a repeated run therefore needs it set back to 0.
        static int completed;
        completed = 0;
        gui_lock(gui);
        SummaryView* view = summary_view_alloc(front(gui));
        widget_set_align(summary_view_get_base(view), AlignCenter);
        summary_view_set_completed_callback(view, [](void* context) { (*static_cast<int*>(context))++; }, &completed);
        // 12 cycles are cut to 10 bars, each 70 / 10 = 7 px wide.
        summary_view_set_cycles_count(view, 12);
        lv_obj_t* strip = obj(summary_view_get_base(view));
        lv_obj_update_layout(strip);
        ASSERT_EQ(lv_obj_get_child_count(strip), 10u);
        for(uint32_t i = 0; i < 10; i++) {
            EXPECT_EQ(lv_obj_get_width(child(strip, (int32_t)i)), 7);
            EXPECT_EQ(lv_obj_get_height(child(strip, (int32_t)i)), 7);
        }
        gui_unlock(gui);
        settle(450);
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_bg_opa(child(strip, 0), LV_PART_MAIN), 0) << "nothing lit in the first 500 ms";
        gui_unlock(gui);
        // 1350 ms in: bar 0 started at 500 ms and its 500 ms fade is over, but the sequence
        // reaches the last bar only at about 1500 ms, so the callback must not have come yet.
        settle(900);
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_bg_opa(child(strip, 0), LV_PART_MAIN), 255);
        EXPECT_EQ(completed, 0);
        gui_unlock(gui);
        // 2150 ms: the last fade ended at about 2000 ms.
        settle(800);
        gui_lock(gui);
        EXPECT_EQ(completed, 1);
        EXPECT_EQ(lv_obj_get_style_bg_opa(child(strip, 9), LV_PART_MAIN), 255);
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "summary_view"));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// A single bar starts after the 500 ms delay and is lit at about 1000 ms, within the 1200 ms
// given. A count of 0 has nothing to animate, so the callback is expected inside the call, with
// the lock still held and no settle.
TEST(SummaryView, OneCycleCompletesAndNoneCompletesAtOnce) {
    TizoTestResult r = run_gui([](Gui* gui) {
        static int completed;
        completed = 0;
        gui_lock(gui);
        SummaryView* view = summary_view_alloc(front(gui));
        summary_view_set_completed_callback(view, [](void* context) { (*static_cast<int*>(context))++; }, &completed);
        summary_view_set_cycles_count(view, 1);
        gui_unlock(gui);
        settle(1200);
        gui_lock(gui);
        EXPECT_EQ(completed, 1);
        summary_view_set_cycles_count(view, 0);
        EXPECT_EQ(completed, 2);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Child 0 is the count with its tick, child 1 the message; a new label starts on the message.
// Setting a count must change that at once, without a fade. Each switch then goes the other way,
// which works only if the roles were exchanged at the end of the one before.
TEST(SummaryLabel, SwitchesBetweenCountAndMessage) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        // The tick is read from storage, so it has to be there before the label is built.
        install({SUMMARY_LABEL_TICK});
        gui_lock(gui);
        SummaryLabel* label = summary_label_alloc(front(gui));
        widget_set_align(summary_label_get_base(label), AlignTopMid);
        widget_set_pos_y(summary_label_get_base(label), 5);
        lv_obj_t* base = obj(summary_label_get_base(label));
        lv_obj_t* cycles = child(base, 0);
        lv_obj_t* message = child(base, 1);
        EXPECT_STREQ(text(message), "Well done!");
        EXPECT_EQ(lv_obj_get_style_opa(cycles, LV_PART_MAIN), 0);
        summary_label_set_cycles_count(label, 4);
        EXPECT_STREQ(text(child(cycles, 1)), "4/4");
        EXPECT_EQ(lv_obj_get_style_opa(cycles, LV_PART_MAIN), 255);
        EXPECT_EQ(lv_obj_get_style_opa(message, LV_PART_MAIN), 0);
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "summary_count"));

        gui_lock(gui);
        summary_label_switch_display(label);
        gui_unlock(gui);
        // Half of the 250 ms switch. Both offsets are negative here, about -3 and -4, since one
        // child comes down to 0 while the other goes up from it. Only the sign is checked, as the
        // exact value depends on the easing and the refresh step.
        settle(125);
        gui_lock(gui);
        EXPECT_LT(lv_obj_get_style_translate_y(message, LV_PART_MAIN), 0) << "the message slides in from above";
        EXPECT_LT(lv_obj_get_style_translate_y(cycles, LV_PART_MAIN), 0) << "the count rises out";
        gui_unlock(gui);
        // 425 ms in all; the second switch below would be ignored if the first were still running.
        settle(300);
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_opa(message, LV_PART_MAIN), 255);
        EXPECT_EQ(lv_obj_get_style_translate_y(message, LV_PART_MAIN), 0);
        EXPECT_EQ(lv_obj_get_style_opa(cycles, LV_PART_MAIN), 0);
        summary_label_switch_display(label); /* and back */
        gui_unlock(gui);
        settle(400);
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_opa(cycles, LV_PART_MAIN), 255);
        EXPECT_EQ(lv_obj_get_style_opa(message, LV_PART_MAIN), 0);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Under an hour the main text is minutes and seconds and the separate seconds label is hidden.
// From 3600 on it is hours and minutes, with the seconds in their own label. From 36000 on the
// hours have two digits and the font must be another one. 90061 is 25 h, 1 min and 1 s: the hours
// do not wrap at a day.
TEST(TimerLabel, FormatsAndFonts) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        TimerLabel* label = timer_label_alloc(front(gui));
        widget_set_align(timer_label_get_base(label), AlignTopRight);
        lv_obj_t* column = child(obj(timer_label_get_base(label)), 1);
        lv_obj_t* row = child(column, 0);
        lv_obj_t* main = child(row, 0);
        lv_obj_t* seconds = child(row, 1);
        EXPECT_STREQ(text(child(column, 1)), "LEFT");
        struct Case {
            uint32_t t;
            const char* main;
            const char* seconds; /* null: hidden */
            bool condensed;
        } cases[] = {{0, "00:00", nullptr, false}, {65, "01:05", nullptr, false}, {3599, "59:59", nullptr, false},
            {3600, "1:00", "00", false}, {35999, "9:59", "59", false}, {36000, "10:00", "00", true},
            {90061, "25:01", "01", true}};
        // Taken from the first case, so the table has to start with one that is not condensed; the
        // fonts of all cases are compared with it.
        const lv_font_t* regular = nullptr;
        for(const Case& c : cases) {
            timer_label_set_time(label, c.t);
            EXPECT_STREQ(text(main), c.main) << c.t;
            EXPECT_EQ(lv_obj_has_flag(seconds, LV_OBJ_FLAG_HIDDEN), c.seconds == nullptr) << c.t;
            if(c.seconds) {
                EXPECT_STREQ(text(seconds), c.seconds) << c.t;
            }
            const lv_font_t* font = lv_obj_get_style_text_font(main, LV_PART_MAIN);
            if(!c.condensed && !regular) regular = font;
            EXPECT_EQ(font != regular, c.condensed) << c.t;
        }
        timer_label_set_time(label, 36000);
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "timer_label_hours"));
        gui_lock(gui);
        timer_label_set_time(label, 1500);
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "timer_label_minutes"));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The label is still white at 5 and takes the preset's colours from 4 on. The first colour is the
// base and the second the blink: 4 moves from white to the base, and 3 goes to the blink colour
// and back in about a second.
TEST(TimerLabel, LastSecondsTurnToTheCountdownColours) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        TimerLabel* label = timer_label_alloc(front(gui));
        TimerLabelPreset preset = {{color_hex_to_rgb(0xFF0000), color_hex_to_rgb(0x0000FF)}};
        timer_label_set_preset(label, &preset);
        lv_obj_t* main = child(child(child(obj(timer_label_get_base(label)), 1), 0), 0);
        timer_label_set_time(label, 5);
        EXPECT_EQ(text_color(main), 0xFFFFFFu);
        timer_label_set_time(label, 4);
        gui_unlock(gui);
        settle(1100);
        gui_lock(gui);
        EXPECT_EQ(text_color(main), 0xFF0000u) << "the base colour after a second";
        timer_label_set_time(label, 3);
        gui_unlock(gui);
        // A third of a second in, close to the top of the blink, hence the tolerance below.
        settle(333);
        gui_lock(gui);
        EXPECT_TRUE(near(text_color(main), 0x0000FFu)) << "blinked to the blink colour";
        gui_unlock(gui);
        settle(700);
        gui_lock(gui);
        EXPECT_EQ(text_color(main), 0xFF0000u) << "and back";
        timer_label_set_time(label, 60); /* time added: white again */
        EXPECT_EQ(text_color(main), 0xFFFFFFu);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The cover moves sideways by the label's width, with x 0 as shown and TIMER_LABEL_WIDTH as
// hidden, and the text column fades on its own. Without animation both change at once, so those
// checks need no settle.
TEST(TimerLabel, ShowAndHideMoveTheCoverAndFadeTheText) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        TimerLabel* label = timer_label_alloc(front(gui));
        lv_obj_t* base = obj(timer_label_get_base(label));
        lv_obj_t* cover = child(base, 0);
        lv_obj_t* column = child(base, 1);
        timer_label_enable_background(label, true);
        EXPECT_FALSE(lv_obj_has_flag(cover, LV_OBJ_FLAG_HIDDEN));
        lv_obj_update_layout(base);
        EXPECT_EQ(lv_obj_get_x(cover), 0) << "shown from the start";
        EXPECT_EQ(lv_obj_get_style_opa(column, LV_PART_MAIN), 255);
        timer_label_hide(label, false);
        lv_obj_update_layout(base);
        EXPECT_EQ(lv_obj_get_x(cover), TIMER_LABEL_WIDTH);
        EXPECT_EQ(lv_obj_get_style_opa(column, LV_PART_MAIN), 0);
        timer_label_show(label, true);
        gui_unlock(gui);
        // Catches the gap between the two: the cover is already moving while the text still waits.
        settle(200);
        gui_lock(gui);
        lv_obj_update_layout(base);
        EXPECT_EQ(lv_obj_get_style_opa(column, LV_PART_MAIN), 0) << "the text waits 250 ms";
        EXPECT_LT(lv_obj_get_x(cover), TIMER_LABEL_WIDTH);
        gui_unlock(gui);
        settle(600);
        gui_lock(gui);
        lv_obj_update_layout(base);
        EXPECT_EQ(lv_obj_get_style_opa(column, LV_PART_MAIN), 255);
        EXPECT_EQ(lv_obj_get_x(cover), 0);
        timer_label_hide(label, true);
        gui_unlock(gui);
        settle(400);
        gui_lock(gui);
        lv_obj_update_layout(base);
        EXPECT_EQ(lv_obj_get_style_opa(column, LV_PART_MAIN), 0);
        EXPECT_EQ(lv_obj_get_x(cover), TIMER_LABEL_WIDTH);
        timer_label_free(label);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

namespace {

// Serves as the callback's context as well, so it must outlive the picker that reports to it.
struct PickerFixture {
    MivoTheme* themes[3];
    ThemePickerModel* model;
    std::vector<uint32_t> reported;
};

void picked(uint32_t index, void* context) {
    static_cast<PickerFixture*>(context)->reported.push_back(index);
}

/* The theme the picker shows, as its owner learns it: the index an Ok reports (taken back out of
 * the record so that the reports a test expects stay its own). */
uint32_t shown_item(ThemePicker* picker, PickerFixture& f) {
    // Only one new entry counts as an answer. Without this check an Ok that reports nothing would
    // pass off an older index as the current one; UINT32_MAX matches none of the expected values.
    const size_t before = f.reported.size();
    key(theme_picker_get_base(picker), InputKeyOk, InputTypeShort);
    if(f.reported.size() != before + 1) {
        ADD_FAILURE() << "Ok reported no theme";
        return UINT32_MAX;
    }
    const uint32_t index = f.reported.back();
    f.reported.pop_back();
    return index;
}

} // namespace

TEST(ThemePicker, StepsThroughThemesAndReportsTheOneOnShow) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        // One theme has an .image background and the other an .anim one, so stepping between them
        // changes which child draws.
        install({MIVO_THEME_DEFAULT_BG_PATH, "/ext/apps_assets/mivo/themes/sunset/theme.json",
            "/ext/apps_assets/mivo/themes/sunset/bg_72x16.image", "/ext/apps_assets/mivo/themes/ocean/theme.json",
            "/ext/apps_assets/mivo/themes/ocean/bg_72x16.anim"});
        PickerFixture f;
        f.themes[0] = mivo_theme_alloc_default();
        f.themes[1] = mivo_theme_alloc();
        f.themes[2] = mivo_theme_alloc();
        ASSERT_TRUE(mivo_theme_read(f.themes[1], "sunset"));
        ASSERT_TRUE(mivo_theme_read(f.themes[2], "ocean"));
        f.model = theme_picker_model_alloc();
        // The order of adding gives the indices: 0 default, 1 sunset, 2 ocean.
        for(MivoTheme* t : f.themes) theme_picker_model_add_item(f.model, t);

        gui_lock(gui);
        ThemePicker* pickers[2];
        // One picker per display, both on the same model. Only the first gets a callback and keys;
        // the second is there for the back picture.
        for(int d = 0; d < 2; d++) {
            pickers[d] = theme_picker_alloc(main_root(gui, (GuiDisplayId)d));
            widget_set_align(theme_picker_get_base(pickers[d]), AlignCenter);
            theme_picker_set_model(pickers[d], f.model);
        }
        ThemePicker* picker = pickers[0];
        theme_picker_set_callback(picker, picked, &f);
        theme_picker_set_current_item(picker, 1);
        theme_picker_set_current_item(pickers[1], 1);
        lv_obj_t* image = child(obj(theme_picker_get_base(picker)), 0);
        lv_obj_t* player = child(obj(theme_picker_get_base(picker)), 1);
        EXPECT_FALSE(lv_obj_has_flag(image, LV_OBJ_FLAG_HIDDEN)) << "an image theme shows the image";
        EXPECT_TRUE(lv_obj_has_flag(player, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "theme_picker_image"));
        EXPECT_TRUE(back_matches(gui, "theme_picker"));

        gui_lock(gui);
        Widget* w = theme_picker_get_base(picker);
        EXPECT_TRUE(consumed(w, InputKeyUp, InputTypeShort));
        EXPECT_EQ(shown_item(picker, f), 2u);
        EXPECT_TRUE(lv_obj_has_flag(image, LV_OBJ_FLAG_HIDDEN)) << "an animated theme plays instead";
        EXPECT_FALSE(lv_obj_has_flag(player, LV_OBJ_FLAG_HIDDEN));
        key(w, InputKeyUp, InputTypeShort);
        EXPECT_EQ(shown_item(picker, f), 0u) << "after the last, the first";
        key(w, InputKeyDown, InputTypeShort);
        EXPECT_EQ(shown_item(picker, f), 2u) << "before the first, the last";
        // A long Up and a short Left are passed on, not swallowed.
        EXPECT_FALSE(consumed(w, InputKeyUp, InputTypeLong));
        EXPECT_FALSE(consumed(w, InputKeyLeft, InputTypeShort));
        EXPECT_TRUE(consumed(w, InputKeyOk, InputTypeShort));
        EXPECT_TRUE(consumed(w, InputKeyBack, InputTypeShort));
        EXPECT_TRUE(consumed(w, InputKeyStart, InputTypeShort));
        // Ok, Back and Start each report the theme on show. Stepping reports nothing and
        // shown_item took its own entries out, so exactly these three remain.
        EXPECT_EQ(f.reported, (std::vector<uint32_t>{2, 2, 2}));
        gui_unlock(gui);
        settle(100);
        EXPECT_TRUE(front_matches(gui, "theme_picker_anim"));

        gui_lock(gui);
        // Freed in the reverse order of creation, pickers, model, themes, so that nothing goes
        // while something built on it still exists.
        for(ThemePicker* p : pickers) theme_picker_free(p);
        gui_unlock(gui);
        theme_picker_model_free(f.model);
        for(MivoTheme* t : f.themes) mivo_theme_free(t);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// With one item the next and the previous are the item itself, so the index must stay 0 in both
// directions. No background is installed: only the index is looked at, not the picture.
TEST(ThemePicker, OneThemeStaysOnUpAndDown) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        PickerFixture f;
        f.themes[0] = mivo_theme_alloc_default();
        f.model = theme_picker_model_alloc();
        theme_picker_model_add_item(f.model, f.themes[0]);
        gui_lock(gui);
        ThemePicker* picker = theme_picker_alloc(front(gui));
        theme_picker_set_model(picker, f.model);
        theme_picker_set_callback(picker, picked, &f);
        key(theme_picker_get_base(picker), InputKeyUp, InputTypeShort);
        EXPECT_EQ(shown_item(picker, f), 0u);
        key(theme_picker_get_base(picker), InputKeyDown, InputTypeShort);
        EXPECT_EQ(shown_item(picker, f), 0u);
        key(theme_picker_get_base(picker), InputKeyOk, InputTypeShort);
        // The one entry comes from the Ok just above; the two made through shown_item were taken
        // back.
        EXPECT_EQ(f.reported, (std::vector<uint32_t>{0}));
        theme_picker_free(picker);
        gui_unlock(gui);
        theme_picker_model_free(f.model);
        mivo_theme_free(f.themes[0]);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Timeline in ms from construction: the wave plays at 0, 2000 and 5000, and the callback comes at
// 3000 and 6000. The samples are placed around these points.
TEST(PromptOverlay, BouncesTheTargetAndHoldsWhileStartIsDown) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        install({PROMPT_OVERLAY_WAVE});
        static int calls;
        calls = 0;
        gui_lock(gui);
        Widget* target = widget_alloc(front(gui));
        widget_set_size_content(target);
        widget_set_align(target, AlignTopMid);
        widget_set_pos_y(target, 3);
        lv_obj_t* word = lv_label_create(&target->obj);
        lv_label_set_text(word, "Start");
        lv_obj_set_style_text_color(word, lv_color_white(), 0);
        PromptOverlay* overlay = prompt_overlay_alloc(front(gui));
        prompt_overlay_set_animation_target(overlay, target);
        prompt_overlay_set_callback(overlay, [](void* context) { (*static_cast<int*>(context))++; }, &calls);
        gui_unlock(gui);

        /* The wave's frames 6 and 7 press the target down by 2. */
        int32_t deepest = 0;
        // Samples 660 ms in steps of 33 and keeps the largest offset, because a single sample
        // could miss the two frames at the bottom.
        for(int i = 0; i < 20; i++) {
            settle(33);
            gui_lock(gui);
            int32_t y = lv_obj_get_style_translate_y(&target->obj, LV_PART_MAIN);
            if(y > deepest) deepest = y;
            gui_unlock(gui);
        }
        EXPECT_EQ(deepest, 2);
        // 660 + 1250 = 1910 ms here; the next two settles reach 3060 and 6060 ms, each just after
        // a callback.
        settle(1250); /* just before the cycle plays the wave again at 2 s */
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_translate_y(&target->obj, LV_PART_MAIN), 0) << "rests after the wave";
        gui_unlock(gui);
        settle(1150); /* past 3 s: the first callback */
        EXPECT_EQ(calls, 1);
        settle(3000);
        EXPECT_EQ(calls, 2);

        gui_lock(gui);
        Widget* base = prompt_overlay_get_base(overlay);
        EXPECT_TRUE(consumed(base, InputKeyStart, InputTypePress));
        // The press acts inside the input call, so no settle is needed.
        EXPECT_EQ(lv_obj_get_style_translate_y(&target->obj, LV_PART_MAIN), 2);
        EXPECT_FALSE(consumed(base, InputKeyOk, InputTypePress));
        gui_unlock(gui);
        EXPECT_TRUE(front_matches(gui, "prompt_held"));
        // Long enough for two whole cycles, so an unchanged count shows that the clock is stopped,
        // not just late.
        settle(6000);
        gui_lock(gui);
        EXPECT_EQ(calls, 2) << "no cycle while Start is held";
        EXPECT_EQ(lv_obj_get_style_translate_y(&target->obj, LV_PART_MAIN), 2) << "no bounce while held";
        EXPECT_TRUE(consumed(base, InputKeyStart, InputTypeRelease));
        EXPECT_EQ(lv_obj_get_style_translate_y(&target->obj, LV_PART_MAIN), 0);
        gui_unlock(gui);
        // The release starts over with the 1 s delay, so the callback comes 3000 ms from here and
        // not where the old cycle would have had it.
        settle(3100);
        EXPECT_EQ(calls, 3) << "the cycle starts again on release";
        gui_lock(gui);
        // The overlay goes first because it holds a pointer to the target.
        prompt_overlay_free(overlay);
        widget_free(target);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Showing clears the hidden flag at once, while hiding fades first and sets the flag only at the
// end. The fade out is sampled at 100 ms, when it must still be running, and at 300 ms, when it
// must be over.
TEST(PauseOverlay, CapturesTheScreenAndFadesOut) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        install({PAUSE_OVERLAY_ICON, PAUSE_OVERLAY_MASK});
        gui_lock(gui);
        Widget* scene = widget_alloc(front(gui));
        lv_obj_t* word = lv_label_create(&scene->obj);
        lv_label_set_text(word, "25:00 WORK");
        lv_obj_set_style_text_color(word, lv_color_hex(0xFF4040), 0);
        lv_obj_center(word);
        PauseOverlay* overlay = pause_overlay_alloc(front(gui));
        lv_obj_t* base = obj(pause_overlay_get_base(overlay));
        EXPECT_TRUE(lv_obj_has_flag(base, LV_OBJ_FLAG_HIDDEN));
        pause_overlay_show(overlay, false); /* hiding a hidden overlay changes nothing */
        EXPECT_TRUE(lv_obj_has_flag(base, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(gui);
        // Gives the text time to be drawn, so there is a picture on the screen for the overlay to
        // capture.
        settle(100);
        gui_lock(gui);
        pause_overlay_show(overlay, true);
        EXPECT_FALSE(lv_obj_has_flag(base, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(gui);
        settle(500);
        EXPECT_TRUE(front_matches(gui, "paused"));
        gui_lock(gui);
        lv_obj_t* row = child(base, 1);
        // Centred in the 16 px height and then moved up by 1, in whole pixels: a row 9 px high
        // gives -1 + 7 / 2 = 2.
        EXPECT_EQ(lv_obj_get_y(row), -1 + (16 - lv_obj_get_height(row)) / 2);
        pause_overlay_show(overlay, false);
        gui_unlock(gui);
        settle(100);
        gui_lock(gui);
        EXPECT_FALSE(lv_obj_has_flag(base, LV_OBJ_FLAG_HIDDEN)) << "fading";
        EXPECT_GT(lv_obj_get_style_opa(base, LV_PART_MAIN), 0);
        gui_unlock(gui);
        settle(200);
        gui_lock(gui);
        EXPECT_TRUE(lv_obj_has_flag(base, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Goes from a background alone, through a transition, to a foreground alone and then to nothing.
// The child count follows the layers that are configured, since an empty config adds none.
TEST(TimerIndicator, BuildsLayersAndWritesTheProgressSlot) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        install({MIVO_THEME_DEFAULT_BG_PATH, "/ext/apps_assets/mivo/animations/indicator_mivo_transition_72x16.anim",
            "/ext/apps_assets/mivo/images/indicator_mivo_41x16.image"});
        gui_lock(gui);
        TimerIndicator* indicator = timer_indicator_alloc(front(gui));
        lv_obj_t* base = obj(timer_indicator_get_base(indicator));
        TimerIndicatorPreset preset = {};
        preset.background_config.anim_path = MIVO_THEME_DEFAULT_BG_PATH;
        timer_indicator_set_preset(indicator, &preset, nullptr);
        EXPECT_EQ(lv_obj_get_child_count(base), 1u);
        timer_indicator_set_progress(indicator, 0.5f); /* no progress layer: nothing to move */
        EXPECT_STREQ(timer_indicator_get_slot_store(indicator), "");
        gui_unlock(gui);
        settle(200);
        EXPECT_TRUE(front_matches(gui, "indicator_anim"));

        gui_lock(gui);
        TimerIndicatorPreset image_preset = {};
        image_preset.foreground_config.image_path = "/ext/apps_assets/mivo/images/indicator_mivo_41x16.image";
        TimerIndicatorTransition transition = {
            "/ext/apps_assets/mivo/animations/indicator_mivo_transition_72x16.anim", 400, 72, 41};
        timer_indicator_set_preset(indicator, &image_preset, &transition);
        EXPECT_EQ(lv_obj_get_child_count(base), 1u) << "only the transition's animation";
        gui_unlock(gui);
        // 200 ms into the transition the width must lie strictly between its start of 72 and its
        // end of 41. 400 ms later the transition is over and its animation has given way to the
        // image.
        settle(200);
        gui_lock(gui);
        lv_obj_update_layout(base);
        int32_t mid = lv_obj_get_width(base);
        EXPECT_LT(mid, 72);
        EXPECT_GT(mid, 41);
        gui_unlock(gui);
        settle(400);
        gui_lock(gui);
        lv_obj_update_layout(base);
        EXPECT_EQ(lv_obj_get_width(base), 41) << "content width of the image";
        EXPECT_TRUE(lv_obj_check_type(child(base, 0), &image_lvgl_class));
        // A null preset takes every layer away; the indicator itself stays.
        timer_indicator_set_preset(indicator, nullptr, nullptr);
        EXPECT_EQ(lv_obj_get_child_count(base), 0u);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(TimerIndicator, ProgressSlotText) {
    TimerIndicatorPreset preset = {};
    preset.progress_config.lottie_path = "/ext/apps_assets/mivo/lottie/progress_mivo_41x16.json";
    preset.progress_config.start_offset_px = 10;
    preset.progress_config.end_offset_px = 50;
    // The offset is start + progress * (end - start) on one axis, with 0 on the other: 10 + 0.25 *
    // 40 = 20. Progress above 1 is held at the end, 50, and NaN counts as 0, which gives 10.
    struct Case {
        TimerIndicatorProgressDirection direction;
        float progress;
        const char* slot;
    } cases[] = {
        {TimerIndicatorProgressDirectionHorizontal, 0.25f,
            "{ \"hor_offset\": {  \"p\": {   \"k\": [     20.00,     0.00   ]}}}"},
        {TimerIndicatorProgressDirectionVertical, 1.0f,
            "{ \"ver_offset\": {  \"p\": {   \"k\": [     0.00,     50.00   ]}}}"},
        {TimerIndicatorProgressDirectionHorizontal, 2.0f,
            "{ \"hor_offset\": {  \"p\": {   \"k\": [     50.00,     0.00   ]}}}"},
        {TimerIndicatorProgressDirectionHorizontal, std::nanf(""),
            "{ \"hor_offset\": {  \"p\": {   \"k\": [     10.00,     0.00   ]}}}"},
    };
    for(const Case& c : cases) {
        preset.progress_config.direction = c.direction;
        char slot[TIMER_INDICATOR_SLOT_STORE_SIZE];
        timer_indicator_format_progress_slot(&preset, c.progress, slot, sizeof(slot));
        EXPECT_STREQ(slot, c.slot);
    }
    // A range that runs backwards, with three digits at progress 0: this longer text has to fit in
    // the same buffer along with its terminator.
    preset.progress_config.start_offset_px = 255;
    preset.progress_config.end_offset_px = 0;
    char slot[TIMER_INDICATOR_SLOT_STORE_SIZE];
    timer_indicator_format_progress_slot(&preset, 0.0f, slot, sizeof(slot));
    EXPECT_STREQ(slot, "{ \"hor_offset\": {  \"p\": {   \"k\": [     255.00,     0.00   ]}}}") << "the longest fits";
}

TEST(TimerIndicator, WorkPresetFillsWithProgress) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        install({"/ext/apps_assets/mivo/lottie/progress_mivo_41x16.json",
            "/ext/apps_assets/mivo/images/indicator_mivo_41x16.image"});
        // The progress layer is a Lottie file, so the service's thread is started before the
        // indicator is built.
        tizo_thread_start(tizo_thread_alloc_ex("LottieSrv", 32768, lottie_srv, nullptr));
        /* Up, and staying: what the service holds from here on is its own. */
        tizo_record_open(RECORD_LOTTIE);
        tizo_record_close(RECORD_LOTTIE);
        // Placed after the service is up, so that what it allocated while starting lies before the
        // mark.
        tizo_test_heap_mark();
        gui_lock(gui);
        TimerIndicator* indicator = timer_indicator_alloc(front(gui));
        TimerIndicatorPreset work = {};
        /* No background animation: its frame would depend on when the picture is taken. */
        work.progress_config = {"/ext/apps_assets/mivo/lottie/progress_mivo_41x16.json",
            TimerIndicatorProgressDirectionHorizontal, 0, 38};
        work.foreground_config.image_path = "/ext/apps_assets/mivo/images/indicator_mivo_41x16.image";
        timer_indicator_set_preset(indicator, &work, nullptr);
        lv_obj_t* base = obj(timer_indicator_get_base(indicator));
        EXPECT_EQ(lv_obj_get_child_count(base), 2u) << "progress, foreground";
        EXPECT_TRUE(lv_obj_check_type(child(base, 1), &image_lvgl_class)) << "the foreground on top";
        // 0 + 0.5 * 38 = 19 px, along the horizontal axis.
        timer_indicator_set_progress(indicator, 0.5f);
        EXPECT_STREQ(timer_indicator_get_slot_store(indicator),
            "{ \"hor_offset\": {  \"p\": {   \"k\": [     19.00,     0.00   ]}}}");
        /* Switching the animations off changes nothing that shows: the picture stays the same. */
        timer_indicator_enable_animations(indicator, false);
        gui_unlock(gui);
        settle(500);
        EXPECT_TRUE(front_matches(gui, "indicator_work_half"));
        gui_lock(gui);
        timer_indicator_free(indicator);
        gui_unlock(gui);
        settle(100);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
