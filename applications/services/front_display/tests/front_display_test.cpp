#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <random>
#include <vector>

#include <front_display_driver.h>
#include <host_board_gpio.h>
#include <host_displays.h>
#include <led_chain.h>
#include <hal_testing.h>
#include <host_board.h>
#include <power.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_test.h>

#include "front_display_i.h"

namespace {

using Frame = std::vector<uint8_t>;
using Picture = std::vector<uint16_t>;

constexpr size_t kPixels = FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT;
const HostGpioPort* const kSupplyPort = &host_gpio_ports[1];
constexpr uint16_t kSupplyPin = 1u << 12;

Frame random_frame(uint32_t seed) {
    std::mt19937 random(seed);
    Frame frame(FRONT_DISPLAY_FRAME_SIZE);
    for(uint8_t& byte : frame) byte = (uint8_t)random();
    /* A white first pixel tells the brightness on show. */
    memset(frame.data(), 0xFF, 3);
    return frame;
}

uint16_t full_scale(uint8_t brightness) {
    return (uint16_t)((uint32_t)brightness * 65535u / 100u);
}

Picture expected(const Frame& frame, uint8_t brightness) {
    Picture picture(kPixels * 3);
    for(size_t i = 0; i < kPixels; i++) {
        for(int c = 0; c < 3; c++) {
            float value = (float)full_scale(brightness) * powf((float)frame[i * 3 + 2 - c] / 255.0f, 1.0f / 0.35f);
            picture[i * 3 + c] = (uint16_t)value;
        }
    }
    return picture;
}

Picture shown() {
    Picture picture(kPixels * 3);
    host_led_chain_picture(picture.data());
    return picture;
}

/* The brightness the white first pixel shows, or -1 when it matches none. */
int level_shown() {
    uint16_t red = shown()[0];
    for(int b = 0; b <= 100; b++) {
        if(full_scale((uint8_t)b) == red) return b;
    }
    return -1;
}

bool wait_for(const Picture& picture, uint32_t timeout_ms) {
    for(uint32_t waited = 0; waited <= timeout_ms; waited++) {
        if(shown() == picture) return true;
        tizo_delay_tick(1);
    }
    return false;
}

/* The brightness levels the matrix went through, one entry per change, for as long as given. */
std::vector<int> watch_levels(uint32_t duration_ms) {
    std::vector<int> levels{level_shown()};
    for(uint32_t t = 0; t < duration_ms; t++) {
        tizo_delay_tick(1);
        int level = level_shown();
        if(level != levels.back()) levels.push_back(level);
    }
    return levels;
}

std::vector<int> steps(int from, int to, int step) {
    std::vector<int> levels;
    for(int level = from;; level += from > to ? -step : step) {
        if(from > to ? level <= to : level >= to) {
            levels.push_back(to);
            return levels;
        }
        levels.push_back(level);
    }
}

void no_storage_shutdown() {
}

/* The board up, the power service (which the front display asks about the battery) and then the
 * front display service, as the service table starts them. */
FrontDisplaySrv* start_service(bool battery = true) {
    hal_test_board_up();
    tizo_hal_interrupt_init();
    HostBoardWorld world = host_board_world();
    world.battery_present = battery;
    host_board_set_world(&world);
    /* Without the battery the matrix supply is off and holds the line low. */
    host_gpio_drive(kSupplyPort, kSupplyPin, battery ? -1 : 0);
    power_set_storage_shutdown(no_storage_shutdown);
    tizo_thread_start(tizo_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr));
    tizo_record_open("power");
    TizoThread* thread = tizo_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
    tizo_thread_start(thread);
    FrontDisplaySrv* service = static_cast<FrontDisplaySrv*>(tizo_record_open(FRONT_DISPLAY_RECORD));
    tizo_test_heap_mark();
    return service;
}

void expect_clean(const TizoTestResult& result) {
    EXPECT_TRUE(result.finished) << result.crash_message;
    EXPECT_FALSE(result.crashed) << result.crash_message;
}

