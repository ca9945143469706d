/*
 * Checks the power service from its pure conversion functions up to whole runs on a simulated
 * board. A service test passes a body to hal_test_run; the body starts the service with
 * power_test_start, alters the surroundings with power_test_world and lets time pass with
 * tizo_delay_ms so that the service can react. Results are read inside the body from PowerInfo,
 * PowerEvents and the charger's registers, and after it from the log, the board event and the
 * storage counter. Board faults are set outside the run and outlive it, so the tests that set one
 * clear it again afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <host_board_chips.h>
#include <tizo_hal.h>

#include "power_test_support.h"

namespace {

using Types = std::vector<PowerEventType>;

// Fixes the battery current at -300 mA by turning the automatic current off. At 300 mA the low
// load table applies alone, so a voltage given here maps directly to a charge: 3740 mV is 53 %.
void discharging_at(int32_t millivolts) {
    power_test_world([&](HostBoardWorld& w) {
        w.usb_connected = false;
        w.battery_mv = millivolts;
        w.battery_current_auto = false;
        w.battery_ma = -300;
    });
}

} // namespace

// Outside charging, the magnitude of the current places the reading between a 300 mA and a 2500 mA
// table. At 1400 mA, midway between them, 50 % lies at (3707 + 3563) / 2 = 3635 mV. Voltages past
// the ends of a table are held at 0 or 100, while a current past 2500 mA is extrapolated. The
// charge tables need both the charging flag and a positive current, which is why 3777 mV gives 50
// with 300 mA but 57 with -300 mA.
TEST(PowerConversions, ChargeFromTheTables) {
    const struct {
        uint32_t mv;
        int32_t ma;
        bool charging;
        uint8_t percent;
    } cases[] = {
        {2600, -300, false, 0},
        {2500, -300, false, 0},
        {4200, -300, false, 100},
        {4300, -2500, false, 100},
        {3707, -300, false, 50}, /* 300 mA: the low table alone */
        {3563, -2500, false, 50}, /* 2500 mA: the high table alone */
        {3740, -300, false, 53}, /* between two entries */
        {3707, 300, false, 50}, /* not charging: load tables whatever the sign */
        {3777, 300, true, 50}, /* charging with current: charge tables */
        {3777, -300, true, 57}, /* charging without a positive current: load tables */
        {3635, -1400, false, 50}, /* half way between the tables */
        {3000, -5000, false, 14}, /* beyond the high table: the line goes on */
    };
    for(const auto& c : cases) {
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.percent) << c.mv << " " << c.ma;
    }
}

// The argument is a percentage of the divider, and a higher one means a colder battery: about 59 %
// is 25 degrees, 70 % is below 10 and 40 % is above 45.
TEST(PowerConversions, ThermistorTemperaturesStayFiniteAndInRange) {
    EXPECT_NEAR(power_get_temperature_battery_celsius(59.18f), 25.0f, 0.2f);
    EXPECT_LT(power_get_temperature_battery_celsius(70.0f), 10.0f);
    EXPECT_GT(power_get_temperature_battery_celsius(40.0f), 45.0f);
    /* The ends of the divider: an open or shorted thermistor, and readings past them. */
    const float edges[] = {0.0f, 100.0f, -5.0f, 150.0f, 0.001f, 99.999f, 30.0f};
    for(float pct : edges) {
        float c = power_get_temperature_battery_celsius(pct);
        EXPECT_TRUE(std::isfinite(c)) << pct;
        EXPECT_GE(c, -40.0f) << pct;
        EXPECT_LE(c, 125.0f) << pct;
    }
    // The two ends must give exactly the limits, so a broken thermistor shows as an extreme
    // temperature and not as an infinity or NaN.
    EXPECT_EQ(power_get_temperature_battery_celsius(0.0f), 125.0f);
    EXPECT_EQ(power_get_temperature_battery_celsius(100.0f), -40.0f);
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateCritical), "Critical");
    // A value outside the enumeration still has to give a printable name.
    EXPECT_STREQ(power_battery_state_name((PowerBatteryState)7), "Unknown");
}

