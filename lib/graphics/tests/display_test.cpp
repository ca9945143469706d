// Displays: direct-mode redraw of invalid areas, flushes, layers and several displays.
#include "test_env.h"

#include <algorithm>
#include <string>

class DisplayTest : public GfxTest {
protected:
    // Makes a plain filled rectangle. The default styles are removed first, so no border, padding
    // or rounded corner changes the pixels the tests read.
    lv_obj_t* box(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color)
    {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_remove_style_all(o);
        lv_obj_set_pos(o, x, y);
        lv_obj_set_size(o, w, h);
        lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
        return o;
    }
};

TEST_F(DisplayTest, OnlyInvalidatedAreasAreRedrawn)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* a = box(lv_screen_active(), 0, 0, 4, 4, 0xFF0000);
    box(lv_screen_active(), 40, 0, 4, 4, 0x00FF00);
    refresh();
    EXPECT_EQ(d->flushes, 1);
    // Area ends are inclusive, so a width of 72 ends at 71.
    EXPECT_EQ(d->last_area.x2, 71) << "the first refresh draws the whole screen";
    /* Paint a mark outside a's area: only a's old and new places may change. */
    d->buf[(size_t)(10 * 72 + 60) * 3] = 0x77;
    lv_obj_set_pos(a, 1, 1);
    refresh();
    EXPECT_EQ(d->flushes, 2);
    // The box covered 0 to 3 on each axis and now covers 1 to 4, so the joined area runs from 0 to
    // 4.
    EXPECT_EQ(d->last_area.x1, 0);
    EXPECT_EQ(d->last_area.y1, 0);
    EXPECT_EQ(d->last_area.x2, 4);
    EXPECT_EQ(d->last_area.y2, 4);
    EXPECT_EQ(d->buf[(size_t)(10 * 72 + 60) * 3], 0x77);
    // The corner the box left must show the background again, which is why its old place is
    // redrawn too.
    EXPECT_EQ(d->rgb(0, 0), 0x000000u);
    EXPECT_EQ(d->rgb(1, 1), 0xFF0000u);
    EXPECT_EQ(d->rgb(40, 0), 0x00FF00u);
    refresh();
    EXPECT_EQ(d->flushes, 2) << "nothing changed, nothing flushed";
}

TEST_F(DisplayTest, APendingFlushHoldsBackTheNextFrame)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    // The test display now leaves the flush open until the test itself reports it as done.
    d->auto_ready = false;
    lv_obj_t* a = box(lv_screen_active(), 0, 0, 4, 4, 0xFF0000);
    refresh();
    EXPECT_EQ(d->flushes, 1);
    lv_obj_set_style_bg_color(a, lv_color_hex(0x0000FF), 0);
    // There is a single buffer, so drawing now would change a frame still being sent. The changed
    // area is kept, and the refresh after lv_display_flush_ready draws it.
    refresh();
    EXPECT_EQ(d->flushes, 1);
    EXPECT_EQ(d->rgb(0, 0), 0xFF0000u) << "the frame being sent is not drawn over";
    lv_display_flush_ready(d->disp);
    refresh();
    EXPECT_EQ(d->flushes, 2);
    EXPECT_EQ(d->rgb(0, 0), 0x0000FFu);
}

TEST_F(DisplayTest, TheFlushGetsTheWholeFrameBuffer)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    // Static because the flush callback cannot capture, yet has to hand the pointer back.
    static uint8_t* seen = nullptr;
    lv_display_set_flush_cb(d->disp, [](lv_display_t* disp, const lv_area_t*, uint8_t* px) {
        seen = px;
        lv_display_flush_ready(disp);
    });
    box(lv_screen_active(), 10, 10, 2, 2, 0xFFFFFF);
    refresh();
    // The box sits at (10, 10), but the callback gets the start of the buffer and not the address
    // of the changed area.
    EXPECT_EQ(seen, d->buf.data());
    EXPECT_EQ(lv_display_get_buf_active(d->disp)->data, d->buf.data());
    EXPECT_EQ(lv_display_get_buf_active(d->disp)->header.stride, 72u * 3);
}

