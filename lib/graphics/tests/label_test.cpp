// Labels: long modes, recolouring and alignment.
#include "test_env.h"

#include <string>

namespace {

// Gives the tests the label's own fields, text_shown and offset, which no getter used here
// returns. The cast is unchecked, so pass only objects made by lv_label_create.
lv_label_t* L(lv_obj_t* o)
{
    return reinterpret_cast<lv_label_t*>(o);
}

// With a null callback lv_anim_get matches on the variable alone, so this finds an animation of
// the label whatever it drives. A nullptr result means that the label is not scrolling.
lv_anim_t* scroll_anim(lv_obj_t* label)
{
    return lv_anim_get(label, nullptr);
}

} // namespace

// Each test creates labels on a small black screen, forces a layout or a redraw, and then reads
// sizes, label fields or single pixels. Text that must be found by pixel is made white. Tests that
// need a style in place before the first layout build the label themselves instead of calling
// label().
class LabelTest : public GfxTest {
protected:
    void SetUp() override
    {
        GfxTest::SetUp();
        disp_ = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_set_style_bg_color(lv_screen_active(), lv_color_black(), 0);
        lv_obj_set_style_bg_opa(lv_screen_active(), LV_OPA_COVER, 0);
    }
    /* A label in the built-in font: letters advance 4, a space 3, a line is 9 high. */
    lv_obj_t* label(const char* text, lv_label_long_mode_t mode, int32_t w, int32_t h)
    {
        lv_obj_t* l = lv_label_create(lv_screen_active());
        lv_label_set_long_mode(l, mode);
        lv_label_set_text(l, text);
        lv_obj_set_size(l, w, h);
        // Setting the text and size only marks the layout as dirty. Doing the layout here lets
        // callers check height, shortened text and animation straight away.
        lv_obj_update_layout(l);
        return l;
    }
    TestDisplay* disp_ = nullptr;
};

TEST_F(LabelTest, WrapGrowsAContentHeight)
{
    // "AA BB" takes 4 * 4 + 3 = 19 of the 20 pixels and " CC" would need 11 more, so there are two
    // lines of 9.
    lv_obj_t* l = label("AA BB CC", LV_LABEL_LONG_WRAP, 20, LV_SIZE_CONTENT);
    EXPECT_EQ(lv_obj_get_height(l), 18);
    EXPECT_EQ(scroll_anim(l), nullptr);
}

TEST_F(LabelTest, DotShortensWhatDoesNotFit)
{
    struct Case {
        const char* text;
        int32_t w;
        int32_t h;
        const char* shown; /* nullptr: the text as it is */
    };
    // At 20 wide a line holds "AA BB" or "CC DD" (19 each), so 18 high is enough for four pairs
    // and nothing is shortened. The fifth pair needs a third line and brings the dots.
    const Case cases[] = {
        {"AA BB CC", 20, 9, "AA ..."},
        {"ABCDEFGH", 20, 9, "ABC..."},
        {"AA BB CC", 20, 18, nullptr},
        {"AA BB CC DD", 20, 18, nullptr},
        {"AA BB CC DD EE", 20, 18, "AA BB CC ..."},
        {"AB", 20, 9, nullptr},
    };
    for(const Case& c : cases) {
        lv_obj_t* l = label(c.text, LV_LABEL_LONG_DOT, c.w, c.h);
        const char* shown = L(l)->text_shown;
        if(c.shown == nullptr) {
            EXPECT_EQ(shown, nullptr) << c.text;
        } else {
            // ASSERT rather than EXPECT, because the string comparison and the measuring below
            // would read through a null pointer.
            ASSERT_NE(shown, nullptr) << c.text;
            EXPECT_STREQ(shown, c.shown) << c.text;
            lv_point_t size;
            // Measures the shortened text again at the label's width, so a result that has the
            // right letters but wraps onto an extra line would still fail.
            lv_text_get_size(&size, shown, &lv_font_mivo_regular_5, 0, 0, c.w, LV_TEXT_FLAG_NONE);
            EXPECT_LE(size.y, c.h) << c.text;
        }
        EXPECT_STREQ(lv_label_get_text(l), c.text) << "the text itself is kept";
        lv_obj_delete(l);
    }
}

