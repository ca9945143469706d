// Sizes, alignment and the flex layout.
#include "test_env.h"

#include <vector>

namespace {

struct Item {
    int32_t w;
    int32_t h;
    // Weight for sharing out the free space along the row; 0 keeps the item's own width.
    uint8_t grow;
    // Margins add to the gap on their side and may be negative, which pulls the neighbour closer.
    int32_t margin_left;
    int32_t margin_right;
};

// One row of the flex table: a container, its children and where they must end up. Sizes are those
// of the content area; the test adds the padding on top.
struct FlexCase {
    const char* name;
    int32_t cont_w;
    int32_t cont_h;
    lv_flex_flow_t flow;
    lv_flex_align_t main;
    lv_flex_align_t cross;
    lv_flex_align_t track;
    // Gap between items along the main direction. The gap between tracks is not part of the case:
    // the test sets it to 2 for rows and 1 for columns.
    int32_t gap;
    std::vector<Item> items;
    /* Expected x, y (from the content area), w, h of each item. */
    std::vector<std::vector<int32_t>> want;
};

const lv_flex_align_t S = LV_FLEX_ALIGN_START;
const lv_flex_align_t E = LV_FLEX_ALIGN_END;
const lv_flex_align_t C = LV_FLEX_ALIGN_CENTER;

// The widths add up to 30 and the heights to 12; the tallest is 6 and the widest 12. In a 60-wide
// row with gaps of 2 that leaves 26 pixels free, and in a 60-high column with gaps of 3 it leaves
// 42.
const std::vector<Item> three = {{10, 4, 0, 0, 0}, {8, 6, 0, 0, 0}, {12, 2, 0, 0, 0}};

// With 26 free, "row end" starts at 26 and "row center" at 13. Space evenly makes four parts of
// 6.5, so the exact starts 6.5, 25 and 41.5 appear as 6, 25 and 41: fractions are carried along,
// not dropped at each gap. With grow, 60 - 10 - 2 * 2 = 46 is split 1 to 2 into 15 and 31, and the
// items' own width of 5 is ignored. A track is 6 high, so centring it in 16 adds 5 to each item's
// offset inside it. Reversed flows still pack against the start edge, with the last item first.
const FlexCase flex_cases[] = {
    {"row start", 60, 16, LV_FLEX_FLOW_ROW, S, S, S, 2, three, {{0, 0, 10, 4}, {12, 0, 8, 6}, {22, 0, 12, 2}}},
    {"row end", 60, 16, LV_FLEX_FLOW_ROW, E, S, S, 2, three, {{26, 0, 10, 4}, {38, 0, 8, 6}, {48, 0, 12, 2}}},
    {"row center", 60, 16, LV_FLEX_FLOW_ROW, C, S, S, 2, three, {{13, 0, 10, 4}, {25, 0, 8, 6}, {35, 0, 12, 2}}},
    {"row space between", 60, 16, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_BETWEEN, S, S, 2, three,
     {{0, 0, 10, 4}, {25, 0, 8, 6}, {48, 0, 12, 2}}},
    {"row space evenly", 60, 16, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_EVENLY, S, S, 2, three,
     {{6, 0, 10, 4}, {25, 0, 8, 6}, {41, 0, 12, 2}}},
    {"row space around", 60, 16, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_AROUND, S, S, 2, three,
     {{4, 0, 10, 4}, {25, 0, 8, 6}, {43, 0, 12, 2}}},
    {"cross centre inside the track only", 60, 16, LV_FLEX_FLOW_ROW, S, C, S, 2, three,
     {{0, 1, 10, 4}, {12, 0, 8, 6}, {22, 2, 12, 2}}},
    {"cross and track centre", 60, 16, LV_FLEX_FLOW_ROW, S, C, C, 2, three,
     {{0, 6, 10, 4}, {12, 5, 8, 6}, {22, 7, 12, 2}}},
    {"cross end, track end", 60, 16, LV_FLEX_FLOW_ROW, S, E, E, 2, three,
     {{0, 12, 10, 4}, {12, 10, 8, 6}, {22, 14, 12, 2}}},
    {"column with gap", 20, 60, LV_FLEX_FLOW_COLUMN, S, S, S, 3, three, {{0, 0, 10, 4}, {0, 7, 8, 6}, {0, 16, 12, 2}}},
    {"column cross centre", 20, 60, LV_FLEX_FLOW_COLUMN, S, C, S, 3, three,
     {{1, 0, 10, 4}, {2, 7, 8, 6}, {0, 16, 12, 2}}},
    {"column main end", 20, 60, LV_FLEX_FLOW_COLUMN, E, S, S, 3, three,
     {{0, 42, 10, 4}, {0, 49, 8, 6}, {0, 58, 12, 2}}},
    {"grow shares the free space", 60, 16, LV_FLEX_FLOW_ROW, S, S, S, 2,
     {{10, 4, 0, 0, 0}, {5, 4, 1, 0, 0}, {5, 4, 2, 0, 0}}, {{0, 0, 10, 4}, {12, 0, 15, 4}, {29, 0, 31, 4}}},
    {"margins keep space", 60, 16, LV_FLEX_FLOW_ROW, S, S, S, 1,
     {{10, 4, 0, 0, 0}, {10, 4, 0, 2, 3}, {10, 4, 0, 0, 0}}, {{0, 0, 10, 4}, {13, 0, 10, 4}, {27, 0, 10, 4}}},
    {"negative margin pulls in", 60, 16, LV_FLEX_FLOW_ROW, S, S, S, 2,
     {{10, 4, 0, 0, -3}, {10, 4, 0, 0, 0}}, {{0, 0, 10, 4}, {9, 0, 10, 4}}},
    {"row wrap", 30, 16, LV_FLEX_FLOW_ROW_WRAP, S, S, S, 2,
     {{12, 4, 0, 0, 0}, {12, 3, 0, 0, 0}, {12, 4, 0, 0, 0}}, {{0, 0, 12, 4}, {14, 0, 12, 3}, {0, 6, 12, 4}}},
    {"row reverse", 60, 16, LV_FLEX_FLOW_ROW_REVERSE, S, S, S, 2, three, {{24, 0, 10, 4}, {14, 0, 8, 6}, {0, 0, 12, 2}}},
    {"column reverse", 20, 60, LV_FLEX_FLOW_COLUMN_REVERSE, S, S, S, 1, three,
     {{0, 10, 10, 4}, {0, 3, 8, 6}, {0, 0, 12, 2}}},
};

} // namespace

