// The effect widgets: the snapshot image's capture, blur and dim, and the overlap fader's
// placement and gradient.
#include "gui_test_support.h"

#include <overlap_fader.h>
#include <snap_image.h>

using namespace gui_test;

namespace {

/* A lit square of 1 x 1 at (10, 5) on the front display, the rest black. */
void light_one_pixel(Gui* gui) {
    // Widget calls are made under the lock, which is given back before settle(): the Gui thread
    // cannot draw while it is held, so waiting with the lock taken would never show the dot.
    gui_lock(gui);
    lv_obj_t* dot = lv_obj_create(&main_root(gui, GuiDisplayIdFront)->obj);
    lv_obj_set_size(dot, 1, 1);
    lv_obj_set_pos(dot, 10, 5);
    lv_obj_set_style_bg_opa(dot, LV_OPA_COVER, 0);
    // The three channels differ, so a check on one cannot pass with another's value. Blue is 9 so
    // that a ninth of it is still 1, not 0.
    lv_obj_set_style_bg_color(dot, lv_color_make(0xFF, 0x90, 0x09), 0);
    gui_unlock(gui);
    settle();
}

// Reads the snapshot's canvas, which has to be the first child of its base widget. Canvas
// coordinates equal display coordinates here, so the dot at (10, 5) is read at (10, 5).
lv_color32_t pixel(SnapImage* snap, int32_t x, int32_t y) {
    return lv_canvas_get_px(lv_obj_get_child(&snap_image_get_base(snap)->obj, 0), x, y);
}

} // namespace

TEST(EffectWidgets, SnapshotBlurPassesAndDim) {
    TizoTestResult r = run_gui([](Gui* gui) {
        // Comes before the lock below, since it takes the lock itself and then waits for the dot
        // to be drawn.
        light_one_pixel(gui);
        gui_lock(gui);
        SnapImage* snap = snap_image_alloc(main_root(gui, GuiDisplayIdFront));
        /* Hidden, so the display keeps showing what is captured. */
        widget_set_visible(snap_image_get_base(snap), false);
        // LVGL works out sizes lazily. Without this the two getters would read the size from
        // before the layout ran.
        lv_obj_update_layout(&snap_image_get_base(snap)->obj);
        EXPECT_EQ(widget_get_width(snap_image_get_base(snap)), 72);
        EXPECT_EQ(widget_get_height(snap_image_get_base(snap)), 16);

        snap_image_capture_display(snap);
        EXPECT_EQ(pixel(snap, 10, 5).red, 0xFF);
        EXPECT_EQ(pixel(snap, 10, 5).green, 0x90);
        // The three blur amounts fit amount / 127 in whole numbers: 126 gives 0 passes, 127 gives
        // 1 and 254 gives 2. With no pass the neighbour at (11, 5) stays black.
        snap_image_set_effect(snap, SnapImageEffectBlur, 126); /* below one pass */
        snap_image_capture_display(snap);
        EXPECT_EQ(pixel(snap, 10, 5).red, 0xFF);
        EXPECT_EQ(pixel(snap, 11, 5).red, 0);
        snap_image_set_effect(snap, SnapImageEffectBlur, 127); /* one pass: a ninth all round */
        snap_image_capture_display(snap);
        // One pass spreads the dot over the 3 x 3 square around it. Each of the nine pixels has
        // the dot once in its own window, so each gets 255 / 9 = 28.
        for(int32_t dy = -1; dy <= 1; dy++)
            for(int32_t dx = -1; dx <= 1; dx++) EXPECT_EQ(pixel(snap, 10 + dx, 5 + dy).red, 0xFF / 9);
        EXPECT_EQ(pixel(snap, 12, 5).red, 0);
        EXPECT_EQ(pixel(snap, 10, 5).blue, 0x09 / 9);
        snap_image_set_effect(snap, SnapImageEffectBlur, 254); /* two passes reach two pixels out */
        snap_image_capture_display(snap);
        // The second pass works on the rounded result of the first. The window around (12, 5)
        // covers x 11 to 13 and holds three pixels of 28, so 84 / 9 = 9. The centre averages nine
        // of 28 and stays 28, and the window around (13, 5) starts at x 12, still black after one
        // pass.
        EXPECT_EQ(pixel(snap, 12, 5).red, 3 * (0xFF / 9) / 9);
        EXPECT_EQ(pixel(snap, 10, 5).red, 9 * (0xFF / 9) / 9);
        EXPECT_EQ(pixel(snap, 13, 5).red, 0);

        // Blur goes back to 0 so that the dim checks start from the captured colour and not from a
        // spread-out one.
        snap_image_set_effect(snap, SnapImageEffectBlur, 0);
        snap_image_set_effect(snap, SnapImageEffectDim, 255);
        snap_image_capture_display(snap);
        EXPECT_EQ(pixel(snap, 10, 5).red, 0);
        snap_image_set_effect(snap, SnapImageEffectDim, 128);
        snap_image_capture_display(snap);
        // Darkening by 128 keeps 127 / 255 of a channel, so red falls from 255 to 127.
        lv_color_t expected = lv_color_darken(lv_color_make(0xFF, 0x90, 0x09), 128);
        EXPECT_EQ(pixel(snap, 10, 5).red, expected.red);
        EXPECT_EQ(pixel(snap, 10, 5).green, expected.green);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(EffectWidgets, SnapshotEffectsNeedRgb) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        /* The back display is grey: a plain capture is fine there. */
        SnapImage* snap = snap_image_alloc(main_root(gui, GuiDisplayIdBack));
        snap_image_capture_display(snap);
        lv_obj_update_layout(&snap_image_get_base(snap)->obj);
        // The full display width, although the back main root it was allocated on is only 148
        // wide.
        EXPECT_EQ(widget_get_width(snap_image_get_base(snap)), 160);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) {
        gui_lock(gui);
        SnapImage* snap = snap_image_alloc(main_root(gui, GuiDisplayIdBack));
        snap_image_set_effect(snap, SnapImageEffectDim, 10);
        snap_image_capture_display(snap);
    }),
        "tizo_check failed");
    EXPECT_LVGL_CRASH(run_gui([](Gui* gui) {
        gui_lock(gui);
        // The front display is RGB, so the colour format is no reason to refuse here: the effect
        // value 2 itself has to trip the check.
        snap_image_set_effect(snap_image_alloc(main_root(gui, GuiDisplayIdFront)), (SnapImageEffect)2, 1);
    }),
        "tizo_check failed");
}

