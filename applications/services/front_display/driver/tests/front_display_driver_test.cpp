/*
 * Checks the front matrix driver against a simulated LED driver chain, from pure encoding up to
 * whole runs with interrupts and timing. The encoder tests look at the bytes themselves; the chain
 * tests clock those bytes straight into the simulated chips and read back the picture; the run
 * tests go through the simulated port, DMA and row scan on a test kernel. Pictures are compared as
 * 16-bit red, green, blue values, worked out from the source frame through the driver's own gamma
 * table. The simulated chain is shared by the whole process, so the fixtures reset it before each
 * test, and the absolute counts of frames, Vsyncs and configuration writes rely on that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <host_board.h>
#include <host_board_gpio.h>
#include <host_kernel.h>
#include <led_chain.h>
#include <led_matrix_port.h>
#include <tizo_hal.h>
#include <tizo_hal_led_scan.h>
#include <hal_testing.h>
#include <tizo.h>
#include <tizo_test.h>

#include "front_display_driver_i.h"

namespace {

using Frame = std::vector<uint8_t>;

constexpr size_t kPixels = FRONT_DISPLAY_DRIVER_PIXELS;

// The same seed gives the same frame on every host, since the standard fixes the mt19937 sequence;
// a failing picture can therefore be reproduced from its seed alone.
Frame random_frame(uint32_t seed) {
    std::mt19937 random(seed);
    Frame frame(FRONT_DISPLAY_DRIVER_FRAME_SIZE);
    for(uint8_t& byte : frame) byte = (uint8_t)random();
    /* Some black pixels too, which take the encoder's short path. */
    for(size_t i = 0; i < kPixels; i += 7) memset(&frame[i * 3], 0, 3);
    return frame;
}

/* What the matrix must show for a frame: each channel through the gamma table, red first. */
std::vector<uint16_t> expected_picture(const Frame& frame, uint8_t brightness) {
    uint16_t gamma[256];
    // The table comes from the code under test, so a picture comparison does not prove the curve
    // itself; the fixed values in the gamma test do that.
    front_display_driver_build_gamma_lut(gamma, brightness);
    std::vector<uint16_t> picture(kPixels * 3);
    for(size_t i = 0; i < kPixels; i++) {
        // The frame holds blue, green, red and the picture red, green, blue, so the outer two
        // channels swap. For pixel 1, red is read from frame[5] and lands in picture[3].
        picture[i * 3 + 0] = gamma[frame[i * 3 + 2]];
        picture[i * 3 + 1] = gamma[frame[i * 3 + 1]];
        picture[i * 3 + 2] = gamma[frame[i * 3 + 0]];
    }
    return picture;
}

// The chain writes through a bare pointer and is given no length, so the vector must have its full
// size of three words per pixel before the call.
std::vector<uint16_t> chain_picture() {
    std::vector<uint16_t> picture(kPixels * 3);
    host_led_chain_picture(picture.data());
    return picture;
}

// Undoes the port encoding of one 16-bit word. Each byte carries four clocks, with data in bits 6,
// 4, 2 and 0 and the latch line in the odd bits, which are ignored here; the first byte holds the
// highest four data bits.
uint16_t word_at(const uint8_t* bytes) {
    uint16_t value = 0;
    for(int i = 0; i < 4; i++) {
        uint8_t b = bytes[i];
        // For 0x41, bit 6 moves to bit 3 and bit 0 stays, giving nibble 9; 0x55 gives 15, and
        // 0xAA, latch bits alone, gives 0.
        uint8_t nibble = (uint8_t)(((b >> 3) & 8) | ((b >> 2) & 4) | ((b >> 1) & 2) | (b & 1));
        value = (uint16_t)((value << 4) | nibble);
    }
    return value;
}

// Holds an encoded frame together with the two tables it was made from. The output buffer gets its
// size from the member initialiser, which runs before the constructor body, so the encoder has
// room to write when it is called.
struct Encoded {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(FRONT_DISPLAY_DRIVER_FRAME_BYTES);
    uint16_t gamma[256];
    uint16_t index[kPixels];

    Encoded(const Frame& frame, uint8_t brightness) {
        // Both tables must be filled before the encoder reads them; the arrays have no initial
        // values of their own.
        front_display_driver_build_gamma_lut(gamma, brightness);
        front_display_driver_build_index_lut(index);
        front_display_driver_encode_frame(bytes.data(), frame.data(), gamma, index);
    }
};