TEST(PowerService, StartsTheChargerAndPublishesItsRecord) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start();
        EXPECT_TRUE(power_is_usb_connected(power));
        EXPECT_TRUE(power_is_battery_ready(power));
        // Read before any delay, so these are the limits the configuration itself wrote. The input
        // limit can rise later, once the source's own current is applied.
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 500u);
        EXPECT_EQ(host_bq25798_charge_current_limit_ma(), 1500u);
        EXPECT_EQ(host_bq25798_charge_voltage_limit_mv(), 4200u);
        EXPECT_EQ(host_bq25798_register(0x28), 0xFE);
        // Long enough for a periodic update, so the record below holds measured values.
        tizo_delay_ms(1500);
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_TRUE(info.is_charging);
        EXPECT_FALSE(info.is_full_charged);
        EXPECT_TRUE(info.charge_enabled);
        EXPECT_FLOAT_EQ(info.voltage_battery, 3900.0f);
        EXPECT_EQ(info.current_battery, 1000);
        EXPECT_EQ(info.charge_ilim_battery, 1500u);
        EXPECT_NEAR(info.temperature_charger, 35.0f, 0.01f);
        EXPECT_NEAR(power_get_temperature_battery_celsius(info.temperature_battery), 25.0f, 0.5f);
        EXPECT_EQ(info.debug.charger_status.chg_stat, Bq25798ChargerStatusChargeStatFast);
        // Ties the published charge to the conversion function. The two agree exactly because the
        // first sample is not filtered and the simulated battery stays at 3900 mV.
        EXPECT_EQ(info.charge, power_get_battery_charge(3900, 1000, true));
    });
    EXPECT_TRUE(r.finished) << r.log;
    size_t a = r.log.find("[Power] \033[0mConfiguring interrupt source");
    size_t b = r.log.find("[Power] \033[0mInitializing charger");
    size_t c = r.log.find("[Power] \033[0mCharger is ready");
    size_t d = r.log.find("[Power] \033[0mBattery is present");
    size_t e = r.log.find("[Power] \033[0mRunning event loop");
    // A missing line gives npos, the largest size_t, so it could only pass as the last term of the
    // chain. The strict comparisons together with the check on e therefore prove that all five
    // lines exist and are in this order.
    EXPECT_TRUE(a < b && b < c && c < d && d < e && e != std::string::npos) << r.log;
}

TEST(PowerService, AnAbsentChargerStillLetsTheSystemStart) {
    HalTestDataDir dir;
    // Set before the run, so the charger is already missing when the service first tries to reach
    // it.
    host_board_fault_set("charger_absent", true);
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start();
        // Spans several periodic updates, each of which fails to read. The log check after the run
        // needs more than one failure to mean anything.
        tizo_delay_ms(3500);
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_EQ(info.voltage_battery, 0.0f);
        EXPECT_FALSE(info.debug.charger_status.vbus_present);
        /* It comes back (unconfigured, its ADC off): the status readings resume. */
        host_board_fault_set("charger_absent", false);
        tizo_delay_ms(1500);
        power_get_info(power, &info);
        EXPECT_TRUE(info.debug.charger_status.vbus_present);
    });
    host_board_fault_set("charger_absent", false);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("[E][Power] \033[0mCharger is absent"), std::string::npos);
    size_t first = r.log.find("Charger read failed");
    EXPECT_NE(first, std::string::npos);
    // Searching from one past the first match finds only a second message: repeated failures are
    // logged once, until the charger answers.
    EXPECT_EQ(r.log.find("Charger read failed", first + 1), std::string::npos);
    EXPECT_NE(r.log.find("Charger answers again"), std::string::npos);
}

