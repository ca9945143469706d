/*
 * Runs the library against memory instead of hardware. SetUp starts it with a clock that moves
 * only when a test changes now, make_display gives it a frame buffer it draws into directly, and
 * flush_cb records the flushes. A test then advances time with run_for or redraws with refresh,
 * and checks single pixels or compares the whole frame with a stored PNG. TearDown must run before
 * the next SetUp, because the clock and the log target are shared by all fixtures.
 */
#include "test_env.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

uint32_t GfxTest::now = 0;

namespace {

// Points at the log of the running fixture, as the plain callback has no object to reach it
// through. It is null between tests.
std::vector<std::string>* current_log = nullptr;

void log_cb(lv_log_level_t, const char* buf)
{
    if(current_log) current_log->push_back(buf);
}

uint32_t tick_cb()
{
    return GfxTest::now;
}

void flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map)
{
    (void)px_map;
    auto* d = static_cast<TestDisplay*>(lv_display_get_user_data(disp));
    d->flushes++;
    d->last_area = *area;
    // With auto_ready off the flush stays pending until the test itself calls
    // lv_display_flush_ready.
    if(d->auto_ready) lv_display_flush_ready(disp);
}

} // namespace

const uint8_t* TestDisplay::px(int32_t x, int32_t y) const
{
    uint32_t bpp = cf == LV_COLOR_FORMAT_L8 ? 1 : 3;
    // Rows are packed without padding. On a display 72 wide, RGB888 pixel (5, 2) is number 2 * 72
    // + 5 = 149 and starts at byte 447.
    return &buf[(size_t)(y * w + x) * bpp];
}

uint32_t TestDisplay::rgb(int32_t x, int32_t y) const
{
    const uint8_t* p = px(x, y);
    return ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

uint8_t TestDisplay::grey(int32_t x, int32_t y) const
{
    return *px(x, y);
}

void GfxTest::SetUp()
{
    now = 0;
    current_log = &log_;
    lv_log_register_print_cb(log_cb);
    lv_init();
    lv_tick_set_cb(tick_cb);
    test_fs_register('C', "");
}

void GfxTest::TearDown()
{
    // The displays still use the buffers and user data in displays_, so the library goes down
    // before they are freed. The log target is cleared last, so messages from the shutdown still
    // have a live vector to go to.
    lv_deinit();
    displays_.clear();
    lv_log_register_print_cb(nullptr);
    current_log = nullptr;
}

TestDisplay* GfxTest::make_display(int32_t w, int32_t h, lv_color_format_t cf)
{
    auto d = std::make_unique<TestDisplay>();
    d->w = w;
    d->h = h;
    d->cf = cf;
    // The fill makes undrawn pixels visible: they read back as 0xAAAAAA. A 72 by 16 RGB888 display
    // takes 3456 bytes.
    d->buf.assign((size_t)w * h * (cf == LV_COLOR_FORMAT_L8 ? 1 : 3), 0xAA);
    d->disp = lv_display_create(w, h);
    lv_display_set_user_data(d->disp, d.get());
    lv_display_set_flush_cb(d->disp, flush_cb);
    lv_display_set_color_format(d->disp, cf);
    lv_display_set_buffers(d->disp, d->buf.data(), nullptr, (uint32_t)d->buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT);
    // The raw pointer stays valid until TearDown, since growing displays_ moves the owning
    // pointers and not the displays.
    TestDisplay* raw = d.get();
    displays_.push_back(std::move(d));
    return raw;
}

void GfxTest::run_for(uint32_t ms, uint32_t step)
{
    // The clock advances in whole steps, so ms 10 with step 4 runs the handler at 4, 8 and 12 and
    // ends 2 past the request. The step must be above zero for the loop to end.
    for(uint32_t t = 0; t < ms; t += step) {
        now += step;
        lv_timer_handler();
    }
}

void GfxTest::refresh()
{
    lv_refr_now(nullptr);
}

std::string fixture_path(const std::string& name)
{
    return std::string(GRAPHICS_TEST_DIR) + "/" + name;
}

bool write_png(const std::string& path, const TestDisplay& d)
{
    bool grey = d.cf == LV_COLOR_FORMAT_L8;
    std::vector<uint8_t> rows((size_t)d.w * d.h * (grey ? 1 : 3));
    for(int32_t y = 0; y < d.h; y++) {
        for(int32_t x = 0; x < d.w; x++) {
            if(grey) {
                rows[(size_t)y * d.w + x] = d.grey(x, y);
            } else {
                uint32_t c = d.rgb(x, y);
                uint8_t* p = &rows[((size_t)y * d.w + x) * 3];
                p[0] = (uint8_t)(c >> 16);
                p[1] = (uint8_t)(c >> 8);
                p[2] = (uint8_t)c;
            }
        }
    }
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)d.w;
    img.height = (png_uint_32)d.h;
    img.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    return png_image_write_to_file(&img, path.c_str(), 0, rows.data(), 0, nullptr) != 0;
}