TEST_F(DisplayTest, RefreshTimerRunsEvery16msWhileThereIsSomethingToDrawThenSleeps)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    static int ready = 0;
    // A static keeps its value if the test is repeated in the same process, so it is reset by
    // hand.
    ready = 0;
    lv_display_add_event_cb(d->disp, [](lv_event_t*) { ready++; }, LV_EVENT_REFR_READY, nullptr);
    lv_timer_t* refr = lv_display_get_refr_timer(d->disp);
    EXPECT_EQ(refr->period, 16u);
    // Four periods pass, yet the timer runs once: with nothing left to draw it pauses itself.
    run_for(64);
    EXPECT_EQ(ready, 1) << "one run, which drew everything there was";
    EXPECT_EQ(d->flushes, 1) << "only the first run had something to draw";
    EXPECT_TRUE(lv_timer_get_paused(refr));
    EXPECT_EQ(lv_timer_handler(), LV_NO_TIMER_READY) << "an unchanged screen leaves the handler nothing to do";

    /* A change wakes it on its own period: the next run is on the 16 ms grid of the first. */
    run_for(10);
    lv_obj_t* b = box(lv_screen_active(), 1, 1, 2, 2, 0xFF0000);
    EXPECT_FALSE(lv_timer_get_paused(refr));
    // 64 ms is four whole periods, so after 10 ms more the fifth has 6 ms to go.
    EXPECT_EQ(lv_timer_handler(), 6u);
    run_for(6);
    EXPECT_EQ(d->flushes, 2);
    EXPECT_EQ(d->rgb(1, 1), 0xFF0000u);

    /* So does a move, laid out at the next run. */
    run_for(64);
    ASSERT_TRUE(lv_timer_get_paused(refr));
    lv_obj_set_pos(b, 5, 5);
    EXPECT_FALSE(lv_timer_get_paused(refr));
    run_for(16);
    EXPECT_EQ(d->flushes, 3);
    EXPECT_EQ(d->rgb(5, 5), 0xFF0000u);
    // The callback above was added with null user data, but a null callback does not match it, so
    // nothing is removed.
    EXPECT_EQ(lv_display_remove_event_cb_with_user_data(d->disp, nullptr, nullptr), 0u);
}

TEST_F(DisplayTest, TheResumeCallbackHearsEveryChangeThatShortensTheHandlersSleep)
{
    static int wakes = 0;
    wakes = 0;
    lv_timer_handler_set_resume_cb([](void* data) { (*static_cast<int*>(data))++; }, &wakes);
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    run_for(64);
    ASSERT_TRUE(lv_timer_get_paused(lv_display_get_refr_timer(d->disp)));
    // The tests compare with a count taken just before each change, since one change may wake the
    // handler more than once.
    int before = wakes;
    lv_obj_t* b = box(lv_screen_active(), 0, 0, 2, 2, 0x00FF00);
    EXPECT_GT(wakes, before) << "an invalidation outside the handler";
    run_for(64);
    before = wakes;
    // The timer fires once after 5 ms and moves the box from inside the handler. That wakes the
    // refresh timer, but the handler's return value already covers it, so no callback is expected.
    lv_timer_t* t = lv_timer_create([](lv_timer_t* timer) {
        lv_obj_set_pos(static_cast<lv_obj_t*>(lv_timer_get_user_data(timer)), 4, 4);
    }, 5, b);
    lv_timer_set_repeat_count(t, 1);
    EXPECT_GT(wakes, before) << "a new timer";
    before = wakes;
    run_for(5);
    EXPECT_EQ(wakes, before) << "changes made inside the handler are in what it returns";
    // The callback is taken off again so that later tests do not go on counting here.
    lv_timer_handler_set_resume_cb(nullptr, nullptr);
}

TEST_F(DisplayTest, LayersStackBottomScreenTopSystem)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* roots[4] = {lv_layer_bottom(), lv_screen_active(), lv_layer_top(), lv_layer_sys()};
    const uint32_t colors[4] = {0x111111, 0x222222, 0x333333, 0x444444};
    lv_obj_t* boxes[4];
    // The widths are 8, 6, 4 and 2 from bottom to top, so each box leaves a strip of the one below
    // it visible: x = 3 lies outside the top box but inside the one of width 4.
    for(int i = 0; i < 4; i++) boxes[i] = box(roots[i], 0, 0, 8 - i * 2, 4, colors[i]);
    refresh();
    /* Each root is transparent, so the lower ones show beside the smaller upper boxes. */
    EXPECT_EQ(d->rgb(1, 0), 0x444444u);
    EXPECT_EQ(d->rgb(3, 0), 0x333333u);
    EXPECT_EQ(d->rgb(5, 0), 0x222222u);
    EXPECT_EQ(d->rgb(7, 0), 0x111111u);
    lv_obj_add_flag(boxes[3], LV_OBJ_FLAG_HIDDEN);
    refresh();
    EXPECT_EQ(d->rgb(0, 0), 0x333333u);
    // A layer is a root of its own, with no parent, yet objects on it still find their display.
    EXPECT_EQ(lv_obj_get_parent(lv_layer_top()), nullptr);
    EXPECT_EQ(lv_obj_get_display(boxes[2]), d->disp);
}

