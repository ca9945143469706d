/*
 * Runs the real service on a simulated board and checks what the simulated panel, its frame-signal
 * line and the screenshot command show. Except for the plain packing check and the null-instance
 * crash, a test body runs inside tizo_test_run and begins with start_service. The service works on
 * its own thread, so a test draws or sets something, waits a few milliseconds and only then reads
 * the panel. Frames are compared as one 4-bit level per pixel, since the low four bits of a grey
 * byte are lost in packing.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <host_board_chips.h>
#include <host_board_gpio.h>
#include <host_control.h>
#include <host_displays.h>
#include <host_kernel.h>
#include <led_chain.h>
#include <hal_testing.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_hal_spi.h>
#include <tizo_test.h>

#include "back_display_i.h"

namespace {

using Frame = std::vector<uint8_t>;

// The same seed gives the same frame again, so a test can rebuild the expected picture after its
// own buffer was overwritten.
Frame random_frame(uint32_t seed) {
    std::mt19937 random(seed);
    Frame frame(BACK_DISPLAY_L8_FRAME_SIZE);
    for(uint8_t& byte : frame) byte = (uint8_t)random();
    return frame;
}

/* What the panel must show for an L8 frame: the top four bits of every pixel. */
Frame levels_of(const Frame& l8) {
    Frame levels(l8.size());
    for(size_t i = 0; i < l8.size(); i++) levels[i] = l8[i] >> 4;
    return levels;
}

Frame panel() {
    Frame levels(HOST_SSD1320_WIDTH * HOST_SSD1320_HEIGHT);
    host_ssd1320_frame(levels.data());
    return levels;
}

/* The board's events for the frame signal so far (EXTI5's exception). */
uint64_t frame_signal_events() {
    return host_kernel_irq_event_count(16 + 16);
}

// The board, its interrupts and the displays' power come before the thread, because the service
// sets up the panel as soon as it starts. It creates its record as the last step of its set-up, so
// an opened record means the panel has been cleared and given its contrast. The heap mark follows,
// after the service's own allocations.
BackDisplaySrv* start_service() {
    hal_test_board_up();
    tizo_hal_interrupt_init();
    host_displays_power_on();
    TizoThread* thread = tizo_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr);
    tizo_thread_start(thread);
    BackDisplaySrv* opened = static_cast<BackDisplaySrv*>(tizo_record_open(BACK_DISPLAY_RECORD));
    tizo_test_heap_mark();
    return opened;
}

std::string control(const std::string& line) {
    return host_control_execute(line.c_str());
}

void expect_clean(const TizoTestResult& result) {
    EXPECT_TRUE(result.finished) << result.crash_message;
    EXPECT_FALSE(result.crashed) << result.crash_message;
}

// The defaults stand for a file that could not be opened: width 0 and colour type -1 fail the
// checks on size and colour.
struct Png {
    uint32_t width = 0;
    uint32_t height = 0;
    int colour_type = -1;
    std::vector<uint8_t> pixels;
};

// Reports failure through the result: an unreadable header leaves the defaults, a failed decode
// leaves the size but empties pixels, so a comparison with the expected picture fails.
Png read_png(const std::string& path) {
    Png png;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&image, path.c_str())) return png;
    png.width = image.width;
    png.height = image.height;
    // After the header is read, image.format describes the file itself. It is noted here because
    // the next line overwrites it with the layout wanted for decoding.
    png.colour_type = (image.format & PNG_FORMAT_FLAG_COLOR) ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    image.format = png.colour_type == PNG_COLOR_TYPE_RGB ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    // The size depends on the format just chosen: 640 x 320 grey takes 204800 bytes, 576 x 128 RGB
    // takes 221184.
    png.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 packs the rows without padding, so pixel (x, y) of a grey picture is at y
    // * width + x.
    if(!png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr)) png.pixels.clear();
    return png;
}

class BackDisplay : public ::testing::Test {
protected:
    HalTestDataDir data_dir;
};

} // namespace

TEST_F(BackDisplay, PacksTwoPixelsPerByteLeftPixelLow) {
    // The three pairs give 0xA0 | 0x01, 0x00 | 0x0F and 0xF0 | 0x00. The last pair shows that low
    // nibbles are dropped, not rounded.
    const uint8_t l8[] = {0x12, 0xAB, 0xFF, 0x00, 0x0F, 0xF0};
    uint8_t packed[3];
    back_display_pack(packed, l8, sizeof(l8));
    EXPECT_EQ(packed[0], 0xA1);
    EXPECT_EQ(packed[1], 0x0F);
    EXPECT_EQ(packed[2], 0xF0);
    EXPECT_EQ(back_display_get_width(), 160u);
    EXPECT_EQ(back_display_get_height(), 80u);
}

