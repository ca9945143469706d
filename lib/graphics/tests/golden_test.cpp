// Whole scenes compared with pictures in tests/golden/. GRAPHICS_GOLDEN_UPDATE=<scene> (or all)
// writes a scene's picture instead of comparing; look at it before checking it in.
#include "test_env.h"

#include <string>

// Draws small scenes on a test display and compares them with stored pictures. A test makes its
// display with front() or back(), builds widgets on it, calls refresh() to have them drawn and
// only then asks matches_golden(). Both displays start with a black screen and white text, and
// plain() and box() strip the theme's styles, so that these objects look only as the test sets
// them. The two fonts belong to the fixture and are loaded anew for each test.
class GoldenTest : public GfxTest {
protected:
    void SetUp() override
    {
        GfxTest::SetUp();
        sans12_ = lv_binfont_create(fixture_path("fonts/sans12_4bpp.font").c_str());
        mono10_ = lv_binfont_create(fixture_path("fonts/mono10_1bpp.font").c_str());
        // A font that fails to load stops here, and the test body is then not run.
        ASSERT_TRUE(sans12_ && mono10_);
    }
    void TearDown() override
    {
        // Styles hold plain pointers to the fonts, so the fonts are freed only after the base has
        // been taken down.
        GfxTest::TearDown();
        lv_binfont_destroy(sans12_);
        lv_binfont_destroy(mono10_);
    }
    // The tests add their widgets through lv_screen_active(), so the display made here has to be
    // the default one.
    TestDisplay* front()
    {
        TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
        black_screen(d);
        return d;
    }
    TestDisplay* back()
    {
        TestDisplay* d = make_display(160, 80, LV_COLOR_FORMAT_L8);
        black_screen(d);
        return d;
    }
    static void black_screen(TestDisplay* d)
    {
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        // Labels inherit this colour unless they set their own.
        lv_obj_set_style_text_color(scr, lv_color_white(), 0);
        // Keeps a scrollbar of the screen itself out of the pictures.
        lv_obj_remove_flag(scr, LV_OBJ_FLAG_SCROLLABLE);
    }
    static lv_obj_t* plain(lv_obj_t* parent)
    {
        lv_obj_t* o = lv_obj_create(parent);
        // Removes local styles as well, so a caller sets its own styles after this.
        lv_obj_remove_style_all(o);
        return o;
    }
    static lv_obj_t* box(lv_obj_t* parent, int32_t w, int32_t h, uint32_t color)
    {
        lv_obj_t* o = plain(parent);
        lv_obj_set_size(o, w, h);
        lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
        // Without any style the background is transparent, and the colour would not show.
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
        return o;
    }
    lv_font_t* sans12_ = nullptr;
    lv_font_t* mono10_ = nullptr;
};

TEST_F(GoldenTest, FrontLabels)
{
    TestDisplay* d = front();
    lv_obj_t* time = lv_label_create(lv_screen_active());
    lv_obj_set_style_text_font(time, sans12_, 0);
    lv_label_set_text(time, "12:34");
    lv_obj_align(time, LV_ALIGN_LEFT_MID, 1, 0);
    lv_obj_t* tag = lv_label_create(lv_screen_active());
    // Turns "#ff3040 WORK#" into a red WORK without the marks; "25m" keeps the label's grey.
    lv_label_set_recolor(tag, true);
    lv_obj_set_style_text_color(tag, lv_color_hex(0x666666), 0);
    lv_obj_set_style_text_align(tag, LV_TEXT_ALIGN_RIGHT, 0);
    lv_label_set_text(tag, "#ff3040 WORK#\n25m");
    lv_obj_align(tag, LV_ALIGN_RIGHT_MID, -1, 0);
    // The alignment is applied again at layout, so a height changed after lv_obj_align still comes
    // out centred. The negative space pulls the two lines together on a display of 16 rows.
    lv_obj_set_style_text_line_space(tag, -2, 0);
    refresh();
    EXPECT_TRUE(matches_golden(*d, "front_labels"));
}

