// Image decoders and the cache; the image, canvas, bar and QR code widgets.
#include "test_env.h"

#include <png.h>
#include <qrencode.h>

#include <cstring>
#include <string>

namespace {

// Tests how images get from a source to the screen, and the widgets built on that. FakeDecoder
// stands in for a real format: the fake callbacks find it through user_data, take files by
// extension, hand out a 2 by 2 grey picture and count opens and closes, which shows when the cache
// decodes and when it lets go. Other tests use a decoder that works row by row, real PNG files,
// and canvas, bar and QR code widgets. Results are read back from the display or from the canvas.
struct FakeDecoder {
    const char* ext;
    int opens = 0;
    int closes = 0;
    bool fail_open = false;
    uint8_t value = 0x80;
    lv_draw_buf_t* buf = nullptr;
};

lv_result_t fake_info(lv_image_decoder_t* d, lv_image_decoder_dsc_t* dsc, lv_image_header_t* header)
{
    FakeDecoder* f = static_cast<FakeDecoder*>(d->user_data);
    // The type is checked first, because only a file source may be read as a path. Refusing passes
    // the source on to the next decoder.
    if(dsc->src_type != LV_IMAGE_SRC_FILE || strcmp(lv_fs_get_ext(static_cast<const char*>(dsc->src)), f->ext) != 0)
        return LV_RESULT_INVALID;
    *header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_L8, 0, 2, 2, 2, 0};
    return LV_RESULT_OK;
}

lv_result_t fake_open(lv_image_decoder_t* d, lv_image_decoder_dsc_t* dsc)
{
    FakeDecoder* f = static_cast<FakeDecoder*>(d->user_data);
    // Counted before the failure below, so failed attempts show up too.
    f->opens++;
    if(f->fail_open) return LV_RESULT_INVALID;
    lv_draw_buf_t* b = lv_draw_buf_create(2, 2, LV_COLOR_FORMAT_L8, 0);
    // Four bytes are the whole picture, two rows with the stride of 2 given in the header.
    memset(b->data, f->value, 4);
    dsc->decoded = b;
    return LV_RESULT_OK;
}

void fake_close(lv_image_decoder_t* d, lv_image_decoder_dsc_t* dsc)
{
    static_cast<FakeDecoder*>(d->user_data)->closes++;
    // Frees the buffer made by fake_open; decoded points to const, hence the cast.
    lv_draw_buf_destroy(const_cast<lv_draw_buf_t*>(dsc->decoded));
}

lv_image_decoder_t* add_decoder(FakeDecoder* f)
{
    lv_image_decoder_t* d = lv_image_decoder_create();
    // Only a pointer is kept, so the FakeDecoder has to live until the last picture opened through
    // it is closed.
    d->user_data = f;
    lv_image_decoder_set_info_cb(d, fake_info);
    lv_image_decoder_set_open_cb(d, fake_open);
    lv_image_decoder_set_close_cb(d, fake_close);
    return d;
}

} // namespace

class ImageTest : public GfxTest {
protected:
    void SetUp() override
    {
        GfxTest::SetUp();
        disp_ = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    }
    TestDisplay* disp_ = nullptr;
};

TEST_F(ImageTest, NewestDecoderFirstAndTheFirstTakerDecodes)
{
    FakeDecoder older = {"img"};
    older.value = 0x11;
    FakeDecoder newer = {"img"};
    newer.value = 0x22;
    FakeDecoder other = {"pic"};
    other.value = 0x33;
    add_decoder(&older);
    add_decoder(&other);
    // Added last, so it is asked first: it takes /x.img ahead of older, and refuses /y.pic, which
    // then goes to other.
    add_decoder(&newer);
    lv_obj_t* a = lv_image_create(lv_screen_active());
    lv_image_set_src(a, "/x.img");
    lv_obj_t* b = lv_image_create(lv_screen_active());
    lv_image_set_src(b, "/y.pic");
    lv_obj_set_x(b, 4);
    refresh();
    EXPECT_EQ(disp_->rgb(0, 0), 0x222222u);
    EXPECT_EQ(disp_->rgb(4, 0), 0x333333u);
    EXPECT_EQ(older.opens, 0);
    EXPECT_EQ(lv_obj_get_width(a), 2);

    newer.fail_open = true;
    // Null drops every cached picture. Without this the earlier decode of /x.img would be drawn
    // again and fail_open would never be reached.
    lv_image_cache_drop(nullptr);
    lv_obj_invalidate(a);
    refresh();
    EXPECT_EQ(older.opens, 0) << "a decoder that knew the image but failed is not passed over";
    EXPECT_EQ(disp_->rgb(0, 0), 0x000000u);
}