TEST(PowerService, AConfigurationTheChargerRefusedIsMadeAgainOnceItTakesWrites) {
    HalTestDataDir dir;
    // Only writes are refused and reads still work, so the service sees a charger that is present
    // but has not taken its configuration.
    host_board_fault_set("charger_writes_nacked", true);
    TizoTestResult r = hal_test_run([] {
        power_test_start();
        EXPECT_NE(host_bq25798_register(0x28), 0xFE);
        tizo_delay_ms(2500);
        // The retries during these 2.5 seconds were refused as well, so the register is still not
        // the configured one.
        EXPECT_NE(host_bq25798_register(0x28), 0xFE);
        host_board_fault_set("charger_writes_nacked", false);
        // Leaves time for the next periodic retry, which must now succeed without a restart.
        tizo_delay_ms(1500);
        EXPECT_EQ(host_bq25798_register(0x28), 0xFE);
        EXPECT_EQ(host_bq25798_register(0x2E), 0x80);
        /* The source's 3 A, written again on top of the configuration's default. */
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 3000u);
    });
    host_board_fault_set("charger_writes_nacked", false);
    EXPECT_TRUE(r.finished) << r.log;
    const size_t failed = r.log.find("[E][Power] \033[0mCharger configuration failed: trying again");
    EXPECT_NE(failed, std::string::npos) << r.log;
    // The match begins at the level tag, 15 characters before the message text, so skipping 40
    // moves past the start of that text and the search finds only a second report. Failed retries
    // must stay silent.
    EXPECT_EQ(r.log.find("Charger configuration failed", failed + 40), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[I][Power] \033[0mCharger configured", failed), std::string::npos) << r.log;
}

TEST(PowerService, TheFirstSampleIsTakenAsItIsThenFiltered) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start();
        tizo_delay_ms(1500);
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_FLOAT_EQ(info.voltage_battery, 3900.0f);
        power_test_world([](HostBoardWorld& w) { w.battery_mv = 4000; });
        tizo_delay_ms(1000);
        power_get_info(power, &info);
        // One update moves the stored voltage a tenth of the way to the new reading: 3900 + (4000
        // - 3900) / 10 = 3910.
        EXPECT_NEAR(info.voltage_battery, 3910.0f, 0.01f);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* Whoever opens the record first (a status route, the updater's battery rule) is handed what the
 * charger said, not the zeroes of a battery never read, charging or not. */
TEST(PowerService, TheFirstOpenerGetsAReadingNotZeroes) {
    struct Case {
        bool usb;
        int32_t battery_mv;
        bool charging;
    };
    for(const Case& c : {Case{true, 3900, true}, Case{false, 3700, false}}) {
        HalTestDataDir dir;
        TizoTestResult r = hal_test_run([&c] {
            // The world is changed in the setup callback, before the service's thread exists, so
            // its very first reading already sees this case.
            Power* power = power_test_start([&c] {
                power_test_world([&c](HostBoardWorld& w) {
                    w.usb_connected = c.usb;
                    w.battery_mv = c.battery_mv;
                });
            });
            PowerInfo info;
            // There is deliberately no delay before this: the service has to take its first
            // reading before it creates the record.
            power_get_info(power, &info);
            EXPECT_FLOAT_EQ(info.voltage_battery, (float)c.battery_mv) << c.battery_mv;
            EXPECT_EQ(info.is_charging, c.charging) << c.battery_mv;
            EXPECT_GT(info.charge, 0) << c.battery_mv;
            EXPECT_EQ(info.voltage_usb > 0, c.usb) << c.battery_mv;
        });
        EXPECT_TRUE(r.finished) << r.log;
    }
}

TEST(PowerService, BatteryStatesFollowTheThresholds) {
    HalTestDataDir dir;
    TizoTestResult low = hal_test_run([] {
        // One millivolt below the 3300 mV boundary. The first sample is taken unfiltered, so the
        // state changes at once, and the list shows that the service begins in Normal and
        // publishes the stop before the start.
        Power* power = power_test_start([] { discharging_at(3299); });
        PowerEvents events;
        events.subscribe(power);
        tizo_delay_ms(1500);
        EXPECT_EQ(events.states(), Types({PowerEventBatteryNormalStop, PowerEventBatteryLowStart}));
    });
    EXPECT_TRUE(low.finished) << low.log;

    TizoTestResult critical = hal_test_run([] {
        Power* power = power_test_start([] { discharging_at(3099); });
        PowerEvents events;
        events.subscribe(power);
        tizo_delay_ms(1500);
        EXPECT_EQ(events.states(), Types({PowerEventBatteryNormalStop, PowerEventBatteryCriticalStart}));
        events.types.clear();
        /* 3300 mV or less keeps it critical. */
        power_test_world([](HostBoardWorld& w) { w.battery_mv = 3300; });
        // The filter closes a tenth of the gap per update, so going from 3099 to 3300 takes many
        // updates. After 120 of them the gap of 201 mV is below a thousandth of a millivolt, which
        // tests the boundary itself.
        tizo_delay_ms(120000);
        EXPECT_EQ(events.count(PowerEventBatteryCriticalStop), 0);
        power_test_world([](HostBoardWorld& w) { w.battery_mv = 3320; });
        tizo_delay_ms(60000);
        EXPECT_EQ(events.states(), Types({PowerEventBatteryCriticalStop, PowerEventBatteryLowStart}));
        events.types.clear();
        power_test_world([](HostBoardWorld& w) { w.battery_mv = 3600; });
        // After 60 updates about 0.2 % of the 280 mV gap remains, roughly half a millivolt, so the
        // filtered voltage is well inside Normal.
        tizo_delay_ms(60000);
        EXPECT_EQ(events.states(), Types({PowerEventBatteryLowStop, PowerEventBatteryNormalStart}));
        events.types.clear();
        /* Charging always counts as normal. */
        power_test_world([](HostBoardWorld& w) { w.battery_mv = 3000; });
        tizo_delay_ms(60000);
        // The fall to 3000 mV published its own stops and starts; they are dropped so that the
        // counts below cover the USB connection alone.
        events.types.clear();
        power_test_world([](HostBoardWorld& w) { w.usb_connected = true; });
        tizo_delay_ms(1500);
        EXPECT_EQ(events.count(PowerEventBatteryNormalStart), 1);
        EXPECT_EQ(events.count(PowerEventChargingStateUpdate), 1);
        EXPECT_EQ(events.count(PowerEventUsbConnectionStateUpdate), 1);
    });
    EXPECT_TRUE(critical.finished) << critical.log;
}

/* Without a battery the charger reads an empty terminal: no Low or Critical warnings, and a
 * battery pulled while Low ends the warning. */
TEST(PowerService, NoBatteryIsNeverLowOrCritical) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start([] {
            discharging_at(3200);
            // Overrides the USB state set by discharging_at but keeps its 3200 mV, a voltage that
            // would count as Low on battery power.
            power_test_world([](HostBoardWorld& w) { w.usb_connected = true; });
        });
        PowerEvents events;
        events.subscribe(power);
        host_board_remove_battery();
        // Spans several updates, so the count of one below also shows that a missing battery is
        // announced once and not on each update.
        tizo_delay_ms(5500);
        EXPECT_EQ(events.count(PowerEventBatteryLowStart), 0);
        EXPECT_EQ(events.count(PowerEventBatteryCriticalStart), 0);
        EXPECT_EQ(events.count(PowerEventBatteryNotPresent), 1);

        /* Discharging at 3200 mV is Low; pulling the battery (on USB) returns to Normal. */
        host_board_insert_battery();
        power_test_world([](HostBoardWorld& w) { w.usb_connected = false; });
        tizo_delay_ms(3000);
        EXPECT_EQ(events.count(PowerEventBatteryLowStart), 1);
        events.types.clear();
        // USB is connected before the battery is pulled, so the board is not left without a
        // supply.
        power_test_world([](HostBoardWorld& w) { w.usb_connected = true; });
        host_board_remove_battery();
        tizo_delay_ms(1500);
        EXPECT_EQ(events.states(), Types({PowerEventBatteryLowStop, PowerEventBatteryNormalStart}));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A VBUS edge is reported once, whichever of the charger's interrupt and the periodic update
 * reads it first (here the interrupt comes a second and a half late). */
TEST(PowerService, AUsbEdgeIsNeverLostBetweenInterruptAndUpdate) {
    HalTestDataDir dir;
    host_board_fault_set("charger_int_late", true);
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start();
        tizo_delay_ms(1500);
        PowerEvents events;
        events.subscribe(power);
        power_test_world([](HostBoardWorld& w) { w.usb_connected = false; });
        // Outlasts both the periodic update and the late interrupt. Two events here would mean
        // that both paths reported the same edge.
        tizo_delay_ms(3000);
        EXPECT_EQ(events.count(PowerEventUsbConnectionStateUpdate), 1);
        EXPECT_FALSE(power_is_usb_connected(power));
        power_test_world([](HostBoardWorld& w) { w.usb_connected = true; });
        tizo_delay_ms(3000);
        EXPECT_EQ(events.count(PowerEventUsbConnectionStateUpdate), 2);
        EXPECT_TRUE(power_is_usb_connected(power));
    });
    host_board_fault_set("charger_int_late", false);
    EXPECT_TRUE(r.finished) << r.log;
}