// The tests here draw nothing: they build objects on the screen, force the layout and read back
// the coordinates. lv_obj_get_x and lv_obj_get_y count from the parent's content area, while
// coords is absolute, and some tests use the difference on purpose.
class LayoutTest : public GfxTest {
protected:
    void SetUp() override
    {
        GfxTest::SetUp();
        make_display(72, 80, LV_COLOR_FORMAT_RGB888);
        scr_ = lv_screen_active();
    }
    // Removes the theme's styles, so padding, borders and gaps are zero unless a test sets them
    // and the expected numbers hold. The parent owns the result, so deleting the parent frees it
    // too.
    lv_obj_t* plain(lv_obj_t* parent)
    {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_remove_style_all(o);
        return o;
    }
    lv_obj_t* scr_ = nullptr;
};

TEST_F(LayoutTest, FlexPlacement)
{
    for(const FlexCase& c : flex_cases) {
        lv_obj_t* cont = plain(scr_);
        lv_obj_set_size(cont, c.cont_w, c.cont_h);
        // A position and a padding that differ from zero and from each other keep relative and
        // absolute coordinates apart in the checks below.
        lv_obj_set_pos(cont, 3, 5);
        lv_obj_set_style_pad_left(cont, 2, 0);
        lv_obj_set_style_pad_top(cont, 1, 0);
        // Padding is taken out of the outer size, so it is added here to leave a content area of
        // exactly cont_w by cont_h.
        lv_obj_set_size(cont, c.cont_w + 2, c.cont_h + 1);
        lv_obj_set_flex_flow(cont, c.flow);
        lv_obj_set_flex_align(cont, c.main, c.cross, c.track);
        // The column gap separates items in a row but tracks in a column flow, so the case's gap
        // moves to the other property with the direction. The flag test also holds for the
        // reversed column flow.
        lv_obj_set_style_pad_column(cont, (c.flow & LV_FLEX_COLUMN) ? 1 : c.gap, 0);
        lv_obj_set_style_pad_row(cont, (c.flow & LV_FLEX_COLUMN) ? c.gap : 2, 0);
        std::vector<lv_obj_t*> kids;
        for(const Item& it : c.items) {
            lv_obj_t* k = plain(cont);
            lv_obj_set_size(k, it.w, it.h);
            lv_obj_set_flex_grow(k, it.grow);
            lv_obj_set_style_margin_left(k, it.margin_left, 0);
            lv_obj_set_style_margin_right(k, it.margin_right, 0);
            kids.push_back(k);
        }
        lv_obj_update_layout(cont);
        for(size_t i = 0; i < kids.size(); i++) {
            std::vector<int32_t> got = {lv_obj_get_x(kids[i]), lv_obj_get_y(kids[i]), lv_obj_get_width(kids[i]),
                                        lv_obj_get_height(kids[i])};
            EXPECT_EQ(got, c.want[i]) << c.name << ", item " << i;
            // The container's position 3 plus its left padding 2 leads from the content area to
            // the screen.
            EXPECT_EQ(kids[i]->coords.x1, 3 + 2 + c.want[i][0]) << c.name << ": absolute x of item " << i;
        }
        lv_obj_delete(cont);
    }
}

