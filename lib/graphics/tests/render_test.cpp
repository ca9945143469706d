// The software renderer, checked pixel by pixel.
#include "test_env.h"

#include <cstring>
#include <vector>

namespace {

// Weighted average of a over b, where 255 gives a and 0 gives b exactly. Adding 127 rounds to the
// nearest value: 255 over 0 at 128 is (32640 + 127) / 255 = 128.
uint8_t mix(uint32_t a, uint32_t b, uint32_t opa)
{
    return (uint8_t)((a * opa + b * (255 - opa) + 127) / 255);
}

// The expected value of one channel: the mode combines source and backdrop at full strength, then
// the result is mixed over the backdrop by the opacity. For s = 64 and d = 128, additive gives
// 192, subtractive 64, multiply 32 and difference 64. Normal mode takes the default branch.
uint8_t blend_channel(lv_blend_mode_t mode, int s, int d, int opa)
{
    // A signed int holds sums above 255 and negative differences until they are clamped.
    int r;
    switch(mode) {
        case LV_BLEND_MODE_ADDITIVE: r = s + d > 255 ? 255 : s + d; break;
        case LV_BLEND_MODE_SUBTRACTIVE: r = d - s < 0 ? 0 : d - s; break;
        case LV_BLEND_MODE_MULTIPLY: r = (s * d + 127) / 255; break;
        case LV_BLEND_MODE_DIFFERENCE: r = d > s ? d - s : s - d; break;
        default: r = s; break;
    }
    return mix((uint32_t)r, (uint32_t)d, (uint32_t)opa);
}

// The weights add up to 256, so a grey keeps its level: 0xAA * 256 >> 8 is 0xAA. The shift
// truncates, which makes pure red 19380 >> 8 = 75.
uint8_t lum(uint32_t rgb)
{
    return (uint8_t)((((rgb >> 16) & 0xFF) * 76 + ((rgb >> 8) & 0xFF) * 150 + (rgb & 0xFF) * 30) >> 8);
}

} // namespace