/* The scan's "outputs on" row values, as the start-up switches them on. */
void show_scan_rows() {
    host_led_chain_set_rows(front_display_scan_order, FRONT_DISPLAY_SCAN_LINES);
    host_led_chain_set_grey_clock(true);
}

/* The start-up configuration straight into the chain, as the driver's init sends it. */
void configure_chain() {
    uint8_t command[FRONT_DISPLAY_DRIVER_COMMAND_BYTES];
    // The steps go out in table order. One buffer serves them all, because each command is clocked
    // into the chain before the next is encoded over it.
    for(const LedDriverConfigStep& step : front_display_driver_config) {
        front_display_driver_encode_command(command, step.command, step.values);
        host_led_chain_clock_bytes(command, sizeof(command));
    }
}

} // namespace

TEST(FrontDisplayEncoder, GammaTableAndPixelOrderFollowTheMatrix) {
    uint16_t gamma[256];
    front_display_driver_build_gamma_lut(gamma, 100);
    // Sample points along the curve at full brightness: input 128, about half, gives 9146, roughly
    // a seventh of 65535, and input 1 already rounds away to black.
    const std::pair<int, uint16_t> at_100[] = {{0, 0}, {1, 0}, {16, 24}, {64, 1262}, {128, 9146}, {192, 29131}, {255, 65535}};
    for(auto [index, value] : at_100) EXPECT_EQ(gamma[index], value) << "entry " << index;
    front_display_driver_build_gamma_lut(gamma, 50);
    // Brightness scales the output of the curve, not its input: half of 65535 is 32767.5 and the
    // fraction is dropped.
    EXPECT_EQ(gamma[255], 32767);
    front_display_driver_build_gamma_lut(gamma, 200);
    EXPECT_EQ(gamma[255], 65535) << "above 100 acts as 100";

    uint16_t index[kPixels];
    front_display_driver_build_index_lut(index);
    // Stream position to column and row. Neighbouring positions step through the three 24-column
    // blocks, right block first; every 48 positions the column moves on by one. Rows run from 15
    // down, but position 24 is row 0, so the order is not one plain descent. Position 1151 is
    // column 23, row 7, which is pixel 7 * 72 + 23 = 527.
    const std::pair<int, std::pair<int, int>> positions[] = {
        {0, {48, 15}}, {1, {24, 15}}, {2, {0, 15}}, {3, {48, 14}}, {48, {49, 15}}, {49, {25, 15}}, {50, {1, 15}},
        {24, {48, 0}}, {1151, {23, 7}},
    };
    for(auto [p, xy] : positions) {
        EXPECT_EQ(index[p], xy.second * 72 + xy.first) << "position " << p;
    }
    // As many entries as pixels, each in range and none repeated, means that every pixel is sent
    // exactly once.
    std::vector<bool> seen(kPixels);
    for(uint16_t pixel : index) {
        // Must be fatal: an entry out of range would index past the end of the seen vector on the
        // next line.
        ASSERT_LT(pixel, kPixels);
        EXPECT_FALSE(seen[pixel]) << "pixel " << pixel << " twice";
        seen[pixel] = true;
    }
}