// A container sized by its content takes the sum of its items and gaps along the flow and the
// largest item across it, plus padding: 22x8 as a row and 12x14 as a column.
TEST_F(LayoutTest, ContentSizedFlexContainers)
{
    struct Case {
        lv_flex_flow_t flow;
        int32_t want_w;
        int32_t want_h;
    };
    /* Items 10x4 and 8x6, gap 2, padding 1 all round. */
    const Case cases[] = {{LV_FLEX_FLOW_ROW, 1 + 10 + 2 + 8 + 1, 1 + 6 + 1}, {LV_FLEX_FLOW_COLUMN, 1 + 10 + 1, 1 + 4 + 2 + 6 + 1}};
    for(const Case& c : cases) {
        lv_obj_t* cont = plain(scr_);
        lv_obj_set_size(cont, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        lv_obj_set_style_pad_all(cont, 1, 0);
        lv_obj_set_style_pad_gap(cont, 2, 0);
        lv_obj_set_flex_flow(cont, c.flow);
        lv_obj_set_size(plain(cont), 10, 4);
        lv_obj_set_size(plain(cont), 8, 6);
        // Larger than both visible items, so counting it in either direction would change the
        // expected size.
        lv_obj_t* hidden = plain(cont);
        lv_obj_set_size(hidden, 30, 30);
        lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
        lv_obj_update_layout(cont);
        EXPECT_EQ(lv_obj_get_width(cont), c.want_w) << "flow " << c.flow;
        EXPECT_EQ(lv_obj_get_height(cont), c.want_h) << "flow " << c.flow;
        lv_obj_delete(cont);
    }
}

TEST_F(LayoutTest, IgnoredAndHiddenItemsLeaveTheFlow)
{
    lv_obj_t* cont = plain(scr_);
    lv_obj_set_size(cont, 60, 16);
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
    lv_obj_t* a = plain(cont);
    lv_obj_t* ignored = plain(cont);
    lv_obj_t* hidden = plain(cont);
    // Created last, so its x shows how much room the flow gave to the children before it.
    lv_obj_t* b = plain(cont);
    for(lv_obj_t* o : {a, ignored, hidden, b}) lv_obj_set_size(o, 10, 4);
    lv_obj_add_flag(ignored, LV_OBJ_FLAG_IGNORE_LAYOUT);
    // An ignored child is placed by its own alignment: 60 - 10 = 50 across and 16 - 4 = 12 down.
    lv_obj_align(ignored, LV_ALIGN_BOTTOM_RIGHT, 0, 0);
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(cont);
    // Only the first child comes before it in the flow and no gap is set, so it starts at 10.
    EXPECT_EQ(lv_obj_get_x(b), 10);
    EXPECT_EQ(lv_obj_get_x(ignored), 50);
    EXPECT_EQ(lv_obj_get_y(ignored), 12);
    // The shown child goes back to its place in creation order, before the last one, and pushes
    // that from 10 to 20. The ignored child still takes no room.
    lv_obj_remove_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_x(b), 20);
}