// Fixture for tests that compare single pixels: screen() gives a display with a known flat
// background and box() puts unstyled rectangles on it, so that a pixel's value follows from the
// colours the test chose.
class RenderTest : public GfxTest {
protected:
    void SetUp() override { GfxTest::SetUp(); }
    // Makes the display and prepares its active screen. Colour displays are 72 by 16 and grey ones
    // 160 by 80, so the coordinates in a test must fit the format it asks for.
    TestDisplay* screen(lv_color_format_t cf, uint32_t bg)
    {
        TestDisplay* d = make_display(cf == LV_COLOR_FORMAT_L8 ? 160 : 72, cf == LV_COLOR_FORMAT_L8 ? 80 : 16, cf);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_bg_color(scr, lv_color_hex(bg), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        // Keeps objects near or past the edge from making the screen scroll or show a scrollbar.
        lv_obj_remove_flag(scr, LV_OBJ_FLAG_SCROLLABLE);
        return d;
    }
    lv_obj_t* box(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color, lv_opa_t opa = LV_OPA_COVER)
    {
        lv_obj_t* o = lv_obj_create(parent);
        // Drops the theme's padding, border and radius, which would shift children and colour the
        // edges. It has to come before the style calls below, as it would remove those values too.
        lv_obj_remove_style_all(o);
        lv_obj_set_pos(o, x, y);
        lv_obj_set_size(o, w, h);
        lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
        lv_obj_set_style_bg_opa(o, opa, 0);
        return o;
    }
};

TEST_F(RenderTest, BlendModesOnBothTargets)
{
    // The pair reaches both sides of the clamps. Additive red is 0x40 + 0x80 = 0xC0 while green
    // and blue stop at 255; subtractive red is 0x80 - 0x40 = 0x40 while green and blue stop at 0.
    const uint32_t bg = 0x806040;
    const uint32_t fg = 0x40C0FF;
    const lv_blend_mode_t modes[] = {LV_BLEND_MODE_NORMAL, LV_BLEND_MODE_ADDITIVE, LV_BLEND_MODE_SUBTRACTIVE,
                                     LV_BLEND_MODE_MULTIPLY, LV_BLEND_MODE_DIFFERENCE};
    const lv_opa_t opas[] = {LV_OPA_COVER, 128};
    for(lv_color_format_t cf : {LV_COLOR_FORMAT_RGB888, LV_COLOR_FORMAT_L8}) {
        TestDisplay* d = screen(cf, bg);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        // Boxes are 2 pixels wide at a pitch of 3, so a blank column separates neighbours. Five
        // modes at two opacities put the last one at x = 27.
        int x = 0;
        for(lv_blend_mode_t m : modes) {
            for(lv_opa_t o : opas) {
                lv_obj_t* b = box(scr, x, 0, 2, 2, fg, o);
                lv_obj_set_style_blend_mode(b, m, 0);
                x += 3;
            }
        }
        lv_refr_now(d->disp);
        // The checking loops must nest in the same order as the creating ones, because x alone
        // ties a box to its mode and opacity.
        x = 0;
        for(lv_blend_mode_t m : modes) {
            for(lv_opa_t o : opas) {
                // On the grey target both colours are reduced to grey first and then blended as
                // one channel: 161 over 101 here. Blending in colour and converting afterwards can
                // give other values, since the clamps act per channel.
                if(cf == LV_COLOR_FORMAT_L8) {
                    EXPECT_EQ(d->grey(x, 0), blend_channel(m, lum(fg), lum(bg), o)) << "L8 mode " << m << " opa " << (int)o;
                } else {
                    // The three channels are blended separately and packed again. Additive at full
                    // opacity gives 0xC0, 0xFF, 0xFF, hence 0xC0FFFF.
                    uint32_t want = 0;
                    for(int sh = 16; sh >= 0; sh -= 8)
                        want |= (uint32_t)blend_channel(m, (fg >> sh) & 0xFF, (bg >> sh) & 0xFF, o) << sh;
                    EXPECT_EQ(d->rgb(x, 0), want) << "RGB888 mode " << m << " opa " << (int)o;
                }
                x += 3;
            }
        }
        lv_display_delete(d->disp);
    }
}

// Layered opacity draws the children at full strength and blends the finished group once, so the
// overlap is 128 like the rest. Plain opacity applies to the squares one by one: the first gives
// 128, and the second over it gives (255 * 128 + 128 * 127 + 127) / 255 = 192.
TEST_F(RenderTest, LayeredOpacityBlendsTheGroupOnceWhilePlainOpacityStacks)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_RGB888, 0x000000);
    lv_obj_t* scr = lv_screen_active();
    struct Case {
        lv_style_prop_t prop;
        int x;
        uint8_t alone;
        uint8_t overlap;
    };
    /* Two white squares overlapping by 2 columns, their parent at half opacity. */
    const Case cases[] = {{LV_STYLE_OPA_LAYERED, 0, 128, 128}, {LV_STYLE_OPA, 20, 128, 192}};
    for(const Case& c : cases) {
        // The parent has no visible background of its own, so the sampled values come from the two
        // squares alone.
        lv_obj_t* p = box(scr, c.x, 0, 10, 6, 0, LV_OPA_TRANSP);
        lv_style_value_t v;
        v.num = 128;
        lv_obj_set_local_style_prop(p, c.prop, v, 0);
        box(p, 0, 0, 6, 6, 0xFFFFFF);
        box(p, 4, 0, 6, 6, 0xFFFFFF);
    }
    refresh();
    for(const Case& c : cases) {
        EXPECT_EQ(d->px(c.x + 1, 1)[0], c.alone) << "prop " << (int)c.prop;
        // The squares cover columns 0 to 5 and 4 to 9 of the parent. Column 5 therefore lies under
        // both, and column 1 above under the first one alone.
        EXPECT_EQ(d->px(c.x + 5, 1)[0], c.overlap) << "prop " << (int)c.prop;
    }
}

TEST_F(RenderTest, RoundedCornersAreAntiAliasedAndSymmetric)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_RGB888, 0x000000);
    lv_obj_t* b = box(lv_screen_active(), 0, 0, 10, 10, 0xFFFFFF);
    lv_obj_set_style_radius(b, 4, 0);
    refresh();
    auto g = [&](int x, int y) { return d->px(x, y)[0]; };
    EXPECT_EQ(g(0, 0), 0);
    EXPECT_EQ(g(5, 5), 255);
    EXPECT_EQ(g(0, 5), 255);
    EXPECT_GT(g(1, 1), 200);
    EXPECT_LT(g(1, 1), 255);
    EXPECT_GT(g(0, 1), 0);
    EXPECT_LT(g(0, 1), 128);
    // Mirrored positions are 9 - x and 9 - y in the 10 pixel box, so (9, 8) is the counterpart of
    // (0, 1).
    EXPECT_EQ(g(9, 9), g(0, 0));
    EXPECT_EQ(g(8, 1), g(1, 1));
    EXPECT_EQ(g(1, 8), g(1, 1));
    EXPECT_EQ(g(9, 8), g(0, 1));
}