TEST_F(BackDisplay, FramesReachThePanelOnlyOnItsFrameSignal) {
    TizoTestResult result = tizo_test_run([] {
        BackDisplaySrv* srv = start_service();
        HostSsd1320State state = host_ssd1320_state();
        EXPECT_TRUE(state.panel_supply && state.display_on);
        EXPECT_EQ(state.contrast, BACK_DISPLAY_INITIAL_CONTRAST);
        EXPECT_EQ(panel(), Frame(BACK_DISPLAY_L8_FRAME_SIZE, 0)) << "cleared at start";

        /* No frame drawn: the frame signal sends nothing, and costs the board no event since
         * nobody waits for it. */
        uint32_t data_bytes = host_ssd1320_state().data_bytes;
        tizo_delay_ms(15); /* the refresh already due when the service started */
        uint64_t signal_events = frame_signal_events();
        // The 12 ms waited below is enough for one frame signal, so 35 ms covers at least two.
        tizo_delay_ms(35);
        EXPECT_EQ(host_ssd1320_state().data_bytes, data_bytes);
        EXPECT_EQ(frame_signal_events(), signal_events);

        /* Two frames between two frame signals: only the second is sent. */
        Frame first = random_frame(1), second = random_frame(2);
        back_display_draw(srv, first.data());
        back_display_draw(srv, second.data());
        /* The caller's buffer is free once draw returns. */
        memset(second.data(), 0, second.size());
        EXPECT_EQ(host_ssd1320_state().data_bytes, data_bytes) << "nothing before the frame signal";
        tizo_delay_ms(12);
        EXPECT_EQ(panel(), levels_of(random_frame(2)));
        // One packed frame is 160 * 80 / 2 = 6400 bytes; sending both frames would have added
        // 12800.
        EXPECT_EQ(host_ssd1320_state().data_bytes, data_bytes + BACK_DISPLAY_PACKED_FRAME_SIZE);
        tizo_delay_ms(25);
        EXPECT_EQ(host_ssd1320_state().data_bytes, data_bytes + BACK_DISPLAY_PACKED_FRAME_SIZE);
        signal_events = frame_signal_events();
        tizo_delay_ms(35);
        EXPECT_EQ(frame_signal_events(), signal_events) << "the signal rests again once the frame is sent";

        /* Someone who watches the line sees every refresh. */
        static std::vector<uint64_t> rises;
        // A static vector keeps its contents if the test is repeated in one process.
        rises.clear();
        // The lambda captures nothing and reaches rises only because that is static.
        HostGpioWatchCallback on_edge = [](bool level, uint64_t time_ns, void*) {
            if(level) rises.push_back(time_ns);
        };
        host_gpio_watch(&host_gpio_ports[2], 1u << 5, on_edge, nullptr);
        tizo_delay_ms(45);
        host_gpio_unwatch(&host_gpio_ports[2], 1u << 5, on_edge, nullptr);
        // Stops the body here if too few edges came; otherwise the loop below could pass without
        // comparing anything.
        ASSERT_GE(rises.size(), 4u);
        for(size_t i = 1; i < rises.size(); i++) EXPECT_EQ(rises[i] - rises[i - 1], HOST_OLED_FR_PERIOD_NS);

        back_display_set_contrast(srv, BackDisplayContrast{200});
        // Contrast does not wait for a frame signal: the loop sends it when it handles the event,
        // so 1 ms is enough.
        tizo_delay_ms(1);
        EXPECT_EQ(host_ssd1320_state().contrast, 200);
    });
    expect_clean(result);
}