TEST_F(DisplayTest, TwoDisplaysOfDifferentFormats)
{
    TestDisplay* front = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    TestDisplay* back = make_display(160, 80, LV_COLOR_FORMAT_L8);
    // The first display made becomes the default, and the second does not take its place.
    EXPECT_EQ(lv_display_get_default(), front->disp);
    EXPECT_NE(lv_display_get_screen_active(front->disp), lv_display_get_screen_active(back->disp));
    box(lv_display_get_screen_active(front->disp), 0, 0, 2, 2, 0xFF0000);
    lv_obj_t* b = box(lv_display_get_screen_active(back->disp), 0, 0, LV_PCT(100), LV_PCT(50), 0xFFFFFF);
    refresh();
    EXPECT_EQ(front->rgb(0, 0), 0xFF0000u);
    // Half of 80 rows is 40, so row 39 is the last white one and row 40 is background.
    EXPECT_EQ(back->grey(159, 39), 255);
    EXPECT_EQ(back->grey(0, 40), 0);
    EXPECT_EQ(lv_obj_get_width(b), 160);
    EXPECT_EQ(front->flushes, 1);
    EXPECT_EQ(back->flushes, 1);
    lv_display_set_default(back->disp);
    EXPECT_EQ(lv_screen_active(), lv_display_get_screen_active(back->disp));
    // An object without a parent is a screen. It goes to the default display, by now the second
    // one, and takes its width.
    lv_obj_t* scr = lv_obj_create(nullptr);
    EXPECT_EQ(lv_obj_get_display(scr), back->disp);
    EXPECT_EQ(lv_obj_get_width(scr), 160);
}

TEST_F(DisplayTest, DisabledInvalidationKeepsTheFrame)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* a = box(lv_screen_active(), 0, 0, 4, 4, 0xFF0000);
    refresh();
    lv_display_enable_invalidation(d->disp, false);
    EXPECT_FALSE(lv_display_is_invalidation_enabled(d->disp));
    // Changes made while invalidation is off are not remembered. Turning it on again does not
    // bring them back, so the box has to be invalidated by hand.
    lv_obj_set_style_bg_color(a, lv_color_hex(0x00FF00), 0);
    refresh();
    EXPECT_EQ(d->rgb(0, 0), 0xFF0000u);
    lv_display_enable_invalidation(d->disp, true);
    lv_obj_invalidate(a);
    refresh();
    EXPECT_EQ(d->rgb(0, 0), 0x00FF00u);
}

TEST_F(DisplayTest, ManySmallChangesStillRedrawEverythingNeeded)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    std::vector<lv_obj_t*> dots;
    // 7 and 72 share no factor, so the 40 dots fall in 40 different columns: dot 11 is at 77 % 72
    // = 5 and 55 % 16 = 7. Each recolouring then marks a separate one-pixel area.
    for(int i = 0; i < 40; i++) dots.push_back(box(lv_screen_active(), (i * 7) % 72, (i * 5) % 16, 1, 1, 0xFFFFFF));
    refresh();
    for(lv_obj_t* o : dots) lv_obj_set_style_bg_color(o, lv_color_hex(0x0000FF), 0);
    refresh();
    for(int i = 0; i < 40; i++) EXPECT_EQ(d->rgb((i * 7) % 72, (i * 5) % 16), 0x0000FFu) << i;
}

TEST_F(DisplayTest, BadBuffersAreRefused)
{
    lv_display_t* disp = lv_display_create(72, 16);
    static uint8_t small[100];
    lv_display_set_buffers(disp, small, nullptr, sizeof(small), LV_DISPLAY_RENDER_MODE_DIRECT);
    // The screen needs 72 * 16 * 3 = 3456 bytes and gets 100. The refusal leaves the display
    // without a buffer and logs the reason.
    EXPECT_EQ(lv_display_get_buf_active(disp), nullptr);
    EXPECT_NE(log_.back().find("do not hold the screen"), std::string::npos);
    static uint8_t full[72 * 16 * 3];
    // This buffer is large enough, so it is the partial mode that is refused.
    lv_display_set_buffers(disp, full, nullptr, sizeof(full), LV_DISPLAY_RENDER_MODE_PARTIAL);
    EXPECT_EQ(lv_display_get_buf_active(disp), nullptr);
    EXPECT_NE(log_.back().find("partial"), std::string::npos);
    lv_display_set_color_format(disp, LV_COLOR_FORMAT_RGB565);
    // An unsupported format is refused as well, and the earlier one stays in force.
    EXPECT_EQ(lv_display_get_color_format(disp), LV_COLOR_FORMAT_RGB888);
}

TEST_F(DisplayTest, DeletingADisplayDeletesItsObjects)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    // The object sits on the system layer and not on the screen, so the test shows that the layers
    // are emptied too.
    lv_obj_t* o = box(lv_layer_sys(), 0, 0, 2, 2, 0xFFFFFF);
    static bool deleted = false;
    deleted = false;
    lv_obj_add_event_cb(o, [](lv_event_t*) { deleted = true; }, LV_EVENT_DELETE, nullptr);
    lv_display_delete(d->disp);
    EXPECT_TRUE(deleted);
    // It was the only display, so no other can take over as the default.
    EXPECT_EQ(lv_display_get_default(), nullptr);
}
