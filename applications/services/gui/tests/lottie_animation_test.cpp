// The Lottie widget with the Lottie service and storage running, in virtual time: the frames
// the service renders reach the canvas, and frames that come while the graphics library is
// held elsewhere are dropped, not queued.
#include "gui_test_support.h"

#include <lottie_test_support.h>
#include <storage.h>

#include "../modules/lottie_animation_i.h"

#include <cstring>
#include <fstream>
#include <iterator>

using namespace gui_test;

namespace {

/* Read before the runtime starts, on the test's own thread. */
std::string asset(const std::string& name) {
    std::ifstream in(std::string(TAVRIK_TEST_ASSETS_DIR) + "/lottie/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void start_lottie_service(const char* path, const std::string& json) {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    EXPECT_TRUE(storage_simply_write_entire_file(storage, path, json.data(), json.size()));
    tizo_record_close(RECORD_STORAGE);
    tizo_thread_start(tizo_thread_alloc_ex("LottieSrv", 32768, lottie_srv, nullptr));
    /* Up, and staying: what the service holds from here on is its own. */
    tizo_record_open(RECORD_LOTTIE);
    tizo_record_close(RECORD_LOTTIE);
    tizo_test_heap_mark();
}

/* The widget's picture is the frame the service rendered last. */
bool shows_latest(const LottieAnimation* view) {
    return memcmp(view->canvas_buf, lottie_test::task_canvas(view->lottie_task), view->canvas_buf_size) == 0;
}

} // namespace

TEST(LottieAnimation, FramesReachTheCanvasAndBusyFramesAreDropped) {
    /* 64 x 32, 60 frames over 2 s. */
    std::string sweep = asset("sweep_64x32.json");
    ASSERT_FALSE(sweep.empty());
    TizoTestResult r = run_gui_with_storage([&](Gui* gui) {
        start_lottie_service("/ext/sweep.json", sweep);
        gui_lock(gui);
        LottieAnimation* animation = lottie_animation_alloc(main_root(gui, GuiDisplayIdFront));
        EXPECT_FALSE(lottie_animation_set_source(animation, "/ext/missing.json"));
        EXPECT_FALSE(lottie_animation_override_slot(animation, "{}"));
        ASSERT_TRUE(lottie_animation_set_source(animation, "/ext/sweep.json"));
        LottieAnimation* view = animation;
        lv_draw_buf_t* buf = lv_canvas_get_draw_buf(view->canvas);
        EXPECT_EQ(buf->header.w, 64);
        EXPECT_EQ(buf->header.h, 32);
        EXPECT_EQ(buf->header.cf, LV_COLOR_FORMAT_ARGB8888);
        EXPECT_TRUE(lv_draw_buf_has_flag(buf, LV_IMAGE_FLAGS_PREMULTIPLIED));
        EXPECT_EQ(view->canvas_buf_size, 64u * 4 * 32);
        gui_unlock(gui);
        settle(100);
        gui_lock(gui);
        EXPECT_TRUE(shows_latest(view));
        std::vector<uint8_t> before(view->canvas_buf, view->canvas_buf + view->canvas_buf_size);
        /* Held for half a second: the service renders on and drops what it cannot hand over. */
        tizo_delay_ms(500);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), view->canvas_buf));
        EXPECT_FALSE(shows_latest(view));
        gui_unlock(gui);
        /* The next frame is today's, not a backlog of old ones. */
        settle(40);
        gui_lock(gui);
        EXPECT_TRUE(shows_latest(view));
        lottie_animation_free(animation);
        gui_unlock(gui);
        settle(100);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LottieAnimationGolden, SweepOnTheFront) {
    std::string sweep = asset("sweep_64x32.json");
    ASSERT_FALSE(sweep.empty());
    TizoTestResult r = run_gui_with_storage([&](Gui* gui) {
        start_lottie_service("/ext/sweep.json", sweep);
        gui_lock(gui);
        LottieAnimation* animation = lottie_animation_alloc(main_root(gui, GuiDisplayIdFront));
        ASSERT_TRUE(lottie_animation_set_source(animation, "/ext/sweep.json"));
        widget_set_pos(lottie_animation_get_base(animation), 4, -8);
        gui_unlock(gui);
        settle(500);
        gui_lock(gui);
        /* Still on the library's lock: the frame is not replaced while it is compared. */
        std::vector<uint8_t> frame(gui_display_get_frame_buffer(gui, GuiDisplayIdFront),
            gui_display_get_frame_buffer(gui, GuiDisplayIdFront) + FRONT_DISPLAY_FRAME_SIZE);
        lottie_animation_free(animation);
        gui_unlock(gui);
        EXPECT_TRUE(matches_golden(frame, 72, 16, false, "widget_lottie_front"));
    });
    EXPECT_TRUE(r.finished) << r.log;
}