// Borders are drawn inside the object's box. With width 1 the pixel (1, 1) is already background,
// and a border limited to the top leaves the left and right edges in the background colour.
TEST_F(RenderTest, BordersAndTheirSides)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_RGB888, 0x000000);
    lv_obj_t* full = box(lv_screen_active(), 0, 0, 10, 6, 0x0000FF);
    lv_obj_set_style_border_width(full, 1, 0);
    lv_obj_set_style_border_color(full, lv_color_hex(0xFF0000), 0);
    lv_obj_t* top = box(lv_screen_active(), 20, 0, 10, 6, 0x0000FF);
    lv_obj_set_style_border_width(top, 2, 0);
    lv_obj_set_style_border_color(top, lv_color_hex(0xFF0000), 0);
    lv_obj_set_style_border_side(top, LV_BORDER_SIDE_TOP, 0);
    refresh();
    EXPECT_EQ(d->rgb(0, 0), 0xFF0000u);
    EXPECT_EQ(d->rgb(9, 5), 0xFF0000u);
    EXPECT_EQ(d->rgb(0, 3), 0xFF0000u);
    EXPECT_EQ(d->rgb(1, 1), 0x0000FFu);
    // Row 1 is the second and last row of the 2 pixel border; row 3 on the same left edge shows
    // that this side has none.
    EXPECT_EQ(d->rgb(20, 1), 0xFF0000u);
    EXPECT_EQ(d->rgb(20, 3), 0x0000FFu);
    EXPECT_EQ(d->rgb(29, 5), 0x0000FFu);
}

TEST_F(RenderTest, Gradients)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_RGB888, 0xFF0000);
    lv_obj_t* scr = lv_screen_active();
    // Eleven pixels give the gradient a true middle: pixel 0 is the first colour, 10 the last and
    // 5 half way, where 127.5 explains the tolerance of 1.
    lv_obj_t* hor = box(scr, 0, 0, 11, 2, 0x000000);
    lv_obj_set_style_bg_grad_color(hor, lv_color_hex(0xFFFFFF), 0);
    lv_obj_set_style_bg_grad_dir(hor, LV_GRAD_DIR_HOR, 0);

    lv_obj_t* ver = box(scr, 20, 0, 2, 11, 0x000000);
    lv_obj_set_style_bg_grad_color(ver, lv_color_hex(0xFFFFFF), 0);
    lv_obj_set_style_bg_grad_dir(ver, LV_GRAD_DIR_VER, 0);
    lv_obj_set_style_bg_main_stop(ver, 128, 0);

    // Static because the style keeps a pointer to the descriptor and the object outlives this
    // function's locals.
    static lv_grad_dsc_t fade;
    lv_color_t colors[2] = {lv_color_hex(0x000000), lv_color_hex(0x000000)};
    // Both stops are black and differ in opacity alone, so a change along the bar must come from
    // the per-stop opacity.
    lv_opa_t opas[2] = {255, 0};
    // With null for the positions the stops are spread evenly, here at the two ends.
    lv_grad_init_stops(&fade, colors, opas, nullptr, 2);
    lv_grad_horizontal_init(&fade);
    lv_obj_t* f = box(scr, 30, 0, 11, 2, 0x000000);
    lv_obj_set_style_bg_grad(f, &fade, 0);
    refresh();

    EXPECT_EQ(d->rgb(0, 0), 0x000000u);
    EXPECT_EQ(d->rgb(10, 0), 0xFFFFFFu);
    EXPECT_NEAR(d->px(5, 0)[0], 128, 1);
    EXPECT_LT(d->px(3, 0)[0], d->px(4, 0)[0]);
    /* Up to the main stop (half way) the first colour holds. */
    EXPECT_EQ(d->rgb(20, 5), 0x000000u);
    EXPECT_EQ(d->rgb(20, 10), 0xFFFFFFu);
    EXPECT_GT(d->px(20, 8)[0], 0);
    /* Per-stop opacity: opaque black at the left, the red below shows at the right. */
    EXPECT_EQ(d->rgb(30, 0), 0x000000u);
    EXPECT_EQ(d->rgb(40, 0), 0xFF0000u);
    // Index 2 is the red byte, as pixels are stored blue first. Half-transparent black over 0xFF
    // red leaves about 128.
    EXPECT_NEAR(d->px(35, 0)[2], 128, 1);
}

