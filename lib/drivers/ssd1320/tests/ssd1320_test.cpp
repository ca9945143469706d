/*
 * Runs the SSD1320 driver against an emulated controller that records its commands, pixels and
 * supply state. The cases compare that record with the driver's own table and with frames built
 * here. Each case starts its own board run, and those that need a working panel call ssd1320_init
 * first. Table crashes are read from the run's result, since nothing after the crash executes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <hal_testing.h>
#include <host_board.h>
#include <host_board_chips.h>
#include <ssd1320.h>
#include <tizo.h>
#include <tizo_hal.h>

namespace {

TizoHalSpiBusHandle* const kSpi = &tizo_hal_spi_bus_handle_back_display;

// The first call, without a buffer, gives the length; the second fills a vector of that size.
std::vector<uint8_t> command_log() {
    std::vector<uint8_t> log(host_ssd1320_command_log(nullptr, 0));
    host_ssd1320_command_log(log.data(), log.size());
    return log;
}

} // namespace

TEST(Ssd1320, InitSendsTheTableClearsAndTurnsTheDisplayOn) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        ASSERT_TRUE(ssd1320_init(kSpi));
        HostSsd1320State state = host_ssd1320_state();
        EXPECT_TRUE(state.panel_supply);
        EXPECT_TRUE(state.display_on);
        EXPECT_EQ(state.contrast, 0x27);
        // One frame of pixel data exactly: the zeros of the clear.
        EXPECT_EQ(state.data_bytes, (uint32_t)SSD1320_FRAME_SIZE);
        /* The controller decoded the table entry by entry, then the window, then display on. */
        std::vector<uint8_t> expected;
        // Steps over each count byte and collects the n + 1 bytes behind it. Waits (254) need no
        // handling because this table has none.
        for(size_t i = 0; display_init_table_ssd1320[i] != 255;) {
            size_t n = display_init_table_ssd1320[i] + 1u;
            expected.insert(expected.end(), display_init_table_ssd1320 + i + 1, display_init_table_ssd1320 + i + 1 + n);
            i += n + 1;
        }
        const uint8_t tail[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F, 0xAF};
        expected.insert(expected.end(), tail, tail + sizeof(tail));
        EXPECT_EQ(command_log(), expected);
        // 18 table entries, two window commands and display on.
        EXPECT_EQ(host_ssd1320_state().commands, 21u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Ssd1320, ARunningPanelKeepsABoundedCommandLog) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        ASSERT_TRUE(ssd1320_init(kSpi));
        std::vector<uint8_t> start = command_log();
        /* Each contrast change is two command bytes: far more than the log keeps. */
        for(int i = 0; i < 40000; i++) ASSERT_TRUE(ssd1320_set_contrast(kSpi, (uint8_t)i));
        std::vector<uint8_t> log = command_log();
        EXPECT_LE(log.size(), 64u * 1024u);
        EXPECT_GT(log.size(), 60u * 1024u);
        ASSERT_GE(log.size(), start.size());
        EXPECT_TRUE(std::equal(start.begin(), start.end(), log.begin())) << "the start-up sequence stays first";
        // 39999 wraps to 63 in a byte, so the last change still reached the controller although
        // the log is full.
        EXPECT_EQ(host_ssd1320_state().contrast, (uint8_t)39999);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Ssd1320, AFrameLandsPixelForPixel) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        ASSERT_TRUE(ssd1320_init(kSpi));
        static uint8_t frame[SSD1320_FRAME_SIZE];
        for(int y = 0; y < SSD1320_HEIGHT; y++) {
            for(int x = 0; x < SSD1320_WIDTH; x += 2) {
                uint8_t left = (uint8_t)((x + y) & 0xF), right = (uint8_t)((x * 3 + y) & 0xF);
                // The left pixel takes the low half of the byte. At x = 2, y = 1 the pair is 3 and
                // 7, stored as 0x73 in byte 81.
                frame[y * (SSD1320_WIDTH / 2) + x / 2] = (uint8_t)(left | (right << 4));
            }
        }
        ASSERT_TRUE(ssd1320_draw(kSpi, frame));
        static uint8_t shown[HOST_SSD1320_WIDTH * HOST_SSD1320_HEIGHT];
        host_ssd1320_frame(shown);
        for(int y = 0; y < SSD1320_HEIGHT; y++) {
            for(int x = 0; x < SSD1320_WIDTH; x++) {
                uint8_t want = x % 2 ? (uint8_t)(((x - 1) * 3 + y) & 0xF) : (uint8_t)((x + y) & 0xF);
                ASSERT_EQ(shown[y * SSD1320_WIDTH + x], want) << x << "," << y;
            }
        }
        ASSERT_TRUE(ssd1320_set_contrast(kSpi, 0x80));
        EXPECT_EQ(host_ssd1320_state().contrast, 0x80);
        ASSERT_TRUE(ssd1320_sleep_mode(kSpi, true));
        EXPECT_FALSE(host_ssd1320_state().display_on);
        // The clear is sent while the display sleeps and must still reach its memory.
        ASSERT_TRUE(ssd1320_clear(kSpi));
        host_ssd1320_frame(shown);
        for(uint8_t p : shown) ASSERT_EQ(p, 0);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Ssd1320, BadTablesCrashAndAStalledBusFailsInTime) {
    HalTestDataDir dir;
    TizoTestResult bad = hal_test_run_on_board([] {
        // 16 is the first count that is too large; 15 still passes.
        const uint8_t table[] = {16, 0xAE, 255};
        ssd1320_send_table(kSpi, table, sizeof(table));
    });
    EXPECT_EQ(bad.crash_message, "SSD1320: bad table entry");
    TizoTestResult short_table = hal_test_run_on_board([] {
        // Count 2 asks for three bytes and only two follow: 1 + 2 + 1 is 4, past the size of 3.
        const uint8_t table[] = {2, 0x81, 0x10};
        ssd1320_send_table(kSpi, table, sizeof(table));
    });
    EXPECT_EQ(short_table.crash_message, "SSD1320: table runs past its end");
    TizoTestResult wait = hal_test_run_on_board([] {
        // Waits 20 ms, then count 0 sends the single byte 0xAF, display on.
        const uint8_t table[] = {254, 20, 0, 0xAF, 255};
        uint32_t start = tizo_get_tick();
        ASSERT_TRUE(ssd1320_send_table(kSpi, table, sizeof(table)));
        EXPECT_GE(tizo_get_tick() - start, 20u);
        EXPECT_TRUE(host_ssd1320_state().display_on);
    });
    EXPECT_TRUE(wait.finished) << wait.log;
    TizoTestResult stalled = hal_test_run_on_board([] {
        host_board_fault_set("spi_stalled", true);
        uint32_t start = tizo_get_tick();
        EXPECT_FALSE(ssd1320_set_contrast(kSpi, 1));
        // The call gives up after the 100 ms transfer time-out, with 2 ms of slack for the tick.
        EXPECT_NEAR(tizo_get_tick() - start, 100, 2);
        host_board_fault_set("spi_stalled", false);
    });
    EXPECT_TRUE(stalled.finished) << stalled.log;
}