/* The charge is compared and stored from the same (filtered) voltage: a noisy reading must not
 * make it jump every second. */
TEST(PowerService, TheChargeDoesNotFlickerWithANoisyVoltage) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start([] { discharging_at(3740); });
        tizo_delay_ms(2500);
        PowerEvents events;
        events.subscribe(power);
        for(int i = 0; i < 20; i++) {
            // The raw voltage swings by 80 mV, but the filtered one barely moves: from 3740 it
            // goes to 3744 and then to 3739.6. A charge derived from the raw reading would change
            // on each pass.
            power_test_world([&](HostBoardWorld& w) { w.battery_mv = i % 2 ? 3700 : 3780; });
            tizo_delay_ms(1000);
        }
        EXPECT_LE(events.count(PowerEventChargeAmountUpdate), 2);
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_NEAR(info.charge, 52, 1);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(PowerService, PowerOffIsRefusedWithUsbAndShipsWithout) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start();
        PowerEvents events;
        events.subscribe(power);
        // A refusal must leave no trace: the wait and the count below show that storage was not
        // shut down after it either.
        EXPECT_FALSE(power_off(power));
        tizo_delay_ms(1500);
        EXPECT_EQ(power_test_storage_shutdowns(), 0);
        power_test_world([](HostBoardWorld& w) { w.usb_connected = false; });
        // Too short to count on the periodic update; the charger's interrupt has to deliver the
        // USB change.
        tizo_delay_ms(10);
        EXPECT_EQ(events.count(PowerEventUsbConnectionStateUpdate), 1);
        EXPECT_FALSE(power_is_usb_connected(power));
        EXPECT_TRUE(power_off(power));
        tizo_delay_ms(100);
        // Reached only if the board kept its power. The body is cut off when the run ends as
        // intended, so this test checks the board event instead of r.finished.
        ADD_FAILURE() << "still running";
    });
    EXPECT_EQ(hal_test_board_event(), "power off: charger ship mode");
    EXPECT_EQ(power_test_storage_shutdowns(), 1);
}

