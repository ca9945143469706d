#include <gtest/gtest.h>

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
        ASSERT_TRUE(bh1730_read_lux(kBus, &lux));
        EXPECT_EQ(lux, 0.0f);
        tizo_delay_ms(110);
        ASSERT_TRUE(bh1730_read_lux(kBus, &lux));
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
        uint32_t starts = host_i2c_stats().starts;
        EXPECT_FALSE(tizo_hal_light_sensor_read_raw(kBus, (TizoHalLightSensorLightWavelength)2, &value));
        EXPECT_EQ(host_i2c_stats().starts, starts);
        float lux;
        ASSERT_TRUE(tizo_hal_light_sensor_read_lux(kBus, &lux));
    });
    EXPECT_TRUE(r.finished) << r.log;
}
