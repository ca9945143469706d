// The widget base: its class, the setters, the recursive input feed and the default scrolling.
#include "gui_test_support.h"

using namespace gui_test;

namespace {

// These counters outlive a single test, so a test that reads them sets them to zero first.
// own_calls counts the widget's own handler, child_calls the handlers of its children.
int own_calls;
int child_calls;

// Returning true reports the event as consumed. InputFeedOrder uses that to show that a consuming
// handler of the parent stops the feed before it reaches the children.
bool consume_all(Widget*, const InputEvent*) {
    own_calls++;
    return true;
}

bool count_child(Widget*, const InputEvent*) {
    child_calls++;
    return true;
}

InputEvent event(InputKey key, InputType type) {
    return InputEvent{(uint8_t)key, (uint8_t)type, 0, 0};
}

/* A scrollable widget filling the Main root, with content four screens tall. */
Widget* scroller(Gui* gui, GuiDisplayId display) {
    // The default handler needs something to scroll, so the content is taller than its parent: 320
    // is 4 * 80 rows on the back display and 64 is 4 * 16 on the front one.
    Widget* w = widget_alloc(main_root(gui, display));
    Widget* content = widget_alloc(w);
    widget_set_height(content, display == GuiDisplayIdBack ? 320 : 64);
    widget_set_scrollbar_mode(w, WidgetScrollBarModeOn);
    // LVGL computes positions and sizes lazily. Without this the first scroll would work on sizes
    // that have not been computed yet.
    lv_obj_update_layout(&w->obj);
    return w;
}

} // namespace