TEST_F(LabelTest, ScrollRunsBackAndForthOnlyWhenTooLong)
{
    lv_obj_t* fits = label("AB", LV_LABEL_LONG_SCROLL, 20, 9);
    EXPECT_EQ(scroll_anim(fits), nullptr);

    lv_obj_t* l = lv_label_create(lv_screen_active());
    // The duration is set before the layout that sets up the animation, which is why this label is
    // not built with label().
    lv_obj_set_style_anim_duration(l, 1000, 0);
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL);
    lv_label_set_text(l, "ABCDEFGH");
    lv_obj_set_size(l, 20, 9);
    lv_obj_update_layout(l);
    lv_anim_t* a = scroll_anim(l);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->start_value, 0);
    // Eight letters are 32 wide in a 20-pixel label, so the text has to move 12 pixels left to
    // show its end.
    EXPECT_EQ(a->end_value, 20 - 32);
    EXPECT_EQ(a->duration, 1000);
    EXPECT_EQ(a->playback_duration, 1000u);
    EXPECT_EQ(a->repeat_cnt, LV_ANIM_REPEAT_INFINITE);
    // Half of the 1000 ms leg moves the text half of the 12 pixels. One pixel of tolerance covers
    // the step size and rounding.
    run_for(500, 4);
    EXPECT_NEAR(L(l)->offset.x, -6, 1);
    /* Setting the same text again does not restart the scrolling. */
    lv_label_set_text(l, "ABCDEFGH");
    lv_obj_update_layout(l);
    EXPECT_NEAR(L(l)->offset.x, -6, 1);
    // This completes the first leg at exactly -12. Had setting the same text restarted the
    // animation, the offset would only be about -6 here.
    run_for(500, 4);
    EXPECT_EQ(L(l)->offset.x, -12);
    /* A shorter text stops it. */
    lv_label_set_text(l, "AB");
    lv_obj_update_layout(l);
    EXPECT_EQ(scroll_anim(l), nullptr);
    // The offset must go back to 0 as well, or the short text would stay shifted to the left.
    EXPECT_EQ(L(l)->offset.x, 0);
}

TEST_F(LabelTest, CircularScrollGoesRoundWithAGapOfThreeSpaces)
{
    lv_obj_t* l = lv_label_create(lv_screen_active());
    lv_obj_set_style_anim_duration(l, 820, 0);
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_label_set_text(l, "ABCDEFGH");
    lv_obj_set_size(l, 20, 9);
    lv_obj_update_layout(l);
    lv_anim_t* a = scroll_anim(l);
    ASSERT_NE(a, nullptr);
    // One round is the 32-pixel text plus three spaces of 3, which makes 41 pixels. At 820 ms a
    // round, each pixel takes 20 ms, so 400 ms gives -20.
    EXPECT_EQ(a->end_value, -(32 + 3 * 3));
    EXPECT_EQ(a->duration, 820);
    EXPECT_EQ(a->playback_duration, 0u);
    run_for(400, 4);
    EXPECT_NEAR(L(l)->offset.x, -20, 1);
    // 860 ms in total is 40 ms into the second round, or about -2. An animation that stopped after
    // one round would still stand at -41.
    run_for(460, 4);
    EXPECT_LE(L(l)->offset.x, 0);
    EXPECT_GT(L(l)->offset.x, -5) << "after one round it starts again";
}

TEST_F(LabelTest, ScrollWithoutDurationUsesTheDefaultSpeed)
{
    lv_obj_t* l = label("ABCDEFGH", LV_LABEL_LONG_SCROLL_CIRCULAR, 20, 9);
    lv_anim_t* a = scroll_anim(l);
    ASSERT_NE(a, nullptr);
    // The speed is in pixels per second, so the 41 pixels of a round times 1000 and divided by it
    // give milliseconds.
    EXPECT_EQ(a->duration, 41 * 1000 / LV_LABEL_DEF_SCROLL_SPEED);
}