TEST_F(GoldenTest, FrontFlexRowAndBar)
{
    TestDisplay* d = front();
    lv_obj_t* row = plain(lv_screen_active());
    lv_obj_set_size(row, LV_PCT(100), 9);
    lv_obj_set_style_pad_all(row, 1, 0);
    lv_obj_set_style_pad_column(row, 2, 0);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    box(row, 10, 7, 0xFF0000);
    lv_obj_t* grow = box(row, 4, 3, 0x00FF00);
    // The row's content is 70 px wide. The fixed boxes take 10 and 8 and the two gaps 4, so this
    // one grows to 48 and its width of 4 is not used.
    lv_obj_set_flex_grow(grow, 1);
    lv_obj_t* last = box(row, 8, 5, 0x4060FF);
    lv_obj_set_style_radius(last, 2, 0);

    lv_obj_t* bar = lv_bar_create(lv_screen_active());
    lv_obj_set_size(bar, 70, 5);
    // The bar covers rows 10 to 14, just clear of the flex row in rows 0 to 8.
    lv_obj_align(bar, LV_ALIGN_BOTTOM_MID, 0, -1);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x333333), 0);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
    lv_obj_set_style_radius(bar, 2, 0);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x104224), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(bar, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_radius(bar, 2, LV_PART_INDICATOR);
    // In the default range of 0 to 100 this fills 42 of the 70 px.
    lv_bar_set_value(bar, 60, LV_ANIM_OFF);
    refresh();
    EXPECT_TRUE(matches_golden(*d, "front_flex_bar"));
}

TEST_F(GoldenTest, FrontRoundedGradientBox)
{
    TestDisplay* d = front();
    // Static because the style keeps only a pointer to it, and the box still exists when the test
    // body has ended.
    static lv_grad_dsc_t grad;
    lv_color_t colors[3] = {lv_color_hex(0xFF0000), lv_color_hex(0xFFFF00), lv_color_hex(0x0000FF)};
    // Positions run from 0 to 255, so yellow lies at 96 / 255, about 38% of the width.
    uint8_t fracs[3] = {0, 96, 255};
    lv_grad_init_stops(&grad, colors, nullptr, fracs, 3);
    lv_grad_horizontal_init(&grad);
    lv_obj_t* b = box(lv_screen_active(), 44, 14, 0);
    lv_obj_align(b, LV_ALIGN_LEFT_MID, 1, 0);
    lv_obj_set_style_bg_grad(b, &grad, 0);
    lv_obj_set_style_radius(b, 5, 0);
    lv_obj_set_style_border_width(b, 1, 0);
    lv_obj_set_style_border_color(b, lv_color_white(), 0);

    lv_obj_t* clip = box(lv_screen_active(), 22, 14, 0x202020);
    lv_obj_align(clip, LV_ALIGN_RIGHT_MID, -2, 0);
    lv_obj_set_style_radius(clip, LV_RADIUS_CIRCLE, 0);
    // Cuts children to the round outline. The stripe is as wide as its parent, and its square
    // corners would otherwise stick out.
    lv_obj_set_style_clip_corner(clip, true, 0);
    lv_obj_t* stripe = box(clip, 22, 6, 0x00C0FF);
    lv_obj_align(stripe, LV_ALIGN_BOTTOM_MID, 0, 0);
    refresh();
    EXPECT_TRUE(matches_golden(*d, "front_gradient_box"));
}