// Frames of one colour give the same word for every channel, so data and latch can be checked here
// without depending on the pixel order.
TEST(FrontDisplayEncoder, FrameStreamCarriesOneLatchPerTransfer) {
    struct Case {
        const char* name;
        uint8_t fill;
        uint8_t brightness;
        uint16_t word;
    } cases[] = {
        {"black", 0, 100, 0},
        {"white at full brightness", 255, 100, 0xFFFF},
        {"white at brightness 0", 255, 0, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame(FRONT_DISPLAY_DRIVER_FRAME_SIZE, c.fill);
        Encoded encoded(frame, c.brightness);
        for(size_t t = 0; t < FRONT_DISPLAY_DRIVER_TRANSFERS; t++) {
            const uint8_t* transfer = &encoded.bytes[t * FRONT_DISPLAY_DRIVER_TRANSFER_BYTES];
            for(int w = 0; w < 9; w++) {
                const uint8_t* word = transfer + w * 4;
                ASSERT_EQ(word_at(word), c.word) << "transfer " << t << " word " << w;
                // Joins the latch bits of all 16 clocks of the word; zero means the latch line
                // stayed low throughout.
                uint8_t latch = (uint8_t)((word[0] | word[1] | word[2] | word[3]) & 0xAA);
                if(w < 8) {
                    ASSERT_EQ(latch, 0) << "transfer " << t << " word " << w;
                } else {
                    // Bit 1 is the latch bit that travels with data bit 0, the last clock of the
                    // byte. A latch one clock longer would also set bit 3 and give 0x0A.
                    ASSERT_EQ(word[3] & 0xAA, 0x02) << "DataLatch: the final clock only";
                    ASSERT_EQ((word[0] | word[1] | word[2]) & 0xAA, 0);
                }
            }
        }
        // With all data zero every byte is known in full: 0x02 at bytes 35, 71, 107 and so on, the
        // last byte of each 36-byte transfer, and zero elsewhere.
        if(c.fill == 0) {
            for(size_t i = 0; i < encoded.bytes.size(); i++) {
                ASSERT_EQ(encoded.bytes[i], (i % 36 == 35) ? 0x02 : 0x00) << "byte " << i;
            }
        }
    }
}

// A command is ten words: the Preactive word, then nine words with the three values repeated. What
// is shifted in first ends up farthest along the chain, so the values go out in reverse.
TEST(FrontDisplayEncoder, ConfigurationCommandsPutValueZeroInTheNearestChip) {
    uint8_t command[FRONT_DISPLAY_DRIVER_COMMAND_BYTES];
    const uint16_t values[3] = {0x7FFF, 0x73FF, 0x5FFF};
    front_display_driver_encode_command(command, LedDriverCmdWriteCfg2, values);
    EXPECT_EQ(word_at(command), 0);
    // 0x0A has two latch bits set and the three 0xAA bytes after it four each, which makes the 14
    // clocks.
    EXPECT_EQ(command[0] & 0xAA, 0x0A) << "Preactive: latch high for the last 14 clocks";
    EXPECT_EQ(command[1] & 0xAA, 0xAA);
    EXPECT_EQ(command[2] & 0xAA, 0xAA);
    EXPECT_EQ(command[3] & 0xAA, 0xAA);
    for(int w = 1; w < 10; w++) {
        const uint8_t* word = command + w * 4;
        // Word 1 carries values[2], word 2 values[1] and word 3 values[0]; word 9 again carries
        // values[0], which stops in the nearest chip.
        EXPECT_EQ(word_at(word), values[2 - (w - 1) % 3]) << "word " << w;
        uint32_t latch = 0;
        for(int i = 0; i < 4; i++) latch = (latch << 8) | (word[i] & 0xAA);
        // 0x0AAA has six bits set, two in the third byte and four in the fourth, so the latch is
        // high for the last six clocks of the word.
        EXPECT_EQ(latch, w == 9 ? 0x0AAAu : 0u) << "word " << w << ": only the tenth word latches, for 6 clocks";
    }

    // The configuration words are rebuilt from named bit fields, which ties the table's raw
    // numbers to the field layout. Fields not set here are zero through the empty initialiser.
    LedDriverCfg1 cfg1 = {};
    cfg1.data_mapping_en = 3;
    cfg1.scan_line = 23;
    LedDriverCfg2 cfg2 = {};
    cfg2.text_ghost_opt_dis = 1;
    cfg2.igain = 255;
    cfg2.i_div4n = 1;
    cfg2.blanking = 23;
    LedDriverCfg3 cfg3 = {};
    cfg3.test_cfg = 3;
    cfg3.up_sel = 1;
    cfg3.pwm_add = 15;
    cfg3.reg_en = 1;
    cfg3.test_12_14 = 4;
    LedDriverCfg4 cfg4 = {};
    cfg4.mapping_en = 1;
    cfg4.pwm_add_en = 1;
    EXPECT_EQ(front_display_driver_config[0].values[0], cfg1.raw);
    // A blanking of 23 belongs to the third value, the blue chips; the red and green words are
    // checked as they arrive in the chain.
    EXPECT_EQ(front_display_driver_config[1].values[2], cfg2.raw);
    EXPECT_EQ(front_display_driver_config[2].values[1], cfg3.raw);
    EXPECT_EQ(front_display_driver_config[3].values[0], cfg4.raw);
}

// Feeds encoded bytes straight into the simulated chips, without port, DMA or scan, so a failure
// here points at the encoding or at the chain model.
class LedChainDecode : public ::testing::Test {
protected:
    void SetUp() override { host_led_chain_reset(); }
};

TEST_F(LedChainDecode, StreamComesBackAsTheGammaMappedFrame) {
    configure_chain();
    // The status is a copy taken at this moment; after more bytes are clocked it has to be fetched
    // again.
    HostLedChainStatus status = host_led_chain_status();
    EXPECT_EQ(status.config_writes, 4u);
    EXPECT_TRUE(status.operating);
    EXPECT_EQ(status.rejected_commands, 0u);
    /* Red chips (value 0) blank 31, green 28, blue 23: nearest chip is red. */
    EXPECT_EQ(status.config[0][1], 0x7FFF);
    EXPECT_EQ(status.config[1][1], 0x73FF);
    EXPECT_EQ(status.config[2][1], 0x5FFF);
    // Chip 8 is at the far end, so this word has passed through the whole chain. Its high byte
    // 0x17 is 23, the scan_line value.
    EXPECT_EQ(status.config[8][0], 0x1730);

    show_scan_rows();
    // The brightness is also the seed, so each round has its own picture and one left over from
    // the round before would not match.
    for(uint8_t brightness : {100, 50, 7}) {
        SCOPED_TRACE(brightness);
        Frame frame = random_frame(brightness);
        Encoded encoded(frame, brightness);
        host_led_chain_clock_bytes(encoded.bytes.data(), encoded.bytes.size());
        EXPECT_EQ(chain_picture(), expected_picture(frame, brightness));
    }
    // One count for each stream clocked in; the configuration commands do not count as frames.
    EXPECT_EQ(host_led_chain_status().frames, 3u);
}

TEST_F(LedChainDecode, NothingShowsWithoutConfigurationRowsOrSupply) {
    Frame frame = random_frame(1);
    Encoded encoded(frame, 100);
    std::vector<uint16_t> black(kPixels * 3, 0);

    // The rows are switched on first, so that a black picture can only come from the chips.
    show_scan_rows();
    host_led_chain_clock_bytes(encoded.bytes.data(), encoded.bytes.size());
    EXPECT_EQ(chain_picture(), black) << "chips not enabled";

    /* A configuration word without the Preactive word before it is refused. */
    uint8_t command[FRONT_DISPLAY_DRIVER_COMMAND_BYTES];
    const uint16_t zero[3] = {};
    front_display_driver_encode_command(command, LedDriverCmdEnOp, zero);
    // Skipping four bytes leaves out exactly the Preactive word; the other nine words arrive
    // unchanged.
    host_led_chain_clock_bytes(command + 4, sizeof(command) - 4);
    EXPECT_EQ(host_led_chain_status().rejected_commands, 1u);
    EXPECT_FALSE(host_led_chain_status().operating);

    // The refused command must leave nothing behind: the normal sequence still works after it.
    configure_chain();
    host_led_chain_clock_bytes(encoded.bytes.data(), encoded.bytes.size());
    EXPECT_EQ(chain_picture(), expected_picture(frame, 100));

    uint8_t off[FRONT_DISPLAY_SCAN_LINES];
    memset(off, FRONT_DISPLAY_SCAN_ROW_OFF, sizeof(off));
    host_led_chain_set_rows(off, sizeof(off));
    EXPECT_EQ(chain_picture(), black) << "rows off";
    show_scan_rows();

    // The rows were switched on again just before, so the black picture comes from the lost chip
    // state and not from the row outputs.
    host_led_chain_set_powered(false);
    host_led_chain_set_powered(true);
    EXPECT_EQ(chain_picture(), black) << "the supply dropped: the chips forgot everything";
    EXPECT_FALSE(host_led_chain_status().operating);
}

TEST_F(LedChainDecode, VsyncRealignsAStreamThatLostItsPlace) {
    configure_chain();
    show_scan_rows();
    Frame frame = random_frame(3);
    Encoded encoded(frame, 100);
    /* Half a frame, as when a transfer is cut off, leaves the chips mid-frame ... */
    host_led_chain_clock_bytes(encoded.bytes.data(), encoded.bytes.size() / 2);
    // The chips are halfway through a frame, so they take the first half of this one as the end of
    // the frame before.
    host_led_chain_clock_bytes(encoded.bytes.data(), encoded.bytes.size());
    EXPECT_NE(chain_picture(), expected_picture(frame, 100));
    /* ... until a Vsync sends them back to the first channel. */
    const uint8_t vsync = FRONT_DISPLAY_DRIVER_VSYNC_BYTE;
    host_led_chain_clock_bytes(&vsync, 1);
    host_led_chain_clock_bytes(encoded.bytes.data(), encoded.bytes.size());
    EXPECT_EQ(chain_picture(), expected_picture(frame, 100));
}

namespace {

// Shared between the done interrupt and the test thread. It lives on the stack of the test body,
// so the driver must be shut down before that body returns.
struct DoneCounter {
    TizoSemaphore* done = nullptr;
    uint32_t count = 0;
};

// Counts before it releases, so a thread woken by the semaphore finds its own frame already
// counted.
void on_done(void* context) {
    DoneCounter* counter = static_cast<DoneCounter*>(context);
    counter->count++;
    tizo_semaphore_release(counter->done);
}

void expect_clean(const TizoTestResult& result) {
    EXPECT_TRUE(result.finished) << result.crash_message;
    EXPECT_FALSE(result.crashed) << result.crash_message;
}

/* A fresh hardware layer and board with the matrix supplied (the service's pin would release
 * the line to its pull-up; here the supply drives it). */
void bring_up_board() {
    hal_test_board_up();
    // The hardware layer comes up first, then the pin becomes an input, and only then does the
    // supply drive the line. The port and bit below must stay in step with this pin.
    tizo_hal_gpio_init_simple(&gpio_front_display_power_en, GpioModeInput);
    host_gpio_drive(&host_gpio_ports[1], 1u << 12, 1);
}

} // namespace

// Runs the driver as the service does, each test body inside its own test kernel run.
class FrontDisplayDriverRun : public ::testing::Test {
protected:
    HalTestDataDir data_dir;
    void SetUp() override { host_led_chain_reset(); }
    void TearDown() override {
        // Faults belong to the board and not to one test. gtest calls TearDown after a fatal
        // assertion too, so a stall cannot leak into the next test.
        host_board_fault_set("led_port_stalled", false);
        host_board_fault_set("led_scan_stalled", false);
    }
};

TEST_F(FrontDisplayDriverRun, FramesThroughPortAndScanShowWithGammaAndBrightness) {
    TizoTestResult result = tizo_test_run([] {
        bring_up_board();
        DoneCounter counter;
        // One slot, empty at the start: the first acquire waits for a real completion.
        counter.done = tizo_semaphore_alloc(1, 0);
        front_display_scan_init();
        // A failed ASSERT leaves only this lambda, not the test function, so the clean-up below is
        // skipped while the checks on the result still run.
        ASSERT_TRUE(front_display_driver_init(100));
        front_display_driver_set_update_callback(on_done, &counter);
        front_display_scan_start();
        EXPECT_EQ(host_led_chain_status().config_writes, 4u);
        EXPECT_TRUE(host_led_chain_status().operating);

        uint32_t started = tizo_get_tick();
        ASSERT_TRUE(front_display_driver_start());
        uint32_t warmup = tizo_get_tick() - started;
        // Eleven frames started 5 ms apart have ten gaps, hence at least 50 ms; the upper bound
        // leaves room for the last transfer and its wait.
        EXPECT_GE(warmup, 50u);
        EXPECT_LE(warmup, 80u);
        HostLedChainStatus status = host_led_chain_status();
        EXPECT_EQ(status.vsyncs, 10u);
        EXPECT_EQ(status.frames, 11u) << "ten warm-up frames and the one that switches the rows on";
        EXPECT_EQ(memcmp(status.rows, front_display_scan_order, sizeof(status.rows)), 0);
        EXPECT_EQ(counter.count, 0u) << "warm-up frames are not reported";
        EXPECT_FALSE(front_display_driver_is_busy());

        for(uint8_t brightness : {100, 30}) {
            // Must come before the send: the gamma table is read while the frame is encoded, so a
            // later change would miss this frame.
            front_display_driver_set_brightness(brightness);
            Frame frame = random_frame(brightness + 1u);
            front_display_driver_send_frame(frame.data());
            // Busy from the moment the transfer is armed, even though it still waits for the end
            // of a row pass.
            EXPECT_TRUE(front_display_driver_is_busy());
            // A transfer needs about 2.8 ms and the wait for the scan at most one pass, about 0.4
            // ms, so 10 ms is ample without hiding a stall.
            ASSERT_EQ(tizo_semaphore_acquire(counter.done, 10), TizoStatusOk);
            EXPECT_FALSE(front_display_driver_is_busy());
            EXPECT_EQ(chain_picture(), expected_picture(frame, brightness));
        }
        EXPECT_EQ(host_led_chain_status().vsyncs, 10u) << "no Vsync once warmed up";

        front_display_scan_deinit();
        front_display_driver_deinit();
        EXPECT_FALSE(host_led_chain_status().grey_clock);
        // Freed last, because the done callback releases this semaphore and must have no transfer
        // left to report.
        tizo_semaphore_free(counter.done);
    });
    expect_clean(result);
}

TEST_F(FrontDisplayDriverRun, EveryFrameStartsAtTheEndOfARowPass) {
    TizoTestResult result = tizo_test_run([] {
        bring_up_board();
        DoneCounter counter;
        counter.done = tizo_semaphore_alloc(1, 0);
        front_display_scan_init();
        ASSERT_TRUE(front_display_driver_init(100));
        front_display_driver_set_update_callback(on_done, &counter);
        front_display_scan_start();
        ASSERT_TRUE(front_display_driver_start());
        /* A frame sent at an odd moment still waits for the pass and then takes 2.7648 ms. */
        tizo_delay_us(123);
        // Nanoseconds of simulated time, since kernel ticks are too coarse for the bounds below.
        uint64_t before = host_kernel_time_ns();
        Frame frame = random_frame(9);
        front_display_driver_send_frame(frame.data());
        ASSERT_EQ(tizo_semaphore_acquire(counter.done, 10), TizoStatusOk);
        uint64_t elapsed = host_kernel_time_ns() - before;
        // 1152 pixels of three four-byte words make 13824 bytes, and at 200 ns a byte that is
        // 2764800 ns. The compare time is added because the frame starts only at the end of a
        // pass.
        EXPECT_GE(elapsed, 2764800u + TIZO_HAL_LED_SCAN_COMPARE_NS);
        // The worst case is a send just after a pass has ended, which waits for all 24 lines of
        // the next one; 1000 ns are left as slack.
        EXPECT_LE(elapsed, 2764800u + 24u * TIZO_HAL_LED_SCAN_LINE_NS + TIZO_HAL_LED_SCAN_COMPARE_NS + 1000u);
        EXPECT_EQ(chain_picture(), expected_picture(frame, 100));
        front_display_scan_deinit();
        front_display_driver_deinit();
        tizo_semaphore_free(counter.done);
    });
    expect_clean(result);
}

/* Row passes that the firmware runs on the scan's channel interrupt; none wait on the other passes. */
uint64_t row_passes_run() {
    // A running total, so callers compare two readings.
    return host_kernel_irq_event_count(16 + 60);
}

/* While nothing waits on the row passes the simulated scan runs none of them one by one (2315 a
 * second otherwise), yet the rows it shows follow the table, and a frame still starts at the end
 * of a pass. */
TEST_F(FrontDisplayDriverRun, AScanThatNobodyWaitsOnCostsNoEventsAndStillShowsItsRows) {
    TizoTestResult result = tizo_test_run([] {
        bring_up_board();
        DoneCounter counter;
        counter.done = tizo_semaphore_alloc(1, 0);
        front_display_scan_init();
        ASSERT_TRUE(front_display_driver_init(100));
        front_display_driver_set_update_callback(on_done, &counter);
        front_display_scan_start();
        ASSERT_TRUE(front_display_driver_start());
        Frame frame = random_frame(4);
        front_display_driver_send_frame(frame.data());
        ASSERT_EQ(tizo_semaphore_acquire(counter.done, 10), TizoStatusOk);

        uint64_t passes = row_passes_run();
        tizo_delay_ms(100);
        // At 2315 passes a second, 100 ms would bring about 231 events. One is allowed for a pass
        // already due when the count was taken.
        EXPECT_LE(row_passes_run() - passes, 1u) << "a still picture runs no pass events";
        EXPECT_EQ(chain_picture(), expected_picture(frame, 100));

        /* A change of the table shows once the pass under way has ended. */
        front_display_scan_output_enable(false);
        // A pass lasts about 0.43 ms, so 1 ms covers the rest of the one under way and a full pass
        // with the new table.
        tizo_delay_ms(1);
        uint8_t off[FRONT_DISPLAY_SCAN_LINES];
        memset(off, FRONT_DISPLAY_SCAN_ROW_OFF, sizeof(off));
        HostLedChainStatus status = host_led_chain_status();
        EXPECT_EQ(memcmp(status.rows, off, sizeof(off)), 0);
        EXPECT_EQ(chain_picture(), std::vector<uint16_t>(kPixels * 3, 0));
        front_display_scan_output_enable(true);
        tizo_delay_ms(1);
        status = host_led_chain_status();
        EXPECT_EQ(memcmp(status.rows, front_display_scan_order, sizeof(status.rows)), 0);

        /* The next frame waits for the end of a pass on the scan's own beat. */
        tizo_delay_us(123);
        // The same bounds as for a scan with every pass run: passes skipped in the simulation must
        // not shift the moment at which the next one ends.
        uint64_t before = host_kernel_time_ns();
        frame = random_frame(5);
        front_display_driver_send_frame(frame.data());
        ASSERT_EQ(tizo_semaphore_acquire(counter.done, 10), TizoStatusOk);
        uint64_t elapsed = host_kernel_time_ns() - before;
        EXPECT_GE(elapsed, 2764800u + TIZO_HAL_LED_SCAN_COMPARE_NS);
        EXPECT_LE(elapsed, 2764800u + 24u * TIZO_HAL_LED_SCAN_LINE_NS + TIZO_HAL_LED_SCAN_COMPARE_NS + 1000u);
        EXPECT_EQ(chain_picture(), expected_picture(frame, 100));
        // Sending a frame turned the pass interrupt on again; once the frame has ended the scan
        // must fall quiet a second time.
        passes = row_passes_run();
        tizo_delay_ms(100);
        EXPECT_LE(row_passes_run() - passes, 1u);
        front_display_scan_deinit();
        front_display_driver_deinit();
        tizo_semaphore_free(counter.done);
    });
    expect_clean(result);
}

// Each stall shows at a different step. Configuration needs only the port, so with the scan
// stalled init succeeds and the warm-up gives up; with the port stalled init itself fails.
TEST_F(FrontDisplayDriverRun, StalledHardwareEndsStartWithAnErrorInsteadOfAHang) {
    struct Case {
        const char* fault;
        bool init_ok;
        const char* log;
    } cases[] = {
        {"led_scan_stalled", true, "Warm-up stopped after 0 frames"},
        {"led_port_stalled", false, "Configuration command 4 did not go out"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Set before the board comes up, so the stall is there from the first command.
        host_board_fault_set(c.fault, true);
        TizoTestResult result = tizo_test_run([&] {
            bring_up_board();
            front_display_scan_init();
            bool init_ok = front_display_driver_init(100);
            EXPECT_EQ(init_ok, c.init_ok);
            front_display_scan_start();
            if(init_ok) {
                uint32_t started = tizo_get_tick();
                EXPECT_FALSE(front_display_driver_start());
                // The limit counts from the last completed frame. Here none completes, so it runs
                // from the start, with 10 ms of margin.
                EXPECT_LE(tizo_get_tick() - started, FRONT_DISPLAY_DRIVER_START_TIMEOUT_MS + 10u);
            }
            // Runs after a failed init and a failed start alike: both leave hardware set up, and a
            // frame still armed by the warm-up must no longer count as busy.
            front_display_scan_deinit();
            front_display_driver_deinit();
            EXPECT_FALSE(front_display_driver_is_busy());
        });
        expect_clean(result);
        EXPECT_NE(result.log.find(c.log), std::string::npos) << result.log;
        // Cleared here as well as in TearDown, so that the next case meets only its own fault.
        host_board_fault_set(c.fault, false);
    }
}

TEST_F(FrontDisplayDriverRun, SendingWhileATransferIsInFlightIsACrash) {
    TizoTestResult result = tizo_test_run([] {
        bring_up_board();
        front_display_scan_init();
        ASSERT_TRUE(front_display_driver_init(100));
        front_display_scan_start();
        ASSERT_TRUE(front_display_driver_start());
        Frame frame = random_frame(5);
        front_display_driver_send_frame(frame.data());
        // Nothing waits between the two sends, and a transfer takes more than 2.7 ms, so the first
        // is still in flight.
        front_display_driver_send_frame(frame.data());
    });
    // The run ends inside the second send, so no deinit follows; the next test brings up a fresh
    // board.
    EXPECT_TRUE(result.crashed);
}