// Two identical parents, 20 columns apart, differ just in clip_corner. Radius 5 on a 10 pixel box
// makes a circle, and the child is a square with no radius, so a black corner can come from the
// parent's clipping alone.
TEST_F(RenderTest, ClipCornerCutsTheChildren)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_RGB888, 0x000000);
    lv_obj_t* scr = lv_screen_active();
    for(int i = 0; i < 2; i++) {
        lv_obj_t* p = box(scr, i * 20, 0, 10, 10, 0, LV_OPA_TRANSP);
        lv_obj_set_style_radius(p, 5, 0);
        lv_obj_set_style_clip_corner(p, i == 0, 0);
        box(p, 0, 0, 10, 10, 0xFFFFFF);
    }
    refresh();
    EXPECT_EQ(d->rgb(0, 0), 0x000000u);
    EXPECT_EQ(d->rgb(5, 5), 0xFFFFFFu);
    EXPECT_EQ(d->rgb(20, 0), 0xFFFFFFu) << "without clip_corner the child's corner shows";
}

TEST_F(RenderTest, HiddenAndOverflowingChildren)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_RGB888, 0x000000);
    lv_obj_t* scr = lv_screen_active();
    lv_obj_t* p = box(scr, 10, 4, 4, 4, 0, LV_OPA_TRANSP);
    lv_obj_remove_flag(p, LV_OBJ_FLAG_SCROLLABLE);
    // At offset 6 in a parent 4 pixels wide, the child lies wholly outside, on screen columns 16
    // and 17.
    box(p, 6, 0, 2, 2, 0x00FF00);
    lv_obj_t* hidden = box(scr, 0, 0, 2, 2, 0xFFFFFF);
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    refresh();
    EXPECT_EQ(d->rgb(16, 4), 0x000000u) << "children are clipped to their parent";
    EXPECT_EQ(d->rgb(0, 0), 0x000000u);
    // Nothing but the two flags changes before the second refresh, so changing them must itself
    // cause the repaint, even for the area outside the parent.
    lv_obj_add_flag(p, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    lv_obj_remove_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    refresh();
    EXPECT_EQ(d->rgb(16, 4), 0x00FF00u);
    EXPECT_EQ(d->rgb(0, 0), 0xFFFFFFu);
}

namespace {

// One image of 2 by 1 pixels: its raw bytes as the format stores them and the colours expected on
// screen.
struct FormatCase {
    const char* name;
    lv_color_format_t cf;
    uint16_t flags;
    // For indexed formats the palette comes first and the pixel indices follow it. An empty list
    // means the bytes are built by i4_data.
    std::vector<uint8_t> data;
    uint32_t want[2]; /* the two pixels on a black screen */
};

// Colour bytes are stored blue first, so 0x30, 0x20, 0x10 reads as 0x102030. White at alpha 128
// gives 0x808080 over black. The premultiplied case expects the same from a stored 0x80;
// multiplying by alpha again would give 0x40. XRGB8888 ignores its fourth byte, which is 0 here
// although the pixels are opaque. RGB565A8 holds its alpha values after the colours, while
// ARGB8565 has one behind each colour.
const FormatCase format_cases[] = {
    {"RGB888", LV_COLOR_FORMAT_RGB888, 0, {0x30, 0x20, 0x10, 0xFF, 0x00, 0x80}, {0x102030, 0x8000FF}},
    {"ARGB8888", LV_COLOR_FORMAT_ARGB8888, 0, {0xFF, 0xFF, 0xFF, 128, 0x00, 0x00, 0xFF, 255}, {0x808080, 0xFF0000}},
    {"ARGB8888 premultiplied", LV_COLOR_FORMAT_ARGB8888, LV_IMAGE_FLAGS_PREMULTIPLIED,
     {0x80, 0x80, 0x80, 128, 0x00, 0x00, 0x00, 0}, {0x808080, 0x000000}},
    {"XRGB8888", LV_COLOR_FORMAT_XRGB8888, 0, {0x00, 0xFF, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00}, {0x00FF00, 0x030201}},
    {"RGB565", LV_COLOR_FORMAT_RGB565, 0, {0x00, 0xF8, 0xE0, 0x07}, {0xFF0000, 0x00FF00}},
    {"ARGB8565", LV_COLOR_FORMAT_ARGB8565, 0, {0x1F, 0x00, 0xFF, 0x1F, 0x00, 0x00}, {0x0000FF, 0x000000}},
    {"RGB565A8", LV_COLOR_FORMAT_RGB565A8, 0, {0xFF, 0xFF, 0xFF, 0xFF, 255, 128}, {0xFFFFFF, 0x808080}},
    {"L8", LV_COLOR_FORMAT_L8, 0, {0x80, 0xFF}, {0x808080, 0xFFFFFF}},
    {"I1", LV_COLOR_FORMAT_I1, 0, {0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x40}, {0x000000, 0xFF0000}},
    {"I4", LV_COLOR_FORMAT_I4, 0, {}, {0x00FF00, 0x0000FF}},
};

std::vector<uint8_t> i4_data()
{
    // Sixteen palette entries of 4 bytes come to 64 bytes, ahead of the pixel byte.
    std::vector<uint8_t> d(16 * 4, 0);
    lv_color32_t* pal = reinterpret_cast<lv_color32_t*>(d.data());
    // The fields run blue, green, red, alpha, so entry 3 is green and entry 12 is blue.
    pal[3] = {0x00, 0xFF, 0x00, 0xFF};
    pal[12] = {0xFF, 0x00, 0x00, 0xFF};
    // The high half of the byte is the left pixel: 0x3C selects entry 3 and then entry 12. This
    // comes last because growing the vector can move its storage and leave pal dangling.
    d.push_back(0x3C);
    return d;
}

} // namespace