TEST_F(GoldenTest, FrontOpacityLayersAndBlendModes)
{
    TestDisplay* d = front();
    lv_obj_t* bg = box(lv_screen_active(), 72, 16, 0x000000);
    lv_obj_set_style_bg_grad_color(bg, lv_color_white(), 0);
    lv_obj_set_style_bg_grad_dir(bg, LV_GRAD_DIR_HOR, 0);

    lv_obj_t* group = plain(lv_screen_active());
    lv_obj_set_size(group, 22, 14);
    lv_obj_set_pos(group, 1, 1);
    // The group is drawn as one picture and then blended at half strength. Where the boxes
    // overlap, 6 by 6 px, blue hides red before the blending; with half opacity on each box, red
    // would shine through.
    lv_obj_set_style_opa_layered(group, LV_OPA_50, 0);
    lv_obj_t* red = box(group, 14, 10, 0xFF0000);
    lv_obj_t* blue = box(group, 14, 10, 0x0000FF);
    lv_obj_set_pos(red, 0, 0);
    lv_obj_set_pos(blue, 8, 4);

    lv_obj_t* add = box(lv_screen_active(), 20, 14, 0x008000);
    lv_obj_set_pos(add, 26, 1);
    // Adds 128 to the green of the grey ramp and stops at 255: a grey of 200 becomes 200, 255,
    // 200.
    lv_obj_set_style_blend_mode(add, LV_BLEND_MODE_ADDITIVE, 0);
    lv_obj_set_style_radius(add, 3, 0);

    lv_obj_t* mul = box(lv_screen_active(), 20, 14, 0xFF8040);
    lv_obj_set_pos(mul, 50, 1);
    // Scales each channel of the backdrop: red stays, green is about halved, blue falls to about a
    // quarter.
    lv_obj_set_style_blend_mode(mul, LV_BLEND_MODE_MULTIPLY, 0);
    lv_obj_t* dot = box(mul, 6, 6, 0xFFFFFF);
    lv_obj_center(dot);
    refresh();
    EXPECT_TRUE(matches_golden(*d, "front_opacity_blend"));
}

TEST_F(GoldenTest, BackQrCodeAndText)
{
    TestDisplay* d = back();
    // The card takes its size from the content: 58 + 2 * 4 = 66 px, x 2 to 67. The text column
    // starts at 160 - 2 - 86 = 72.
    lv_obj_t* card = box(lv_screen_active(), LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0xFFFFFF);
    lv_obj_set_style_radius(card, 4, 0);
    lv_obj_set_style_pad_all(card, 4, 0);
    lv_obj_align(card, LV_ALIGN_LEFT_MID, 2, 0);
    lv_obj_t* qr = lv_qrcode_create(card);
    lv_qrcode_set_size(qr, 58);
    const char* url = "https://example.com/help";
    ASSERT_EQ(lv_qrcode_update(qr, url, (uint32_t)strlen(url)), LV_RESULT_OK);

    lv_obj_t* col = plain(lv_screen_active());
    lv_obj_set_size(col, 86, LV_SIZE_CONTENT);
    lv_obj_align(col, LV_ALIGN_RIGHT_MID, -2, 0);
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(col, 3, 0);
    lv_obj_t* title = lv_label_create(col);
    lv_obj_set_style_text_font(title, sans12_, 0);
    lv_label_set_text(title, "Help");
    lv_obj_t* body = lv_label_create(col);
    // The fixed width makes the text wrap. 86 px hold 14 letters of 6 px, which gives "Scan the
    // code", "to open the" and "help page".
    lv_obj_set_width(body, LV_PCT(100));
    lv_obj_set_style_text_font(body, mono10_, 0);
    lv_obj_set_style_text_color(body, lv_color_hex(0xAAAAAA), 0);
    lv_label_set_text(body, "Scan the code to open the help page");
    lv_obj_t* dots = lv_label_create(col);
    // With the height fixed the label cannot grow by a second line, so the long text has to end in
    // dots.
    lv_obj_set_size(dots, LV_PCT(100), 9);
    lv_label_set_long_mode(dots, LV_LABEL_LONG_DOT);
    lv_label_set_text(dots, "example.com/help/with/a/long/path");
    refresh();
    EXPECT_TRUE(matches_golden(*d, "back_qr_text"));
}