TEST_F(LayoutTest, AlignmentInTheParentsContentArea)
{
    struct Case {
        lv_align_t align;
        int32_t want_x;
        int32_t want_y;
    };
    /* A 10x4 child offset by (1, 2) in a 60x16 content area. */
    const Case cases[] = {
        {LV_ALIGN_DEFAULT, 1, 2},   {LV_ALIGN_TOP_LEFT, 1, 2},     {LV_ALIGN_TOP_MID, 26, 2},
        {LV_ALIGN_TOP_RIGHT, 51, 2}, {LV_ALIGN_BOTTOM_LEFT, 1, 14}, {LV_ALIGN_BOTTOM_MID, 26, 14},
        {LV_ALIGN_BOTTOM_RIGHT, 51, 14}, {LV_ALIGN_LEFT_MID, 1, 8}, {LV_ALIGN_RIGHT_MID, 51, 8},
        {LV_ALIGN_CENTER, 26, 8},
    };
    lv_obj_t* p = plain(scr_);
    lv_obj_set_size(p, 64, 20);
    // 64x20 less 2 on each side is the 60x16 content area. The padding does not show up in the
    // expected values, as they count from inside it.
    lv_obj_set_style_pad_all(p, 2, 0);
    for(const Case& c : cases) {
        lv_obj_t* k = plain(p);
        lv_obj_set_size(k, 10, 4);
        lv_obj_align(k, c.align, 1, 2);
        lv_obj_update_layout(k);
        EXPECT_EQ(lv_obj_get_x(k), c.want_x) << "align " << c.align;
        EXPECT_EQ(lv_obj_get_y(k), c.want_y) << "align " << c.align;
        lv_obj_delete(k);
    }
}

TEST_F(LayoutTest, TranslationMovesAfterPlacement)
{
    lv_obj_t* p = plain(scr_);
    lv_obj_set_size(p, 60, 16);
    lv_obj_t* k = plain(p);
    lv_obj_set_size(k, 10, 4);
    lv_obj_align(k, LV_ALIGN_RIGHT_MID, 0, 0);
    lv_obj_set_style_translate_x(k, -1, 0);
    // A percentage here is of the object's own size: half of 4 moves it 2 down, from the aligned 6
    // to 8. Across, 50 - 1 gives 49.
    lv_obj_set_style_translate_y(k, LV_PCT(50), 0);
    lv_obj_update_layout(k);
    EXPECT_EQ(lv_obj_get_x(k), 49);
    EXPECT_EQ(lv_obj_get_y(k), 8);
}

TEST_F(LayoutTest, PercentSizesAndLimits)
{
    lv_obj_t* p = plain(scr_);
    lv_obj_set_size(p, 52, 22);
    lv_obj_set_style_pad_all(p, 1, 0);
    lv_obj_set_style_border_width(p, 1, 0);
    lv_obj_t* k = plain(p);
    lv_obj_set_size(k, LV_PCT(100), LV_PCT(50));
    lv_obj_update_layout(k);
    /* Percentages are of the content area: 52 - 2 * (1 + 1) = 48 wide, 18 high. */
    EXPECT_EQ(lv_obj_get_width(k), 48);
    EXPECT_EQ(lv_obj_get_height(k), 9);
    // The limits override the requested size and are percentages of the same content area: 60% of
    // 48 is 28.8, cut to 28. The minimum height of 12 wins over the 9 from 50%.
    lv_obj_set_style_max_width(k, LV_PCT(60), 0);
    lv_obj_set_style_min_height(k, 12, 0);
    lv_obj_update_layout(k);
    EXPECT_EQ(lv_obj_get_width(k), 28);
    EXPECT_EQ(lv_obj_get_height(k), 12);
}

