/*
 * Tests the averaging alone and then the whole service on a simulated board. The service tests
 * start the power and sensor threads inside a run, change the simulated light or inject a fault,
 * wait for some sampling periods and compare the published levels with the queries. Log text is
 * checked after the run has ended.
 */
#include <gtest/gtest.h>

#include <vector>

#include <hal_testing.h>
#include <host_board.h>
#include <host_board_chips.h>
#include <host_board_i2c.h>
#include <power.h>
#include <tizo_hal.h>

#include "light_sensor_i.h"

namespace {

// Reads the whole world back and changes one field, so the other simulated conditions stay as they
// are.
void set_lux(float lux) {
    HostBoardWorld w = host_board_world();
    w.lux = lux;
    host_board_set_world(&w);
}

/* Power first (the light sensor waits for its record on the shared bus), then the service. */
TizoPubSub* start_services(std::function<void()> setup = {}) {
    // The pointer is a global that an earlier test may have left set; without the reset a query
    // could reach that test's instance.
    light_sensor_instance = nullptr;
    hal_test_board_up();
    // Runs once the board is up but before the threads start, so the first sample already sees the
    // conditions set here.
    if(setup) setup();
    TizoThread* power = tizo_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
    tizo_thread_start(power);
    TizoThread* sensor = tizo_thread_alloc_ex("LightSensorSrv", 1024, light_sensor_srv, nullptr);
    tizo_thread_start(sensor);
    // Waits until the service has created the record; by then light_sensor_instance is set too, so
    // tests can call the queries at once.
    TizoPubSub* opened = static_cast<TizoPubSub*>(tizo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    tizo_test_heap_mark();
    return opened;
}

/* The service keeps its averaging for ever; a test's goes with the test. */
void free_data(LightSensorData* data) {
    tizo_free(data->measurements);
    tizo_free(data);
}

/* The levels published while in scope (inside a test body). */
struct Levels {
    std::vector<uint8_t> seen;
    TizoPubSub* pubsub = nullptr;
    TizoPubSubSubscription* subscription = nullptr;
    // The subscription holds a pointer to this object, so it must end before the object goes, also
    // when an ASSERT leaves the test body early. An object that never subscribed has nothing to
    // undo.
    ~Levels() {
        if(subscription != nullptr) tizo_pubsub_unsubscribe(pubsub, subscription);
    }
    void subscribe(TizoPubSub* events) {
        pubsub = events;
        subscription = tizo_pubsub_subscribe(
            pubsub,
            [](const void* message, void* context) {
                const LightSensorEvent* e = static_cast<const LightSensorEvent*>(message);
                EXPECT_EQ(e->type, LightSensorEventTypeLightLevelChanged);
                static_cast<Levels*>(context)->seen.push_back(e->light_level.val);
            },
            this);
    }
};

} // namespace

TEST(LightSensorData, TheMeanMapsToLevelsOnALogScale) {
    const LightSensorDataConfig config = {5, 10, 10.0f, 10000.0f, true};
    // 0 and 5 lux are clamped up to 10, and 50000 down to 10000. Between them, 3000 lux gives
    // 5.704 * 10 / 6.908 = 8.26, so level 8.
    const struct {
        float lux;
        uint8_t level;
    } cases[] = {{0, 0}, {5, 0}, {10, 0}, {20, 1}, {100, 3}, {1000, 7}, {3000, 8}, {10000, 10}, {50000, 10}};
    TizoTestResult r = tizo_test_run([&] {
        for(const auto& c : cases) {
            LightSensorData* data = light_sensor_data_alloc(&config);
            // Five readings fill the window of five, so the mean is the reading itself and no
            // starting value is left in it.
            for(int i = 0; i < 5; i++) light_sensor_data_add(data, c.lux);
            EXPECT_EQ(light_sensor_data_get_level(data), c.level) << c.lux;
            free_data(data);
        }
        /* Slots not written yet hold the minimum. */
        LightSensorData* data = light_sensor_data_alloc(&config);
        light_sensor_data_add(data, 60.0f);
        // (60 + 4 * 10) / 5 = 20 lux, which maps to 1.003 and so to level 1.
        EXPECT_FLOAT_EQ(data->lux_mean, 20.0f);
        EXPECT_FLOAT_EQ(data->lux_instant, 60.0f);
        EXPECT_EQ(light_sensor_data_get_level(data), 1);
        free_data(data);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LightSensorService, AStepFromDarkClimbsALevelAtATime) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        TizoPubSub* pubsub = start_services([] { set_lux(0.0f); });
        Levels levels;
        levels.subscribe(pubsub);
        // Long enough for three samples, of which only the first changes the level.
        tizo_delay_ms(3500);
        /* Dark: clamped to 10 lux, level 0, published once (the service starts at 10). */
        EXPECT_EQ(levels.seen, std::vector<uint8_t>({0}));
        EXPECT_EQ(light_sensor_get_light_level().val, 0);
        set_lux(1000.0f);
        // Six periods replace all five slots, so no dark reading is left in the mean at the end.
        tizo_delay_ms(6000);
        // The mean climbs through about 200, 400, 600, 800 and 1000 lux, that is levels 4, 5, 6, 6
        // and 7. The second 6 is not published, so four new entries follow the initial 0; the
        // bound leaves one to spare.
        ASSERT_GE(levels.seen.size(), 4u);
        for(size_t i = 1; i < levels.seen.size(); i++) EXPECT_GT(levels.seen[i], levels.seen[i - 1]);
        EXPECT_EQ(levels.seen.back(), 7);
        EXPECT_NEAR(light_sensor_get_lux(), 1000.0f, 10.0f);
        EXPECT_NEAR(light_sensor_get_lux_instant(), 1000.0f, 10.0f);
        size_t before = levels.seen.size();
        // Far above lux_max, so the level has to stop at 10.
        set_lux(200000.0f);
        tizo_delay_ms(6000);
        EXPECT_EQ(levels.seen.back(), 10);
        EXPECT_GT(levels.seen.size(), before);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Light level changed: 10 -> 0"), std::string::npos) << r.log;
}

TEST(LightSensorService, RawReadsGoToTheSensorAndOtherWavelengthsDoNot) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        start_services();
        // Ends before the first sample is due at one second, as a sample's own transfer would
        // disturb the bus count compared below.
        tizo_delay_ms(500);
        host_bh1730_set_raw(4321, 99);
        uint16_t raw = 0;
        ASSERT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &raw));
        EXPECT_EQ(raw, 4321);
        ASSERT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength840nm, &raw));
        EXPECT_EQ(raw, 99);
        uint32_t starts = host_i2c_stats().starts;
        // The value 2 matches no case of the switch; the unchanged count of I2C starts shows that
        // the refusal came without bus traffic.
        EXPECT_FALSE(light_sensor_get_raw_data((LightSensorLightWavelength)2, &raw));
        EXPECT_EQ(host_i2c_stats().starts, starts);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(LightSensorService, AMissingSensorIsLoggedAndNeverSampled) {
    HalTestDataDir dir;
    // Set before the services start, so that initialization itself fails and sensor_alive stays
    // false.
    host_board_fault_set("light_sensor_absent", true);
    TizoTestResult r = hal_test_run([] {
        TizoPubSub* pubsub = start_services();
        Levels levels;
        levels.subscribe(pubsub);
        tizo_delay_ms(3000);
        EXPECT_TRUE(levels.seen.empty());
        // This is the level from allocation, not a measured one.
        EXPECT_EQ(light_sensor_get_light_level().val, 0);
    });
    host_board_fault_set("light_sensor_absent", false);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("[E][LightSensor] \033[0mFailed to initialize light sensor"), std::string::npos);

    TizoTestResult failing = hal_test_run([] {
        TizoPubSub* pubsub = start_services();
        // Lets one good sample through before subscribing, so its level change is not recorded in
        // levels.
        tizo_delay_ms(1500);
        Levels levels;
        levels.subscribe(pubsub);
        float before = light_sensor_get_lux();
        host_board_fault_set("light_sensor_absent", true);
        tizo_delay_ms(2000);
        host_board_fault_set("light_sensor_absent", false);
        // Exact equality is right for these floats: a failed reading returns before the mean is
        // touched.
        EXPECT_EQ(light_sensor_get_lux(), before);
        EXPECT_TRUE(levels.seen.empty());
    });
    EXPECT_TRUE(failing.finished) << failing.log;
    EXPECT_NE(failing.log.find("Failed to read light sensor"), std::string::npos);
}

TEST(LightSensorService, QueriesBeforeTheServiceCrash) {
    // A null instance is the state before the service has started.
    light_sensor_instance = nullptr;
    TizoTestResult r = tizo_test_run([] { light_sensor_get_lux(); });
    EXPECT_EQ(r.crash_message, "LightSensor: service not started");
}