TEST_F(GoldenTest, BackListWithScrollbarBarAndImage)
{
    TestDisplay* d = back();
    lv_obj_t* list = plain(lv_screen_active());
    lv_obj_set_size(list, 100, 76);
    lv_obj_set_pos(list, 2, 2);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    // Leaves 6 px free for the 3 px scrollbar, so the rows are 94 px wide and stay clear of it.
    lv_obj_set_style_pad_right(list, 6, 0);
    lv_obj_set_style_pad_row(list, 2, 0);
    lv_obj_set_scrollbar_mode(list, LV_SCROLLBAR_MODE_AUTO);
    lv_obj_set_style_bg_color(list, lv_color_white(), LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
    const char* rows[] = {"Wi-Fi", "Sound #888888 on#", "Brightness", "Time", "About"};
    for(int i = 0; i < 5; i++) {
        lv_obj_t* item = plain(list);
        lv_obj_set_size(item, LV_PCT(100), LV_SIZE_CONTENT);
        lv_obj_set_style_pad_hor(item, 3, 0);
        lv_obj_set_style_pad_ver(item, 2, 0);
        lv_obj_set_style_radius(item, 4, 0);
        // One row is inverted, with black text on white, to show its round corners and a
        // recoloured word on a light ground.
        if(i == 1) {
            lv_obj_set_style_bg_color(item, lv_color_white(), 0);
            lv_obj_set_style_bg_opa(item, LV_OPA_COVER, 0);
        }
        lv_obj_t* l = lv_label_create(item);
        lv_obj_set_style_text_font(l, mono10_, 0);
        lv_obj_set_style_text_color(l, lv_color_hex(i == 1 ? 0x000000 : 0xAAAAAA), 0);
        lv_label_set_recolor(l, true);
        lv_label_set_text(l, rows[i]);
    }
    // Comes after the rows because the bounds depend on their total height. A negative value moves
    // the content up.
    lv_obj_scroll_by_bounded(list, 0, -6, LV_ANIM_OFF);

    lv_obj_t* battery = lv_bar_create(lv_screen_active());
    // Taller than wide, so the level rises from the bottom.
    lv_obj_set_size(battery, 8, 18);
    lv_obj_align(battery, LV_ALIGN_TOP_RIGHT, -4, 4);
    lv_obj_set_style_border_width(battery, 1, 0);
    lv_obj_set_style_border_color(battery, lv_color_white(), 0);
    lv_obj_set_style_pad_all(battery, 2, 0);
    lv_obj_set_style_bg_color(battery, lv_color_white(), LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(battery, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_bar_set_value(battery, 70, LV_ANIM_OFF);

    // The canvas works on this memory itself, so it has to outlive the test body. Rows are 12
    // bytes, without padding.
    static uint8_t pixels[4 * 4 * 3];
    lv_obj_t* canvas = lv_canvas_create(lv_screen_active());
    lv_canvas_set_buffer(canvas, pixels, 4, 4, LV_COLOR_FORMAT_RGB888);
    // Red grows with x and blue with y, from 60 to 60 + 3 * 65 = 255, the most a byte holds.
    for(int y = 0; y < 4; y++)
        for(int x = 0; x < 4; x++) lv_canvas_set_px(canvas, x, y, lv_color_make((uint8_t)(60 + x * 65), 0, (uint8_t)(60 + y * 65)), 255);
    lv_obj_set_size(canvas, 32, 32);
    // Enlarges each of the 4 by 4 pixels to 8 by 8.
    lv_image_set_inner_align(canvas, LV_IMAGE_ALIGN_STRETCH);
    lv_obj_align(canvas, LV_ALIGN_BOTTOM_RIGHT, -4, -4);
    refresh();
    EXPECT_TRUE(matches_golden(*d, "back_list_widgets"));
}