TEST_F(LabelTest, ClipNeitherScrollsNorShortens)
{
    lv_obj_t* l = label("ABCDEFGH", LV_LABEL_LONG_CLIP, 20, 9);
    EXPECT_EQ(scroll_anim(l), nullptr);
    EXPECT_EQ(L(l)->text_shown, nullptr);
    EXPECT_EQ(lv_obj_get_height(l), 9);
}

TEST_F(LabelTest, DeletingAScrollingLabelStopsItsAnimation)
{
    lv_obj_t* l = label("ABCDEFGH", LV_LABEL_LONG_SCROLL, 20, 9);
    ASSERT_EQ(lv_anim_count_running(), 1);
    lv_obj_delete(l);
    EXPECT_EQ(lv_anim_count_running(), 0);
    // Time goes on after the delete, so an animation still holding the label would write to freed
    // memory here.
    run_for(100);
}

TEST_F(LabelTest, FormattedAndStaticText)
{
    lv_obj_t* l = lv_label_create(lv_screen_active());
    EXPECT_STREQ(lv_label_get_text(l), "Text");
    lv_label_set_text_fmt(l, "%02d:%02d", 5, 7);
    EXPECT_STREQ(lv_label_get_text(l), "05:07");
    // The label keeps this pointer instead of a copy, so the array must outlive the label, which
    // is still there when the test body ends.
    static const char fixed[] = "ABC";
    lv_label_set_text_static(l, fixed);
    // Compares addresses, not characters, to show that no copy was made.
    EXPECT_EQ(lv_label_get_text(l), fixed);
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_width(l), 12);
}

TEST_F(LabelTest, RecolourCommandsColourTheirText)
{
    lv_obj_t* l = lv_label_create(lv_screen_active());
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    lv_label_set_recolor(l, true);
    // The command, from '#' to the space, is not drawn. The first 'I' therefore starts at column 0
    // in red, and the second '#' ends the colour before the 'I' at column 4.
    lv_label_set_text(l, "#ff0000 I#I");
    refresh();
    /* 'I' is a 3-pixel bar on its top row (line row 2): red first, then white. */
    EXPECT_EQ(disp_->rgb(0, 2), 0xFF0000u);
    EXPECT_EQ(disp_->rgb(4, 2), 0xFFFFFFu);
    lv_label_set_recolor(l, false);
    refresh();
    /* Without recolouring '#' is a character: its top row is ".#.#.". */
    EXPECT_EQ(disp_->rgb(0, 2), 0x000000u);
    EXPECT_EQ(disp_->rgb(1, 2), 0xFFFFFFu);
}

TEST_F(LabelTest, TextAlignment)
{
    struct Case {
        lv_text_align_t align;
        int32_t first_col;
    };
    /* "II" is 8 wide in a 30-pixel label. */
    const Case cases[] = {{LV_TEXT_ALIGN_LEFT, 0}, {LV_TEXT_ALIGN_AUTO, 0}, {LV_TEXT_ALIGN_CENTER, 11},
                          {LV_TEXT_ALIGN_RIGHT, 22}};
    for(const Case& c : cases) {
        lv_obj_t* l = lv_label_create(lv_screen_active());
        lv_obj_set_style_text_color(l, lv_color_white(), 0);
        lv_obj_set_style_text_align(l, c.align, 0);
        lv_label_set_text(l, "II");
        lv_obj_set_width(l, 30);
        refresh();
        // Stays -1 when no white pixel is found, which matches none of the expected columns.
        int32_t first = -1;
        for(int32_t x = 0; x < 30 && first < 0; x++)
            if(disp_->rgb(x, 2) == 0xFFFFFF) first = x;
        EXPECT_EQ(first, c.first_col) << "align " << c.align;
        // The labels all lie at the same place, so a left-aligned one that stayed would put white
        // at column 0 in the later cases.
        lv_obj_delete(l);
    }
}