class FrontDisplay : public ::testing::Test {
protected:
    HalTestDataDir data_dir;
    void SetUp() override { host_led_chain_reset(); }
};

} // namespace

TEST_F(FrontDisplay, StartsTheMatrixAndShowsFramesAtTheSetBrightness) {
    TizoTestResult result = tizo_test_run([] {
        FrontDisplaySrv* srv = start_service();
        HostLedChainStatus status = host_led_chain_status();
        EXPECT_TRUE(status.operating);
        EXPECT_EQ(status.vsyncs, 10u);
        EXPECT_EQ(front_display_get_brightness(srv), 100);

        Frame frame = random_frame(1);
        front_display_draw(srv, frame.data());
        EXPECT_TRUE(wait_for(expected(frame, 100), 10));

        /* A new brightness redraws the last frame without a new draw. */
        front_display_set_brightness(srv, FrontDisplayBrightness{40});
        EXPECT_TRUE(wait_for(expected(frame, 40), 10));
        front_display_set_brightness(srv, FrontDisplayBrightness{250});
        EXPECT_TRUE(wait_for(expected(frame, 100), 10)) << "above 100 acts as 100";

        /* Brightness 0 is black, but the transfers go on. */
        front_display_set_brightness(srv, FrontDisplayBrightness{0});
        EXPECT_TRUE(wait_for(Picture(kPixels * 3, 0), 10));
        uint32_t frames = host_led_chain_status().frames;
        Frame other = random_frame(2);
        front_display_draw(srv, other.data());
        tizo_delay_ms(10);
        EXPECT_EQ(host_led_chain_status().frames, frames + 1);
    });
    expect_clean(result);
    EXPECT_NE(result.log.find("[FrontDisplaySrv] \033[0mFront Display Service started"), std::string::npos)
        << result.log;
}

TEST_F(FrontDisplay, FramesDrawnDuringATransferOnlyReplaceTheOneSentNext) {
    TizoTestResult result = tizo_test_run([] {
        FrontDisplaySrv* srv = start_service();
        uint32_t frames = host_led_chain_status().frames;
        Frame a = random_frame(10), b = random_frame(11), c = random_frame(12);
        front_display_draw(srv, a.data());
        /* The service takes the frame and starts its transfer; b and c come during it. */
        tizo_thread_yield();
        front_display_draw(srv, b.data());
        front_display_draw(srv, c.data());
        /* The caller's buffer is free once draw returns. */
        memset(c.data() + 3, 0, c.size() - 3);
        EXPECT_TRUE(wait_for(expected(random_frame(12), 100), 20));
        tizo_delay_ms(20);
        EXPECT_EQ(host_led_chain_status().frames, frames + 2) << "a, then only the newest";
    });
    expect_clean(result);
}

TEST_F(FrontDisplay, BlankingFadesOutAndInOnSixteenMillisecondSteps) {
    struct Case {
        uint8_t brightness;
        int step;
    } cases[] = {{100, 8}, {5, 1}, {50, 4}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.brightness);
        host_led_chain_reset();
        TizoTestResult result = tizo_test_run([&] {
            FrontDisplaySrv* srv = start_service();
            front_display_set_brightness(srv, FrontDisplayBrightness{c.brightness});
            Frame frame = random_frame(20);
            front_display_draw(srv, frame.data());
            ASSERT_TRUE(wait_for(expected(frame, c.brightness), 10));

            front_display_set_blanked(srv, true);
            std::vector<int> out = watch_levels(300);
            EXPECT_EQ(out, steps(c.brightness, 0, c.step));
            EXPECT_EQ(front_display_get_brightness(srv), 0);

            /* Frames drawn while blanked are forgotten; the draw still returns. */
            Frame dropped = random_frame(21);
            front_display_draw(srv, dropped.data());
            front_display_set_blanked(srv, false);
            std::vector<int> in = watch_levels(300);
            EXPECT_EQ(in, steps(0, c.brightness, c.step)) << "a fade-in ends on the set brightness";
            EXPECT_EQ(shown(), expected(frame, c.brightness)) << "the last frame from before the blanking";
        });
        expect_clean(result);
    }
}