TEST_F(ImageTest, FileImagesAreDecodedOnceUntilDropped)
{
    FakeDecoder f = {"img"};
    add_decoder(&f);
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, "/icon.img");
    refresh();
    // Forces a second drawing, which must come from the cache and leave opens at 1.
    lv_obj_invalidate(img);
    refresh();
    EXPECT_EQ(f.opens, 1);
    EXPECT_EQ(f.closes, 0);
    lv_image_cache_drop("/icon.img");
    EXPECT_EQ(f.closes, 1);
    lv_obj_invalidate(img);
    refresh();
    EXPECT_EQ(f.opens, 2);

    lv_image_decoder_args_t args = {};
    // Without the cache each open decodes and each close lets go at once. Two rounds bring opens
    // from 2 to 4 and closes from 1 to 3, while /icon.img stays cached.
    args.no_cache = true;
    lv_image_decoder_dsc_t dsc;
    ASSERT_EQ(lv_image_decoder_open(&dsc, "/other.img", &args), LV_RESULT_OK);
    lv_image_decoder_close(&dsc);
    ASSERT_EQ(lv_image_decoder_open(&dsc, "/other.img", &args), LV_RESULT_OK);
    lv_image_decoder_close(&dsc);
    EXPECT_EQ(f.opens, 4);
    EXPECT_EQ(f.closes, 3);
    /* The cached decode of "/icon.img" is closed through f, which ends with this test. */
    lv_image_cache_drop("/icon.img");
    EXPECT_EQ(f.closes, 4);
}

TEST_F(ImageTest, ASourceNoDecoderTakesIsRefused)
{
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, "/ext/shared/images/icon.bin");
    // A refused source is not kept, so the widget has nothing to draw and gets a width of 0.
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    EXPECT_NE(log_.back().find("no decoder accepts /ext/shared/images/icon.bin"), std::string::npos);
    lv_obj_update_layout(img);
    EXPECT_EQ(lv_obj_get_width(img), 0);
}

TEST_F(ImageTest, DecodersMayHandOutRowsAtATime)
{
    // Static, so the callbacks can reach it without a capture; lambdas with captures would not
    // convert to the function pointers the decoder takes.
    static lv_draw_buf_t* row = nullptr;
    lv_image_decoder_t* d = lv_image_decoder_create();
    lv_image_decoder_set_info_cb(d, [](lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc, lv_image_header_t* h) {
        if(dsc->src_type != LV_IMAGE_SRC_FILE) return LV_RESULT_INVALID;
        *h = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_L8, 0, 2, 3, 2, 0};
        return LV_RESULT_OK;
    });
    // Opens without setting decoded, so the pixels have to be fetched through the area callback.
    lv_image_decoder_set_open_cb(d, [](lv_image_decoder_t*, lv_image_decoder_dsc_t*) { return LV_RESULT_OK; });
    lv_image_decoder_set_get_area_cb(d, [](lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc, const lv_area_t* full,
                                           lv_area_t* part) {
        // LV_COORD_MIN marks the first call; after that part still holds the row given last. The
        // rows are 0, 1 and 2, and then 3 > full->y2 ends the picture. The single row buffer is
        // overwritten each time, so a row must be used before the next is asked for.
        int32_t y = part->y1 == LV_COORD_MIN ? 0 : part->y1 + 1;
        if(y > full->y2) return LV_RESULT_INVALID;
        if(row == nullptr) row = lv_draw_buf_create(2, 1, LV_COLOR_FORMAT_L8, 0);
        row->data[0] = (uint8_t)(0x10 * (y + 1));
        row->data[1] = (uint8_t)(0x20 * (y + 1));
        lv_area_set(part, 0, y, 1, y);
        dsc->decoded = row;
        return LV_RESULT_OK;
    });
    lv_image_decoder_set_close_cb(d, [](lv_image_decoder_t*, lv_image_decoder_dsc_t*) {
        lv_draw_buf_destroy(row);
        // Lets a later open start with a new buffer.
        row = nullptr;
    });
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, "/rows.raw");
    refresh();
    EXPECT_EQ(disp_->rgb(0, 0), 0x101010u);
    // Second pixel of row 2: 0x20 * 3 = 0x60.
    EXPECT_EQ(disp_->rgb(1, 2), 0x606060u);
}