TEST_F(RenderTest, ImageFormats)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_RGB888, 0x000000);
    // Owns the pixel bytes until the refresh has drawn them. When the outer vector grows, the
    // inner ones are moved and keep their storage, so the data pointers already handed out stay
    // valid.
    std::vector<std::vector<uint8_t>> keep;
    // Sized in advance because the images are given the addresses of the elements; growing the
    // vector later would move them.
    std::vector<lv_image_dsc_t> dscs(sizeof(format_cases) / sizeof(format_cases[0]));
    int i = 0;
    for(const FormatCase& c : format_cases) {
        keep.push_back(c.cf == LV_COLOR_FORMAT_I4 ? i4_data() : c.data);
        lv_image_dsc_t& dsc = dscs[(size_t)i];
        // Clears the fields not set below, the stride among them, so these images state no row
        // length of their own.
        memset(&dsc, 0, sizeof(dsc));
        dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
        dsc.header.cf = c.cf;
        dsc.header.flags = c.flags;
        dsc.header.w = 2;
        dsc.header.h = 1;
        dsc.data = keep.back().data();
        dsc.data_size = (uint32_t)keep.back().size();
        lv_obj_t* img = lv_image_create(lv_screen_active());
        lv_image_set_src(img, &dsc);
        lv_obj_set_pos(img, i * 3, 0);
        i++;
    }
    refresh();
    i = 0;
    for(const FormatCase& c : format_cases) {
        EXPECT_EQ(d->rgb(i * 3, 0), c.want[0]) << c.name;
        EXPECT_EQ(d->rgb(i * 3 + 1, 0), c.want[1]) << c.name;
        i++;
    }
}

TEST_F(RenderTest, AlphaImagesTakeTheRecolourAndImagesCanBeRecoloured)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_RGB888, 0x000000);
    // An alpha image has no colour of its own, so the recolour supplies it. At 128 the colour
    // 0xFF8000 over black becomes 0x804000, as 0xFF halves to 0x80 and 0x80 to 0x40.
    static const uint8_t a8[] = {255, 0, 128};
    static lv_image_dsc_t alpha = {};
    alpha.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_A8, 0, 3, 1, 3, 0};
    alpha.data = a8;
    alpha.data_size = sizeof(a8);
    lv_obj_t* i1 = lv_image_create(lv_screen_active());
    lv_image_set_src(i1, &alpha);
    lv_obj_set_style_image_recolor(i1, lv_color_hex(0xFF8000), 0);

    // One black and one red pixel. Full recolouring turns both white, and the opacity of 128 then
    // applies to that result, so both end at 0x808080 whatever the source held.
    static const uint8_t rgb[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    static lv_image_dsc_t color = {};
    color.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_RGB888, 0, 2, 1, 6, 0};
    color.data = rgb;
    color.data_size = sizeof(rgb);
    lv_obj_t* i2 = lv_image_create(lv_screen_active());
    lv_image_set_src(i2, &color);
    lv_obj_set_x(i2, 10);
    lv_obj_set_style_image_recolor(i2, lv_color_hex(0xFFFFFF), 0);
    lv_obj_set_style_image_recolor_opa(i2, LV_OPA_COVER, 0);
    lv_obj_set_style_image_opa(i2, 128, 0);
    refresh();
    EXPECT_EQ(d->rgb(0, 0), 0xFF8000u);
    EXPECT_EQ(d->rgb(1, 0), 0x000000u);
    EXPECT_EQ(d->rgb(2, 0), 0x804000u);
    EXPECT_EQ(d->rgb(10, 0), 0x808080u);
    EXPECT_EQ(d->rgb(11, 0), 0x808080u);
}