TEST_F(LayoutTest, ContentSizeFollowsChildrenAndText)
{
    lv_obj_t* box = plain(scr_);
    lv_obj_set_size(box, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_all(box, 2, 0);
    lv_obj_t* a = plain(box);
    lv_obj_set_size(a, 10, 5);
    lv_obj_set_pos(a, 3, 1);
    // Its width depends on the box and the box's width on its children, so counting it would be
    // circular. It is resolved afterwards, from the 13 pixels that the other child needs.
    lv_obj_t* pct = plain(box);
    lv_obj_set_size(pct, LV_PCT(100), 3);
    lv_obj_update_layout(box);
    /* The percent child does not count; the 10x5 at (3, 1) needs 13 x 6. */
    EXPECT_EQ(lv_obj_get_width(box), 13 + 4);
    EXPECT_EQ(lv_obj_get_height(box), 6 + 4);
    EXPECT_EQ(lv_obj_get_width(pct), 13);

    lv_obj_t* label = lv_label_create(scr_);
    lv_label_set_text(label, "AB");
    lv_obj_update_layout(label);
    /* Each 3-pixel glyph of the built-in font advances by 4; one line is 9 high. */
    EXPECT_EQ(lv_obj_get_width(label), 8);
    EXPECT_EQ(lv_obj_get_height(label), 9);
    // A line break in the text starts a new line even though the label has no width limit, so the
    // height doubles to 18.
    lv_label_set_text(label, "AB\nC");
    lv_obj_update_layout(label);
    EXPECT_EQ(lv_obj_get_height(label), 18);
}

// Sizes depend on each other in a chain here: growing sets the label's width, the width sets its
// line count, and the label's height sets the row's. Taking the height before the growth would
// give one line of 9.
TEST_F(LayoutTest, WrappedTextHeightFollowsTheWidthFromTheLayout)
{
    lv_obj_t* row = plain(scr_);
    lv_obj_set_size(row, 30, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_t* fixed = plain(row);
    lv_obj_set_size(fixed, 10, 2);
    lv_obj_t* label = lv_label_create(row);
    lv_label_set_text(label, "AA BB CC");
    lv_obj_set_flex_grow(label, 1);
    lv_obj_update_layout(row);
    /* 20 pixels take "AA BB" (19) on the first line and "CC" on the second. */
    EXPECT_EQ(lv_obj_get_width(label), 20);
    EXPECT_EQ(lv_obj_get_height(label), 18);
    EXPECT_EQ(lv_obj_get_height(row), 18);
}

TEST_F(LayoutTest, AlignToAnotherObject)
{
    struct Case {
        lv_align_t align;
        int32_t want_x;
        int32_t want_y;
    };
    /* Base 20x10 at (30, 20); the aligned object is 6x4. */
    const Case cases[] = {
        {LV_ALIGN_OUT_LEFT_MID, 24, 23},  {LV_ALIGN_OUT_RIGHT_MID, 50, 23}, {LV_ALIGN_OUT_TOP_MID, 37, 16},
        {LV_ALIGN_OUT_BOTTOM_MID, 37, 30}, {LV_ALIGN_OUT_TOP_LEFT, 30, 16}, {LV_ALIGN_OUT_BOTTOM_RIGHT, 44, 30},
        {LV_ALIGN_OUT_LEFT_TOP, 24, 20},  {LV_ALIGN_OUT_RIGHT_BOTTOM, 50, 26}, {LV_ALIGN_CENTER, 37, 23},
    };
    lv_obj_t* base = plain(scr_);
    lv_obj_set_size(base, 20, 10);
    lv_obj_set_pos(base, 30, 20);
    for(const Case& c : cases) {
        lv_obj_t* o = plain(scr_);
        lv_obj_set_size(o, 6, 4);
        lv_obj_align_to(o, base, c.align, 0, 0);
        lv_obj_update_layout(o);
        EXPECT_EQ(o->coords.x1, c.want_x) << "align " << c.align;
        EXPECT_EQ(o->coords.y1, c.want_y) << "align " << c.align;
        lv_obj_delete(o);
    }
}

TEST_F(LayoutTest, SizeChangedReportsTheOldArea)
{
    lv_obj_t* o = plain(scr_);
    lv_obj_set_size(o, 10, 10);
    // The first layout runs before the callback is added, so getting its initial size is not
    // counted as a change.
    lv_obj_update_layout(o);
    lv_area_t old = {};
    int calls = 0;
    struct Ctx {
        lv_area_t* old;
        int* calls;
    } ctx = {&old, &calls};
    // The library takes a plain function pointer, so the lambda captures nothing and reaches the
    // test's variables through ctx. The old area is copied out because it is checked after the
    // event is over.
    lv_obj_add_event_cb(o, [](lv_event_t* e) {
        Ctx* c = static_cast<Ctx*>(lv_event_get_user_data(e));
        *c->old = *lv_event_get_old_size(e);
        (*c->calls)++;
    }, LV_EVENT_SIZE_CHANGED, &ctx);
    lv_obj_set_pos(o, 5, 5);
    lv_obj_update_layout(o);
    EXPECT_EQ(calls, 0) << "moving is not resizing";
    lv_obj_set_width(o, 20);
    lv_obj_update_layout(o);
    EXPECT_EQ(calls, 1);
    // The old width is 10; the new one would be 20.
    EXPECT_EQ(lv_area_get_width(&old), 10);
}