TEST_F(BackDisplay, SleepRequestsNestAndAStrayReleaseCannotKeepThePanelAsleep) {
    TizoTestResult result = tizo_test_run([] {
        BackDisplaySrv* srv = start_service();
        // The delay lets the service thread handle the sleep event before the panel's state is
        // read.
        auto awake = [] {
            tizo_delay_ms(1);
            return host_ssd1320_state().display_on;
        };
        back_display_sleep_mode(srv, true);
        back_display_sleep_mode(srv, true);
        EXPECT_FALSE(awake());
        back_display_sleep_mode(srv, false);
        EXPECT_FALSE(awake()) << "one request still holds it";

        /* A frame drawn while asleep shows after the wake-up. */
        Frame frame = random_frame(3);
        back_display_draw(srv, frame.data());
        tizo_delay_ms(25);
        // Releases the second of the two requests: the count goes from 1 to 0 and the panel wakes.
        back_display_sleep_mode(srv, false);
        EXPECT_TRUE(awake());
        tizo_delay_ms(12);
        EXPECT_EQ(panel(), levels_of(frame));

        // The count is already 0 and stays there. A size_t taken below zero would wrap to a huge
        // value, which on_events would read as a request still held.
        back_display_sleep_mode(srv, false);
        EXPECT_TRUE(awake());
        back_display_sleep_mode(srv, true);
        EXPECT_FALSE(awake());
        back_display_sleep_mode(srv, false);
        EXPECT_TRUE(awake()) << "the stray release did not count below zero";
    });
    expect_clean(result);
    EXPECT_NE(result.log.find("Sleep release without a request"), std::string::npos) << result.log;
}

TEST_F(BackDisplay, DrawingWithoutAServiceOrAFrameIsACrash) {
    uint8_t frame[BACK_DISPLAY_L8_FRAME_SIZE] = {};
    // No service is needed here, as the check stops the call before srv is used.
    EXPECT_TIZO_CRASH(back_display_draw(nullptr, frame), "tizo_check failed");
    TizoTestResult result = tizo_test_run([] {
        BackDisplaySrv* srv = start_service();
        back_display_draw(srv, nullptr);
    });
    EXPECT_TRUE(result.crashed);
}

TEST_F(BackDisplay, ScreenshotWritesBothDisplaysAsTheyShow) {
    std::string shots = data_dir.file("shots");
    host_led_chain_reset();
    TizoTestResult result = tizo_test_run([&] {
        BackDisplaySrv* srv = start_service();
        Frame frame = random_frame(4);
        back_display_draw(srv, frame.data());
        tizo_delay_ms(12);

        /* The front as the LED chain lights it: one lit channel of one LED. */
        const uint8_t rows[24] = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
            0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
        host_led_chain_set_rows(rows, sizeof(rows));

        // rfind with position 0 can match only at the start of the reply, so a result of 0 means
        // "begins with".
        std::string reply = control("screenshot " + shots);
        EXPECT_EQ(reply.rfind("ok\n", 0), 0u) << reply;
        Png back = read_png(shots + "/back.png");
        EXPECT_EQ(back.width, 640u);
        EXPECT_EQ(back.height, 320u);
        EXPECT_EQ(back.colour_type, PNG_COLOR_TYPE_GRAY);
        /* Each panel pixel is a 4 x 4 block of its level on the 0..255 scale. */
        Frame levels = levels_of(frame);
        std::vector<uint8_t> expected_back((size_t)640 * 320);
        for(size_t y = 0; y < 320; y++) {
            // Output pixel (5, 9) comes from panel pixel (1, 2), index 2 * 160 + 1 = 321. Times 17
            // spreads the levels evenly: 10 becomes 170 and 15 becomes 255.
            for(size_t x = 0; x < 640; x++) expected_back[y * 640 + x] = (uint8_t)(levels[(y / 4) * 160 + x / 4] * 17);
        }
        EXPECT_EQ(back.pixels, expected_back);

        Png front = read_png(shots + "/front.png");
        EXPECT_EQ(front.width, 576u);
        EXPECT_EQ(front.height, 128u);
        EXPECT_EQ(front.colour_type, PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(front.pixels, std::vector<uint8_t>(576 * 128 * 3, 0)) << "the chips are not enabled";

        back_display_sleep_mode(srv, true);
        tizo_delay_ms(1);
        EXPECT_EQ(control("screenshot " + shots).rfind("ok", 0), 0u);
        // The second screenshot goes to the same directory, so back.png must now be black although
        // a frame was drawn earlier.
        EXPECT_EQ(read_png(shots + "/back.png").pixels, std::vector<uint8_t>(640 * 320, 0)) << "asleep";

        // A missing or unusable directory must come back as an error reply; expect_clean then
        // confirms that neither crashed the run.
        EXPECT_EQ(control("screenshot").rfind("error", 0), 0u);
        EXPECT_EQ(control("screenshot /nonexistent/deeper/shots").rfind("error", 0), 0u);
    });
    expect_clean(result);
}