TEST_F(ImageTest, PngFiles)
{
    std::string path = ::testing::TempDir() + "tiny.png";
    // Opaque red, blue at alpha 128 and fully transparent green. Over black they give FF0000,
    // 000080 and black.
    const uint8_t rgba[] = {255, 0, 0, 255, 0, 0, 255, 128, 0, 255, 0, 0};
    png_image out;
    // libpng wants the structure zeroed before the version and the size are filled in.
    memset(&out, 0, sizeof(out));
    out.version = PNG_IMAGE_VERSION;
    out.width = 3;
    out.height = 1;
    out.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&out, path.c_str(), 0, rgba, 0, nullptr));
    std::string not_png = ::testing::TempDir() + "fake.png";
    FILE* f = fopen(not_png.c_str(), "wb");
    fputs("not an image at all, really", f);
    fclose(f);

    // Registers the PNG decoder, which has to be there before a source is set, since a source that
    // no decoder takes is refused.
    lv_libpng_init();
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, path.c_str());
    lv_obj_t* bad = lv_image_create(lv_screen_active());
    lv_image_set_src(bad, not_png.c_str());
    refresh();
    EXPECT_EQ(lv_obj_get_width(img), 3);
    EXPECT_EQ(disp_->rgb(0, 0), 0xFF0000u);
    EXPECT_EQ(disp_->rgb(1, 0), 0x000080u);
    EXPECT_EQ(disp_->rgb(2, 0), 0x000000u);
    EXPECT_EQ(lv_image_get_src(bad), nullptr);
}

TEST_F(ImageTest, CanvasPixelsAndLayers)
{
    static uint8_t buf[8 * 4 * 3];
    lv_obj_t* c = lv_canvas_create(lv_screen_active());
    lv_canvas_set_buffer(c, buf, 8, 4, LV_COLOR_FORMAT_RGB888);
    lv_canvas_fill_bg(c, lv_color_hex(0x000040), LV_OPA_COVER);
    lv_canvas_set_px(c, 0, 0, lv_color_hex(0xFF0000), LV_OPA_COVER);
    // Lies outside the 8 px width and has to be ignored; its offset of 297 bytes would be far past
    // the 96-byte buffer.
    lv_canvas_set_px(c, 99, 0, lv_color_hex(0xFF0000), LV_OPA_COVER);
    lv_color32_t p = lv_canvas_get_px(c, 0, 0);
    EXPECT_EQ(p.red, 0xFF);
    EXPECT_EQ(buf[2], 0xFF) << "RGB888 keeps blue, green, red";

    lv_layer_t layer;
    // Drawing on the layer only queues tasks. They reach the buffer in lv_canvas_finish_layer,
    // which is why the pixels are read after it and the task list is checked on both sides.
    lv_canvas_init_layer(c, &layer);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.bg_color = lv_color_hex(0x00FF00);
    d.border_color = lv_color_hex(0xFFFFFF);
    d.border_width = 1;
    // Both corners are included, so the box is 4 by 4 px: (4, 0) is border and (5, 1) fill.
    lv_area_t a = {4, 0, 7, 3};
    lv_draw_rect(&layer, &d, &a);
    EXPECT_NE(layer.draw_task_head, nullptr);
    lv_canvas_finish_layer(c, &layer);
    EXPECT_EQ(layer.draw_task_head, nullptr);
    EXPECT_EQ(lv_canvas_get_px(c, 4, 0).red, 0xFF) << "border";
    EXPECT_EQ(lv_canvas_get_px(c, 5, 1).green, 0xFF) << "fill";
    EXPECT_EQ(lv_canvas_get_px(c, 5, 1).red, 0x00);

    // Screen (15, 3) is now canvas (5, 1), the green fill.
    lv_obj_set_pos(c, 10, 2);
    refresh();
    EXPECT_EQ(disp_->rgb(10, 2), 0xFF0000u);
    EXPECT_EQ(disp_->rgb(11, 2), 0x000040u);
    EXPECT_EQ(disp_->rgb(15, 3), 0x00FF00u);
}