TEST(EffectWidgets, OverlapFaderSides) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Widget* root = main_root(gui, GuiDisplayIdBack);
        Widget* target = widget_alloc(root);
        widget_set_width(target, 40);
        widget_set_height(target, 20);
        widget_set_pos(target, 50, 30);
        struct Case {
            OverlapFaderSide side;
            int32_t x, y; /* top-left of a 10 x 10 fader */
            lv_grad_dir_t dir;
            lv_opa_t start, end;
        };
        // The target covers x 50 to 89 and y 30 to 49. Left gives x = 50 - 10 = 40 and y = 30 +
        // (20 - 10) / 2 = 35, Right starts at 50 + 40 = 90, Top at y = 30 - 10 = 20 and Bottom at
        // 30 + 20 = 50. In each row the stop of opacity 255 lies on the edge that touches the
        // target.
        const Case cases[] = {
            {OverlapFaderSideLeft, 40, 35, LV_GRAD_DIR_HOR, 0, 255},
            {OverlapFaderSideRight, 90, 35, LV_GRAD_DIR_HOR, 255, 0},
            {OverlapFaderSideTop, 65, 20, LV_GRAD_DIR_VER, 0, 255},
            {OverlapFaderSideBottom, 65, 50, LV_GRAD_DIR_VER, 255, 0},
        };
        for(const Case& c : cases) {
            OverlapFader* fader = overlap_fader_alloc(root);
            Widget* base = overlap_fader_get_base(fader);
            // With this flag a flex or grid parent leaves the fader out of its layout, so it
            // cannot move it away from the target.
            EXPECT_TRUE(lv_obj_has_flag(&base->obj, LV_OBJ_FLAG_IGNORE_LAYOUT));
            widget_set_width(base, 10);
            widget_set_height(base, 10);
            overlap_fader_align_to(fader, target, c.side);
            lv_obj_update_layout(&base->obj);
            EXPECT_EQ(lv_obj_get_x(&base->obj), c.x) << c.side;
            EXPECT_EQ(lv_obj_get_y(&base->obj), c.y) << c.side;
            const lv_grad_dsc_t* grad = lv_obj_get_style_bg_grad(&base->obj, LV_PART_MAIN);
            ASSERT_NE(grad, nullptr);
            EXPECT_EQ(grad->dir, c.dir);
            EXPECT_EQ(grad->stops_count, 2);
            EXPECT_EQ(grad->stops[0].opa, c.start);
            EXPECT_EQ(grad->stops[1].opa, c.end);
            // lv_color_to_u32() fills the top byte with 0xFF, so the mask is needed to compare the
            // colour alone with black.
            EXPECT_EQ(lv_color_to_u32(grad->stops[0].color) & 0xFFFFFF, 0u);
            // The background is fully opaque as a whole, which leaves the fade to the opacities of
            // the two stops.
            EXPECT_EQ(lv_obj_get_style_bg_opa(&base->obj, LV_PART_MAIN), LV_OPA_COVER);
        }
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