TEST_F(FrontDisplay, AFullFadeTakesThirteenTicks) {
    TizoTestResult result = tizo_test_run([] {
        FrontDisplaySrv* srv = start_service();
        Frame frame = random_frame(30);
        front_display_draw(srv, frame.data());
        ASSERT_TRUE(wait_for(expected(frame, 100), 10));
        uint32_t started = tizo_get_tick();
        front_display_set_blanked(srv, true);
        while(level_shown() != 0 && tizo_get_tick() - started < 1000) tizo_delay_ms(1);
        uint32_t took = tizo_get_tick() - started;
        EXPECT_GE(took, 13u * 16u);
        EXPECT_LE(took, 13u * 16u + 10u);
        /* Setting the same state again changes nothing. */
        front_display_set_blanked(srv, true);
        tizo_delay_ms(50);
        EXPECT_EQ(level_shown(), 0);
    });
    expect_clean(result);
}

TEST_F(FrontDisplay, UnblankingMidFadeTurnsRoundFromTheCurrentLevel) {
    TizoTestResult result = tizo_test_run([] {
        FrontDisplaySrv* srv = start_service();
        Frame frame = random_frame(40);
        front_display_draw(srv, frame.data());
        ASSERT_TRUE(wait_for(expected(frame, 100), 10));
        front_display_set_blanked(srv, true);
        std::vector<int> out = watch_levels(16 * 3 + 8);
        front_display_set_blanked(srv, false);
        std::vector<int> back = watch_levels(300);
        EXPECT_EQ(out, (std::vector<int>{100, 92, 84, 76}));
        EXPECT_EQ(back, (std::vector<int>{76, 84, 92, 100}));
    });
    expect_clean(result);
}

TEST_F(FrontDisplay, SupplyDropStopsTheMatrixAndItsReturnRestartsWithTheLastFrame) {
    TizoTestResult result = tizo_test_run([] {
        FrontDisplaySrv* srv = start_service();
        Frame frame = random_frame(50);
        front_display_draw(srv, frame.data());
        ASSERT_TRUE(wait_for(expected(frame, 100), 10));

        host_gpio_drive(kSupplyPort, kSupplyPin, 0);
        tizo_delay_ms(5);
        EXPECT_FALSE(host_led_chain_status().powered);
        EXPECT_EQ(shown(), Picture(kPixels * 3, 0));
        /* Frames are still taken meanwhile, and the newest shows after the restart. */
        Frame newer = random_frame(51);
        front_display_draw(srv, newer.data());

        uint32_t vsyncs = host_led_chain_status().vsyncs;
        host_gpio_drive(kSupplyPort, kSupplyPin, -1);
        EXPECT_TRUE(wait_for(expected(newer, 100), 300));
        EXPECT_EQ(host_led_chain_status().vsyncs, vsyncs + 10) << "a fresh warm-up";
        EXPECT_TRUE(host_led_chain_status().operating);
    });
    expect_clean(result);
}

TEST_F(FrontDisplay, WithoutABatteryFramesWaitForTheSupplyToRise) {
    TizoTestResult result = tizo_test_run([] {
        FrontDisplaySrv* srv = start_service(false);
        EXPECT_FALSE(host_led_chain_status().operating);
        EXPECT_EQ(host_led_chain_status().vsyncs, 0u);
        Frame frame = random_frame(70);
        front_display_draw(srv, frame.data());
        tizo_delay_ms(20);
        EXPECT_EQ(shown(), Picture(kPixels * 3, 0));
        EXPECT_EQ(host_led_chain_status().vsyncs, 0u);

        /* The supply comes up. */
        host_gpio_drive(kSupplyPort, kSupplyPin, -1);
        EXPECT_TRUE(wait_for(expected(frame, 100), 300));
        EXPECT_EQ(host_led_chain_status().vsyncs, 10u);
    });
    expect_clean(result);
}