TEST(Widget, ClassAndSetters) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Widget* w = widget_alloc(main_root(gui, GuiDisplayIdFront));
        EXPECT_STREQ(widget_lvgl_class.name, "widget");
        EXPECT_EQ(widget_lvgl_class.base_class, &lv_obj_class);
        EXPECT_EQ(lv_obj_get_class(&w->obj), &widget_lvgl_class);
        EXPECT_EQ(lv_obj_get_scrollbar_mode(&w->obj), LV_SCROLLBAR_MODE_OFF);
        EXPECT_EQ(w->input_feed_callback, nullptr);
        // The size is valid only after a layout pass. A new widget then fills the front root, 72
        // by 16.
        lv_obj_update_layout(&w->obj);
        EXPECT_EQ(widget_get_width(w), 72);
        EXPECT_EQ(widget_get_height(w), 16);

        widget_set_background_color(w, Color{0x10, 0x20, 0x30, 0x80});
        // The first Color byte ends up as blue and the third as red, so 0x10, 0x20, 0x30 reads
        // back as 0x302010. The mask drops the top byte, which is not part of the colour; the
        // fourth Color byte is checked as the opacity below.
        EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(&w->obj, LV_PART_MAIN)) & 0xFFFFFF, 0x302010u);
        EXPECT_EQ(lv_obj_get_style_bg_opa(&w->obj, LV_PART_MAIN), 0x80);
        // Four different values, so that two swapped sides would show. The order is left, right,
        // top, bottom, and widget_set_margin takes the same one.
        widget_set_padding(w, 1, 2, 3, 4);
        EXPECT_EQ(lv_obj_get_style_pad_left(&w->obj, LV_PART_MAIN), 1);
        EXPECT_EQ(lv_obj_get_style_pad_right(&w->obj, LV_PART_MAIN), 2);
        EXPECT_EQ(lv_obj_get_style_pad_top(&w->obj, LV_PART_MAIN), 3);
        EXPECT_EQ(lv_obj_get_style_pad_bottom(&w->obj, LV_PART_MAIN), 4);
        widget_set_margin(w, 5, 6, 7, 8);
        EXPECT_EQ(lv_obj_get_style_margin_left(&w->obj, LV_PART_MAIN), 5);
        EXPECT_EQ(lv_obj_get_style_margin_bottom(&w->obj, LV_PART_MAIN), 8);
        widget_set_blend_mode(w, WidgetBlendModeMultiply);
        EXPECT_EQ(lv_obj_get_style_blend_mode(&w->obj, LV_PART_MAIN), LV_BLEND_MODE_MULTIPLY);
        widget_set_align(w, AlignBottomRight);
        EXPECT_EQ(lv_obj_get_style_align(&w->obj, LV_PART_MAIN), LV_ALIGN_BOTTOM_RIGHT);

        widget_set_visible(w, false);
        EXPECT_FALSE(widget_is_visible(w));
        widget_set_visible(w, true);
        EXPECT_TRUE(widget_is_visible(w));
        widget_set_ignore_layout(w, true);
        EXPECT_TRUE(lv_obj_has_flag(&w->obj, LV_OBJ_FLAG_IGNORE_LAYOUT));

        widget_set_size_content(w);
        Widget* child = widget_alloc(w);
        widget_set_width(child, 10);
        widget_set_height(child, 3);
        widget_set_pos(child, 0, 0);
        lv_obj_update_layout(&w->obj);
        // The content size is the child plus the padding set above: 1 + 2 + 10 = 13 wide and 3 + 4
        // + 3 = 10 high. The margins of 5 to 8 lie outside the widget and do not count.
        EXPECT_EQ(widget_get_width(w), 1 + 2 + 10);
        EXPECT_EQ(widget_get_height(w), 3 + 4 + 3);
        widget_free(w);
        EXPECT_EQ(lv_obj_get_child_count(&main_root(gui, GuiDisplayIdFront)->obj), 0u);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Widget, AlignBitmaskTable) {
    // Indexed by Align, so a change to the order of that enum must be repeated here. Each value is
    // one of 1, 2, 4 plus one of 8, 16, 32, such as 33 = 32 + 1; the first two entries share 9.
    const uint8_t expected[AlignMax] = {9, 9, 10, 12, 33, 34, 36, 17, 20, 18};
    TizoTestResult r = tizo_test_run([&] {
        for(int a = 0; a < AlignMax; a++) EXPECT_EQ(widget_align_to_bitmask((Align)a), expected[a]) << a;
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_TIZO_CRASH(widget_align_to_bitmask(AlignMax), "tizo_check failed");
}

TEST(Widget, OutOfRangeValuesAndNullWidgetsCrash) {
    // Each entry gets a valid widget. The last two ignore it and pass nullptr themselves, and the
    // first three pass the count of their enum, the first value out of range.
    const std::vector<std::function<void(Widget*)>> misuses = {
        [](Widget* w) { widget_set_align(w, AlignMax); },
        [](Widget* w) { widget_set_scrollbar_mode(w, WidgetScrollBarModeCount); },
        [](Widget* w) { widget_set_blend_mode(w, WidgetBlendModesCount); },
        [](Widget*) { widget_alloc(nullptr); },
        [](Widget*) { widget_set_visible(nullptr, true); },
    };
    for(const auto& misuse : misuses) {
        // Every misuse has a run of its own, because the crash ends it. That is also why no
        // gui_unlock follows.
        EXPECT_LVGL_CRASH(run_gui([&](Gui* gui) {
            gui_lock(gui);
            misuse(widget_alloc(main_root(gui, GuiDisplayIdBack)));
        }),
            "tizo_check failed");
    }
}

TEST(Widget, InputFeedOrder) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Widget* parent = widget_alloc(main_root(gui, GuiDisplayIdBack));
        Widget* a = widget_alloc(parent);
        Widget* b = widget_alloc(parent);
        widget_set_input_feed_callback(a, count_child);
        widget_set_input_feed_callback(b, count_child);
        widget_set_scrollbar_mode(parent, WidgetScrollBarModeOn);

        InputEvent ok = event(InputKeyDown, InputTypeShort);
        // A short Down is an event the default handler could scroll on, since the parent has its
        // scroll bar on. Here the children consume it.
        own_calls = child_calls = 0;
        EXPECT_TRUE(widget_input(parent, &ok));
        EXPECT_EQ(child_calls, 2) << "both children get it, also after the first consumed it";

        /* The widget's own handler that consumes keeps it from the children and from scrolling. */
        widget_set_input_feed_callback(parent, consume_all);
        child_calls = 0;
        int32_t before = lv_obj_get_scroll_y(&parent->obj);
        EXPECT_TRUE(widget_input(parent, &ok));
        EXPECT_EQ(own_calls, 1);
        EXPECT_EQ(child_calls, 0);
        EXPECT_EQ(lv_obj_get_scroll_y(&parent->obj), before);

        // A hidden widget refuses the event before its own handler is asked, so own_calls stays at
        // zero although consume_all is still installed.
        widget_set_visible(parent, false);
        own_calls = 0;
        EXPECT_FALSE(widget_input(parent, &ok));
        EXPECT_EQ(own_calls, 0);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Widget, DefaultHandlerScrollsAnEighthOfTheDisplayOnShortUpAndDown) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        for(GuiDisplayId display : {GuiDisplayIdBack, GuiDisplayIdFront}) {
            // An eighth of the display height: 80 / 8 = 10 on the back and 16 / 8 = 2 on the
            // front.
            int32_t step = display == GuiDisplayIdBack ? 10 : 2;
            Widget* w = scroller(gui, display);
            InputEvent up = event(InputKeyUp, InputTypeShort);
            InputEvent down = event(InputKeyDown, InputTypeShort);
            // On the back display the offset goes 0, 10, 20, then 10, 0 with the Downs, and the
            // last Down leaves it at 0.
            EXPECT_TRUE(widget_input(w, &up));
            EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), step) << "Up moves on towards the end";
            EXPECT_TRUE(widget_input(w, &up));
            EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), 2 * step);
            EXPECT_TRUE(widget_input(w, &down));
            EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), step);
            EXPECT_TRUE(widget_input(w, &down));
            /* Nothing left to scroll: still consumed. */
            EXPECT_TRUE(widget_input(w, &down));
            EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), 0);
            // These types are left unconsumed, so one physical press, which also sends Press and
            // Release, scrolls a single step. The offset check at the end of the loop body shows
            // that none of them moved the content.
            for(InputType type : {InputTypePress, InputTypeRelease, InputTypeLong, InputTypeRepeat}) {
                InputEvent e = event(InputKeyUp, type);
                EXPECT_FALSE(widget_input(w, &e)) << "type " << (int)type;
            }
            InputEvent ok = event(InputKeyOk, InputTypeShort);
            EXPECT_FALSE(widget_input(w, &ok));
            // Scrolling depends on the scroll bar mode: with it off, the same Up that scrolled
            // before is neither consumed nor acted on.
            widget_set_scrollbar_mode(w, WidgetScrollBarModeOff);
            EXPECT_FALSE(widget_input(w, &up));
            EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), 0);
        }
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