TEST_F(ImageTest, IndexedCanvasOnTheGreyDisplay)
{
    TestDisplay* back = make_display(160, 80, LV_COLOR_FORMAT_L8);
    // Two palette entries of 4 bytes, then two rows of 8 pixels at one bit each.
    static uint8_t buf[8 + 2];
    lv_obj_t* c = lv_canvas_create(lv_display_get_screen_active(back->disp));
    lv_canvas_set_buffer(c, buf, 8, 2, LV_COLOR_FORMAT_I1);
    lv_canvas_set_palette(c, 0, lv_color_to_32(lv_color_hex(0x000000), LV_OPA_COVER));
    lv_canvas_set_palette(c, 1, lv_color_to_32(lv_color_hex(0xFFFFFF), LV_OPA_COVER));
    // On an indexed canvas the blue value is the palette index, here 1. The leftmost pixel is the
    // highest bit, so x = 1 sets 0x40 and x = 7 sets 0x01.
    lv_canvas_set_px(c, 1, 0, lv_color_make(0, 0, 1), LV_OPA_COVER);
    lv_canvas_set_px(c, 7, 1, lv_color_make(0, 0, 1), LV_OPA_COVER);
    EXPECT_EQ(buf[8], 0x40);
    EXPECT_EQ(buf[9], 0x01);
    // Names the second display, because disp_ was made first and is a separate one.
    lv_refr_now(back->disp);
    EXPECT_EQ(back->grey(0, 0), 0);
    EXPECT_EQ(back->grey(1, 0), 255);
    EXPECT_EQ(back->grey(7, 1), 255);
}

