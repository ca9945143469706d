/*
 * Runs the light sensor driver, and the HAL light sensor calls, against a simulated board. Counts
 * are either forced directly, which pins down the lux equation, or derived by the board from a
 * light level and infrared ratio, which checks driver and light model against each other. Each
 * test initialises the sensor and waits 110 ms before it expects real counts, as one integration
 * takes about 102.6 ms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <bh1730.h>
#include <hal_testing.h>
#include <host_board.h>
#include <host_board_chips.h>
#include <host_board_i2c.h>
#include <tizo.h>
#include <tizo_hal.h>

namespace {

TizoHalI2cBusHandle* const kBus = &tizo_hal_i2c_handle_1;

} // namespace

// Each row lands in a different branch of the conversion, with the products written out: 1000 and
// 1500 have a ratio of 1.5, so 0.276 * 1000 - 0.13 * 1500 is 276 - 195. For 1000 and 2125 the sum
// would be 276 - 276.25, which has to come out as 0.
TEST(Bh1730, CountsConvertToLuxByTheirRatio) {
    HalTestDataDir dir;
    const float scale = 102.6f / 102.5696f;
    const struct {
        uint16_t data0, data1;
        float lux;
    } cases[] = {
        {100, 20, (129.0f - 54.66f) * scale},
        {100, 40, (79.5f - 34.36f) * scale},
        {1000, 800, (510.0f - 276.0f) * scale},
        {1000, 1500, (276.0f - 195.0f) * scale},
        {100, 250, 0.0f},
        {0, 50, 0.0f},
        /* The last segment dips below zero just before its end. */
        {1000, 2125, 0.0f},
    };
    TizoTestResult r = hal_test_run_on_board([&] {
        ASSERT_TRUE(bh1730_init(kBus));
        tizo_delay_ms(110);
        for(const auto& c : cases) {
            host_bh1730_set_raw(c.data0, c.data1);
            // Starting from a negative value exposes a read that reports success without storing a
            // result.
            float lux = -1;
            ASSERT_TRUE(bh1730_read_lux(kBus, &lux));
            EXPECT_NEAR(lux, c.lux, 0.01f) << c.data0 << "/" << c.data1;
            EXPECT_GE(lux, 0.0f);
        }
        host_bh1730_set_raw(1234, 321);
        uint16_t raw = 0;
        ASSERT_TRUE(bh1730_read_raw_data0(kBus, &raw));
        EXPECT_EQ(raw, 1234);
        ASSERT_TRUE(bh1730_read_raw_data1(kBus, &raw));
        EXPECT_EQ(raw, 321);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Bh1730, TheWorldsLightReadsBackAfterOneIntegration) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        HostBoardWorld w = host_board_world();
        w.lux = 640.0f;
        w.ir_ratio = 0.2f;
        host_board_set_world(&w);
        ASSERT_TRUE(bh1730_init(kBus));
        float lux = -1;
        // Read straight after init, before one integration has passed: the call must succeed and
        // give 0, not fail.
        ASSERT_TRUE(bh1730_read_lux(kBus, &lux));
        EXPECT_EQ(lux, 0.0f);
        tizo_delay_ms(110);
        ASSERT_TRUE(bh1730_read_lux(kBus, &lux));
        // The counts are whole numbers, and at this ratio one visible count is worth 1.29 lux and
        // one infrared count 2.733, so an exact match cannot be expected.
        EXPECT_NEAR(lux, 640.0f, 3.0f);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(HalLightSensor, WavelengthsSelectTheChannelsAndOthersTouchNoBus) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        ASSERT_TRUE(tizo_hal_light_sensor_init(kBus));
        tizo_delay_ms(110);
        host_bh1730_set_raw(500, 77);
        uint16_t value = 0;
        ASSERT_TRUE(tizo_hal_light_sensor_read_raw(kBus, TizoHalLightSensorLightWavelength600nm, &value));
        EXPECT_EQ(value, 500);
        ASSERT_TRUE(tizo_hal_light_sensor_read_raw(kBus, TizoHalLightSensorLightWavelength840nm, &value));
        EXPECT_EQ(value, 77);
        // The count of bus starts is taken before the call with an unsupported wavelength, to show
        // that it is refused without any traffic.
        uint32_t starts = host_i2c_stats().starts;
        EXPECT_FALSE(tizo_hal_light_sensor_read_raw(kBus, (TizoHalLightSensorLightWavelength)2, &value));
        EXPECT_EQ(host_i2c_stats().starts, starts);
        float lux;
        ASSERT_TRUE(tizo_hal_light_sensor_read_lux(kBus, &lux));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The board's light model must give counts the chip could give for every ratio, including the
 * stretch where the chip's own equation reads below zero (2.123..2.13) and past its end. */
TEST(Bh1730, TheLightModelGivesClampedCountsForEveryRatio) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run_on_board([] {
        ASSERT_TRUE(bh1730_init(kBus));
        tizo_delay_ms(110);
        std::vector<float> ratios;
        for(int i = 0; i <= 1000; i++) ratios.push_back(i / 100.0f);
        // Adds points inside the narrow stretch that the 0.01 steps jump over, plus negative and
        // non-finite ratios.
        for(float x : {2.1230769f, 2.124f, 2.125f, 2.1299f, -1.0f, NAN, INFINITY}) ratios.push_back(x);
        // The largest level drives the counts into their limit: at ratio 0 it would need about
        // 200000 / 1.29, or 155000 visible counts, where 65535 is the most that fits.
        for(float lux : {5.0f, 640.0f, 200000.0f}) {
            for(float ratio : ratios) {
                HostBoardWorld w = host_board_world();
                w.lux = lux;
                w.ir_ratio = ratio;
                host_board_set_world(&w);
                uint16_t d0 = 0, d1 = 0;
                ASSERT_TRUE(bh1730_read_raw_data0(kBus, &d0));
                ASSERT_TRUE(bh1730_read_raw_data1(kBus, &d1));
                /* Infrared is the visible count times the ratio, until either saturates. */
                double effective = std::isfinite(ratio) && ratio > 0 ? ratio : 0.0;
                double expected = std::min(65535.0, d0 * effective);
                // Once the visible count is capped it no longer reflects the light, so the
                // infrared count cannot be predicted from it.
                if(d0 < 65535) {
                    // The tolerance allows one count for rounding the infrared value, plus the
                    // ratio, which is how far an error of one visible count moves the expected
                    // value.
                    EXPECT_NEAR(d1, expected, 1.0 + effective) << lux << " lux, ratio " << ratio;
                }
                EXPECT_GT(d0, 0) << lux << " lux, ratio " << ratio;
                float measured = -1;
                ASSERT_TRUE(bh1730_read_lux(kBus, &measured));
                EXPECT_TRUE(std::isfinite(measured) && measured >= 0) << ratio;
            }
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}