TEST(PowerService, AShipModeThatDoesNotHappenRestartsTheDevice) {
    HalTestDataDir dir;
    host_board_fault_set("charger_ship_ignored", true);
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start();
        power_test_world([](HostBoardWorld& w) { w.usb_connected = false; });
        tizo_delay_ms(10);
        EXPECT_TRUE(power_off(power));
        // Gives the service time to notice that the board is still powered and to fall back to a
        // reset.
        tizo_delay_ms(1500);
        ADD_FAILURE() << "still running";
    });
    host_board_fault_set("charger_ship_ignored", false);
    EXPECT_EQ(hal_test_board_event(), "reset");
    // The fallback must not shut storage down a second time.
    EXPECT_EQ(power_test_storage_shutdowns(), 1);
    EXPECT_NE(r.log.find("[E][Power] \033[0mShip mode did not take effect: restarting"), std::string::npos) << r.log;
}

TEST(PowerService, TheShippingFlagWaitsForUsbToGo) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start([] { tizo_hal_nvm_set_flag(TizoHalNvmFlagRebootIntoShippingMode); });
        // The flag is already consumed when the record appears, so a later restart does not enter
        // shipping mode again.
        EXPECT_FALSE(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagRebootIntoShippingMode));
        tizo_delay_ms(3000);
        EXPECT_TRUE(power_is_usb_connected(power));
        power_test_world([](HostBoardWorld& w) { w.usb_connected = false; });
        // A little over one second, enough for a periodic update even if the interrupt does not
        // trigger the switch-off.
        tizo_delay_ms(1100);
        ADD_FAILURE() << "still running";
    });
    EXPECT_EQ(hal_test_board_event(), "power off: charger ship mode");
    EXPECT_NE(r.log.find("Awaiting for USB to be disconnected to enter shipping mode..."), std::string::npos);
    EXPECT_NE(r.log.find("Entering shipping mode..."), std::string::npos);

    // Without USB the service powers off before it creates its record, so power_test_start never
    // returns here.
    TizoTestResult at_once = hal_test_run([] {
        power_test_start([] {
            tizo_hal_nvm_set_flag(TizoHalNvmFlagRebootIntoShippingMode);
            power_test_world([](HostBoardWorld& w) { w.usb_connected = false; });
        });
        ADD_FAILURE() << "the record exists";
    });
    EXPECT_EQ(hal_test_board_event(), "power off: charger ship mode");
}