// Doubling a 2 by 2 image turns its pixels into blocks of 2 by 2. The exact comparison holds
// because smoothing is off; otherwise the block edges could take values in between.
TEST_F(RenderTest, StretchedImagesScaleWithoutFiltering)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_L8, 0x000000);
    static const uint8_t px[] = {0x10, 0x20, 0x30, 0x40};
    static lv_image_dsc_t img = {};
    img.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_L8, 0, 2, 2, 2, 0};
    img.data = px;
    img.data_size = sizeof(px);
    lv_obj_t* o = lv_image_create(lv_screen_active());
    lv_image_set_src(o, &img);
    lv_obj_set_size(o, 4, 4);
    lv_image_set_inner_align(o, LV_IMAGE_ALIGN_STRETCH);
    lv_image_set_antialias(o, false);
    refresh();
    const uint8_t want[4][4] = {{0x10, 0x10, 0x20, 0x20}, {0x10, 0x10, 0x20, 0x20}, {0x30, 0x30, 0x40, 0x40},
                                {0x30, 0x30, 0x40, 0x40}};
    for(int y = 0; y < 4; y++)
        for(int x = 0; x < 4; x++) EXPECT_EQ(d->grey(x, y), want[y][x]) << x << "," << y;
    // The first column right of the stretched image stays black, so the scaling does not spill
    // over.
    EXPECT_EQ(d->grey(4, 0), 0);
}

TEST_F(RenderTest, ColourOnTheGreyDisplay)
{
    TestDisplay* d = screen(LV_COLOR_FORMAT_L8, 0x000000);
    struct Case {
        uint32_t rgb;
        uint8_t grey; /* greys keep their level */
    };
    // The primaries show that conversion truncates: blue is 255 * 30 / 256 = 29.9 and must come
    // out as 29. The grey inputs must come back unchanged.
    const Case cases[] = {{0xFFFFFF, 255}, {0x000000, 0}, {0xFF0000, 75}, {0x00FF00, 149}, {0x0000FF, 29},
                          {0xAAAAAA, 0xAA}, {0x444444, 0x44}};
    int x = 0;
    for(const Case& c : cases) {
        box(lv_screen_active(), x, 0, 2, 2, c.rgb);
        x += 2;
    }
    refresh();
    x = 0;
    for(const Case& c : cases) {
        EXPECT_EQ(d->grey(x, 0), c.grey) << std::hex << c.rgb;
        // The colour helper has to agree with the renderer, so that a grey computed in code
        // matches the one on the display.
        EXPECT_EQ(lv_color_luminance(lv_color_hex(c.rgb)), c.grey);
        x += 2;
    }
}

TEST_F(RenderTest, ColourHelpers)
{
    // The third argument is the weight of the first colour, so 255 returns it and 0 returns the
    // second. The mask drops the top byte, which is not part of the colour.
    EXPECT_EQ(lv_color_to_u32(lv_color_mix(lv_color_hex(0xFF0000), lv_color_hex(0x0000FF), 255)) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(lv_color_to_u32(lv_color_mix(lv_color_hex(0xFF0000), lv_color_hex(0x0000FF), 0)) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(lv_color_to_u32(lv_color_mix(lv_color_hex(0xFFFFFF), lv_color_hex(0x000000), 128)) & 0xFFFFFF, 0x808080u);
    EXPECT_EQ(lv_color_to_u32(lv_color_darken(lv_color_hex(0xFF8040), 255)) & 0xFFFFFF, 0x000000u);
    EXPECT_EQ(lv_color_to_u32(lv_color_darken(lv_color_hex(0xFF8040), 0)) & 0xFFFFFF, 0xFF8040u);
    lv_color_t c = lv_color_hex(0x123456);
    EXPECT_EQ(c.red, 0x12);
    EXPECT_EQ(c.green, 0x34);
    EXPECT_EQ(c.blue, 0x56);
}