TEST_F(FrontDisplay, InterruptsThatFindTheQueueFullLoseNothing) {
    TizoTestOptions options;
    /* Above the service, so that the queue can be filled before it runs. */
    options.priority = TizoThreadPriorityHigh;
    TizoTestResult result = tizo_test_run(
        [] {
            FrontDisplaySrv* srv = start_service();
            Frame frame = random_frame(60);
            front_display_draw(srv, frame.data());
            ASSERT_TRUE(wait_for(expected(frame, 100), 10));

            auto fill_queue = [srv] {
                while(tizo_message_queue_get_space(srv->message_queue) > 0) {
                    front_display_set_brightness(srv, FrontDisplayBrightness{100});
                }
            };

            /* The supply drops while the queue is full: the edge is lost, the pin is not. The
             * spin lets the interrupt in before the service gets to run. */
            fill_queue();
            host_gpio_drive(kSupplyPort, kSupplyPin, 0);
            tizo_delay_us(10);
            tizo_delay_ms(20);
            EXPECT_FALSE(srv->enabled);
            /* It comes back while the queue is full again. */
            fill_queue();
            host_gpio_drive(kSupplyPort, kSupplyPin, -1);
            tizo_delay_us(10);
            tizo_delay_ms(300);
            EXPECT_TRUE(srv->enabled);
            EXPECT_EQ(shown(), expected(frame, 100));

            /* A frame's end reported into a full queue: transfers still go on. */
            Frame next = random_frame(61);
            front_display_draw(srv, next.data());
            /* The service takes it and starts the transfer, which ends while the queue is full. */
            tizo_delay_ms(1);
            ASSERT_TRUE(srv->send_in_progress);
            fill_queue();
            tizo_delay_us(4000);
            tizo_delay_ms(20);
            EXPECT_FALSE(srv->send_in_progress);
            Frame last = random_frame(62);
            front_display_draw(srv, last.data());
            EXPECT_TRUE(wait_for(expected(last, 100), 20));
        },
        options);
    expect_clean(result);
    EXPECT_NE(result.log.find("Supply edge lost, line is low"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("Supply edge lost, line is high"), std::string::npos) << result.log;
}

TEST_F(FrontDisplay, DrawingWithoutAServiceOrAFrameIsACrash) {
    uint8_t frame[FRONT_DISPLAY_FRAME_SIZE] = {};
    EXPECT_TIZO_CRASH(front_display_draw(nullptr, frame), "tizo_check failed");
    TizoTestResult result = tizo_test_run([] {
        FrontDisplaySrv* srv = start_service();
        front_display_draw(srv, nullptr);
    });
    EXPECT_TRUE(result.crashed);
    EXPECT_EQ(result.crash_message, "tizo_check failed");
}

TEST_F(FrontDisplay, ScreenshotShowsTheMatrixEnlargedAsItsLedsLight) {
    const char* directory = data_dir.path().c_str();
    TizoTestResult result = tizo_test_run([&] {
        FrontDisplaySrv* srv = start_service();
        Frame frame(FRONT_DISPLAY_FRAME_SIZE, 0);
        memset(&frame[0], 0xFF, 3);
        frame[3 * 1 + 2] = 0xFF; /* red: the frame is blue, green, red */
        frame[3 * (15 * 72 + 71) + 1] = 0xFF; /* green, bottom right */
        front_display_draw(srv, frame.data());
        ASSERT_TRUE(wait_for(expected(frame, 100), 10));
        char error[256] = "";
        ASSERT_TRUE(host_screenshot_write(directory, error, sizeof(error))) << error;
    });
    expect_clean(result);

    std::string path = std::string(directory) + "/front.png";
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    EXPECT_EQ(image.width, 576u);
    EXPECT_EQ(image.height, 128u);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    auto at = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = &pixels[(y * 576 + x) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    for(uint32_t y = 0; y < 8; y++) {
        for(uint32_t x = 0; x < 8; x++) {
            ASSERT_EQ(at(x, y), (std::vector<int>{255, 255, 255}));
            ASSERT_EQ(at(8 + x, y), (std::vector<int>{255, 0, 0}));
            ASSERT_EQ(at(16 + x, y), (std::vector<int>{0, 0, 0}));
            ASSERT_EQ(at(568 + x, 120 + y), (std::vector<int>{0, 255, 0}));
        }
    }
}

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

/* Falling edges of the matrix supply line: each is one power cycle. */
int g_supply_drops = 0;

void on_supply_edge(bool level, uint64_t, void*) {
    if(!level) g_supply_drops++;
}

} // namespace

/* A port whose ends come late on kernel time (as the firmware sees a busy host) still starts:
 * the waits are measured on that time and the warm-up waits as long as frames keep ending. */
TEST_F(FrontDisplay, APortThatAnswersLateStillStarts) {
    host_board_fault_set("led_port_late", true);
    TizoTestResult result = tizo_test_run([] {
        FrontDisplaySrv* srv = start_service();
        EXPECT_TRUE(srv->enabled);
        HostLedChainStatus status = host_led_chain_status();
        EXPECT_TRUE(status.operating);
        EXPECT_EQ(status.vsyncs, 10u);
        Frame frame = random_frame(80);
        front_display_draw(srv, frame.data());
        EXPECT_TRUE(wait_for(expected(frame, 100), 100));
    });
    host_board_fault_set("led_port_late", false);
    expect_clean(result);
    EXPECT_EQ(result.log.find("did not"), std::string::npos) << result.log;
}

/* A matrix that does not start is tried a few times, then stays dark: its own power cycles
 * never come back as supply edges that start it all over again. A real rise of the supply
 * later starts it. Meanwhile the GUI's draws never wait for the service. */
TEST_F(FrontDisplay, AFailedStartIsRetriedAFewTimesThenWaitsForTheSupply) {
    host_board_fault_set("led_port_stalled", true);
    g_supply_drops = 0;
    TizoTestResult result = tizo_test_run([] {
        host_gpio_watch(kSupplyPort, kSupplyPin, on_supply_edge, nullptr);
        FrontDisplaySrv* srv = start_service();
        EXPECT_FALSE(srv->enabled);
        /* The line's set-up takes it low once; then each start after the first cycles it. */
        EXPECT_EQ(g_supply_drops, 1 + FRONT_DISPLAY_START_ATTEMPTS - 1);
        tizo_delay_ms(3000);
        EXPECT_EQ(g_supply_drops, 1 + FRONT_DISPLAY_START_ATTEMPTS - 1) << "no power-cycle loop";
        EXPECT_FALSE(srv->enabled);

        /* The supply drops and returns: one more bounded round, during which a draw returns at
         * once. */
        host_gpio_drive(kSupplyPort, kSupplyPin, 0);
        tizo_delay_ms(5);
        host_gpio_drive(kSupplyPort, kSupplyPin, -1);
        tizo_delay_ms(1);
        Frame frame = random_frame(90);
        uint32_t before = tizo_get_tick();
        front_display_draw(srv, frame.data());
        EXPECT_LE(tizo_get_tick() - before, 1u);
        tizo_delay_ms(3000);
        EXPECT_FALSE(srv->enabled);
        EXPECT_EQ(g_supply_drops, 2 + 2 * FRONT_DISPLAY_START_ATTEMPTS - 1);

        /* With the port working again, the next rise starts the matrix with that frame. */
        host_board_fault_set("led_port_stalled", false);
        host_gpio_drive(kSupplyPort, kSupplyPin, 0);
        tizo_delay_ms(5);
        host_gpio_drive(kSupplyPort, kSupplyPin, -1);
        EXPECT_TRUE(wait_for(expected(frame, 100), 500));
        EXPECT_TRUE(srv->enabled);
        host_gpio_unwatch(kSupplyPort, kSupplyPin, on_supply_edge, nullptr);
    });
    host_board_fault_set("led_port_stalled", false);
    expect_clean(result);
    EXPECT_EQ(count_of(result.log, "LED driver did not start"), 2u) << result.log;
    EXPECT_EQ(count_of(result.log, "LED driver start 3 of 3 failed"), 2u) << result.log;
}