TEST_F(ImageTest, BarIndicator)
{
    struct Case {
        int32_t w, h;
        int32_t min, max, value;
        lv_area_t want; /* from the bar's top-left; x2 < x1 for none */
    };
    const Case cases[] = {
        {20, 4, 0, 100, 50, {0, 0, 9, 3}},   {20, 4, 0, 100, 0, {0, 0, -1, -1}}, {20, 4, 0, 100, 150, {0, 0, 19, 3}},
        {4, 12, 0, 100, 25, {0, 9, 3, 11}}, {20, 4, -10, 10, 0, {0, 0, 9, 3}},
    };
    for(const Case& c : cases) {
        // Removes the bar of the previous case, which would otherwise show under this one.
        lv_obj_clean(lv_screen_active());
        lv_obj_t* bar = lv_bar_create(lv_screen_active());
        lv_obj_set_size(bar, c.w, c.h);
        lv_obj_set_style_bg_color(bar, lv_color_hex(0x00FF00), LV_PART_INDICATOR);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
        // The range comes first, because a value is clamped to the range in force: 150 becomes
        // 100. The fill starts at the minimum, not at zero, so 0 in -10..10 fills half of the 20
        // px.
        lv_bar_set_range(bar, c.min, c.max);
        lv_bar_set_value(bar, c.value, LV_ANIM_OFF);
        EXPECT_EQ(lv_bar_get_value(bar), LV_CLAMP(c.min, c.value, c.max));
        refresh();
        // Pixels outside the indicator are checked as well, so a fill that is too long fails. The
        // bar lies at the screen's origin, which makes its coordinates those of the display.
        for(int32_t y = 0; y < c.h; y++) {
            for(int32_t x = 0; x < c.w; x++) {
                bool in = x >= c.want.x1 && x <= c.want.x2 && y >= c.want.y1 && y <= c.want.y2;
                ASSERT_EQ(disp_->rgb(x, y), in ? 0x00FF00u : 0x000000u) << c.w << "x" << c.h << " value " << c.value << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(ImageTest, BarAnimatesOverItsAnimDuration)
{
    lv_obj_t* bar = lv_bar_create(lv_screen_active());
    lv_obj_set_size(bar, 20, 2);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_anim_duration(bar, 160, 0);
    lv_bar_set_value(bar, 100, LV_ANIM_ON);
    // The value is the target at once; shown_value follows over time and is half way, at 50, after
    // 80 of the 160 ms.
    EXPECT_EQ(lv_bar_get_value(bar), 100);
    run_for(80);
    EXPECT_EQ(reinterpret_cast<lv_bar_t*>(bar)->shown_value, 50);
    run_for(100);
    EXPECT_EQ(reinterpret_cast<lv_bar_t*>(bar)->shown_value, 100);
    // A smaller range pulls the value along, from 100 to 50.
    lv_bar_set_range(bar, 0, 50);
    EXPECT_EQ(lv_bar_get_value(bar), 50);
}

TEST_F(ImageTest, QrCodeModulesMatchTheEncoder)
{
    const char* text = "https://example.com/help";
    // Version 0 lets the encoder pick the smallest code that fits. The comparison holds only while
    // the widget encodes with the same error correction level.
    QRcode* ref = QRcode_encodeData((int)strlen(text), reinterpret_cast<const unsigned char*>(text), 0, QR_ECLEVEL_L);
    ASSERT_NE(ref, nullptr);
    int n = ref->width;
    // Room for 2 px per module and 3 px over, too few for a larger scale. Half of the rest,
    // rounded down, goes before the code, hence the offset of 1. With n = 25 the size is 53.
    int size = 2 * n + 3;
    lv_obj_t* qr = lv_qrcode_create(lv_screen_active());
    lv_qrcode_set_size(qr, size);
    lv_qrcode_set_dark_color(qr, lv_color_hex(0x000080));
    ASSERT_EQ(lv_qrcode_update(qr, text, (uint32_t)strlen(text)), LV_RESULT_OK);
    int ofs = 1;
    for(int my = 0; my < n; my++) {
        for(int mx = 0; mx < n; mx++) {
            bool dark = ref->data[my * n + mx] & 1;
            // Visits the 2 by 2 px of a module: k & 1 is the column, k >> 1 the row. The lowest
            // bit of the encoder's data marks a dark module.
            for(int k = 0; k < 4; k++) {
                lv_color32_t c = lv_canvas_get_px(qr, ofs + mx * 2 + (k & 1), ofs + my * 2 + (k >> 1));
                ASSERT_EQ(c.blue, dark ? 0x80 : 0xFF) << mx << "," << my;
            }
        }
    }
    EXPECT_EQ(lv_canvas_get_px(qr, 0, 0).red, 0xFF) << "the margin is light";
    QRcode_free(ref);
    lv_obj_update_layout(qr);
    EXPECT_EQ(lv_obj_get_width(qr), size);

    // Less than one pixel per module cannot show the code, so the update is refused, as it is for
    // empty data below.
    lv_qrcode_set_size(qr, n - 1);
    EXPECT_EQ(lv_qrcode_update(qr, text, (uint32_t)strlen(text)), LV_RESULT_INVALID);
    EXPECT_NE(log_.back().find("do not fit"), std::string::npos);
    EXPECT_EQ(lv_qrcode_update(qr, text, 0), LV_RESULT_INVALID);
}