TEST(PowerService, EachRebootKind) {
    // Modes that restart the main processor shut storage down once first. The two 917 modes touch
    // only the coprocessor, so the call returns and storage stays up.
    const struct {
        PowerRebootMode mode;
        const char* event; /* "" when the call returns */
        int storage_shutdowns;
        bool coprocessor_reset;
        bool coprocessor_boot_loader;
    } cases[] = {
        {PowerRebootHardware, "reset", 1, false, false},
        {PowerRebootNormal, "reset", 1, true, false},
        {PowerRebootNormalU5, "reset", 1, false, false},
        {PowerRebootNormal917, "", 0, true, false},
        {PowerRebootDfuU5, "jump 0x0BF90000", 1, false, false},
        {PowerRebootDfu917, "", 0, true, true},
    };
    for(const auto& c : cases) {
        HalTestDataDir dir;
        // Static because the watch callback captures nothing and could not reach locals. They are
        // cleared for each row, since statics keep their values between passes.
        static int resets;
        static bool strap_low;
        resets = 0;
        strap_low = false;
        TizoTestResult r = hal_test_run([&] {
            Power* power = power_test_start();
            host_gpio_watch(GPIOA, 1u << 4, [](bool level, uint64_t, void*) {
                if(!level) {
                    resets++;
                    // The strap is sampled at the moment reset falls: low selects the
                    // coprocessor's boot loader, high a normal start.
                    strap_low = !host_gpio_level(GPIOC, 1u << 7);
                }
            }, nullptr);
            power_reboot(power, c.mode);
            tizo_delay_ms(200);
            // Reached only when the device is still running 200 ms later, so it fails for a row
            // that expects a board event.
            EXPECT_STREQ(c.event, "") << "returned from " << c.mode;
        });
        EXPECT_EQ(hal_test_board_event(), c.event) << c.mode;
        EXPECT_EQ(power_test_storage_shutdowns(), c.storage_shutdowns) << c.mode;
        EXPECT_EQ(resets, c.coprocessor_reset ? 1 : 0) << c.mode;
        EXPECT_EQ(strap_low, c.coprocessor_boot_loader) << c.mode;
        if(!*c.event) {
            EXPECT_TRUE(r.finished) << r.log;
        }
    }
}

TEST(PowerService, ChargingControls) {
    HalTestDataDir dir;
    TizoTestResult r = hal_test_run([] {
        Power* power = power_test_start();
        tizo_delay_ms(1500);
        PowerEvents events;
        events.subscribe(power);
        power_charge_enable(power, false);
        // No delay comes first: the charger must have stopped by the time the call returns.
        EXPECT_EQ(host_bq25798_charge_state(), 0);
        // The record and the event follow with the next periodic update.
        tizo_delay_ms(1000);
        PowerInfo info;
        power_get_info(power, &info);
        EXPECT_FALSE(info.is_charging);
        EXPECT_FALSE(info.charge_enabled);
        EXPECT_EQ(events.count(PowerEventChargingStateUpdate), 1);
        power_set_charge_current(power, 1000);
        EXPECT_EQ(host_bq25798_charge_current_limit_ma(), 1000u);
        // One above the 1500 mA limit, the smallest value that must stop the system. The run ends
        // here, and the crash message is checked instead of r.finished.
        power_set_charge_current(power, 1501);
    });
    EXPECT_EQ(r.crash_message, "Power: charge current above 1500 mA");
}