bool read_png(const std::string& path, int32_t* w, int32_t* h, bool* grey, std::vector<uint8_t>* pixels)
{
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&img, path.c_str())) return false;
    *grey = (img.format & PNG_FORMAT_FLAG_COLOR) == 0;
    // Setting the format makes libpng convert the pixels while reading. It must come before
    // PNG_IMAGE_SIZE, which works out the buffer size from it.
    img.format = *grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    *w = (int32_t)img.width;
    *h = (int32_t)img.height;
    pixels->resize(PNG_IMAGE_SIZE(img));
    bool ok = png_image_finish_read(&img, nullptr, pixels->data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

::testing::AssertionResult matches_golden(const TestDisplay& d, const std::string& name)
{
    std::string path = fixture_path("golden/" + name + ".png");
    const char* upd = getenv("GRAPHICS_GOLDEN_UPDATE");
    // An update run writes the frame and passes without comparing. A value that is neither all nor
    // this exact name leaves the normal comparison in force.
    if(upd && (strcmp(upd, "all") == 0 || name == upd)) {
        if(!write_png(path, d)) return ::testing::AssertionFailure() << "cannot write " << path;
        printf("regenerated %s\n", path.c_str());
        return ::testing::AssertionSuccess();
    }
    int32_t w, h;
    bool grey;
    std::vector<uint8_t> px;
    if(!read_png(path, &w, &h, &grey, &px))
        return ::testing::AssertionFailure() << "no fixture " << path << " (GRAPHICS_GOLDEN_UPDATE=" << name << " writes it)";
    bool want_grey = d.cf == LV_COLOR_FORMAT_L8;
    // Must come before the pixel loops, which index both images with the same width, height and
    // bytes per pixel.
    if(w != d.w || h != d.h || grey != want_grey) return ::testing::AssertionFailure() << path << ": size or format differs";
    int diff = 0;
    int first_x = -1, first_y = -1;
    for(int32_t y = 0; y < h; y++) {
        for(int32_t x = 0; x < w; x++) {
            bool same;
            if(grey) {
                same = px[(size_t)y * w + x] == d.grey(x, y);
            } else {
                const uint8_t* p = &px[((size_t)y * w + x) * 3];
                uint32_t c = ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
                same = c == d.rgb(x, y);
            }
            if(!same) {
                // The scan goes row by row, so this is the leftmost difference in the topmost row
                // that has one.
                if(diff == 0) {
                    first_x = x;
                    first_y = y;
                }
                diff++;
            }
        }
    }
    if(diff == 0) return ::testing::AssertionSuccess();
    std::string actual = std::string(GRAPHICS_TEST_OUT_DIR) + "/" + name + ".actual.png";
    write_png(actual, d);
    return ::testing::AssertionFailure() << name << ": " << diff << " pixels differ, first at (" << first_x << ", "
                                         << first_y << "); the frame is in " << actual;
}
