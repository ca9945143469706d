/*
 * Runs the BQ25798 driver on an emulated board and compares what its functions report with the
 * chip model's own registers and limits. Every body goes through with_charger, which holds I2C bus
 * 1 around it, as the driver expects of its caller. set_world changes battery, USB and
 * temperatures in the middle of a run. A crash, power-off or reset ends a run early, so those
 * outcomes are checked afterwards, from the run's result or the board event.
 */
#include <gtest/gtest.h>

#include <bq25798.h>
#include <hal_testing.h>
#include <host_board.h>
#include <host_board_chips.h>
#include <tizo.h>
#include <tizo_hal.h>

namespace {

TizoHalI2cBusHandle* const kBus = &tizo_hal_i2c_handle_1;

/* Runs the body with the charger's bus acquired. */
TizoTestResult with_charger(std::function<void()> body) {
    // A failed ASSERT in the body returns from the body alone, so the bus is still released after
    // it.
    return hal_test_run_on_board([&] {
        tizo_hal_i2c_acquire(kBus);
        body();
        tizo_hal_i2c_release(kBus);
    });
}

// Edits a copy of the current world and puts the whole back, so fields the change leaves alone
// keep the values of earlier calls.
void set_world(std::function<void(HostBoardWorld&)> change) {
    HostBoardWorld w = host_board_world();
    change(w);
    host_board_set_world(&w);
}

} // namespace

TEST(Bq25798, InitResetAndConfiguration) {
    HalTestDataDir dir;
    TizoTestResult r = with_charger([] {
        ASSERT_TRUE(bq25798_init(kBus));
        // 1500 differs from the default of 2000, so the reset below has something visible to undo.
        ASSERT_TRUE(bq25798_set_charge_current_limit(kBus, 1500));
        EXPECT_EQ(host_bq25798_charge_current_limit_ma(), 1500u);
        ASSERT_TRUE(bq25798_reset(kBus));
        EXPECT_EQ(host_bq25798_charge_current_limit_ma(), 2000u);
        EXPECT_TRUE(bq25798_set_cfg(kBus));
        EXPECT_EQ(host_bq25798_register(0x10) & 0x07, 0);
        // 0xFE leaves only bit 0 clear, the bit that a VBUS change sets in the flags; every other
        // source in this register is masked.
        EXPECT_EQ(host_bq25798_register(0x28), 0xFE);
        EXPECT_EQ(host_bq25798_register(0x2B), 0xFF);
        EXPECT_EQ(host_bq25798_register(0x2E), 0x80);
        EXPECT_EQ(host_bq25798_register(0x11), 0x00);
        EXPECT_TRUE(host_bq25798_register(0x12) & 0x10);
        // Of the three bits looked at, 7 and 5 must be set and 1 clear; the rest of the register
        // is left open.
        EXPECT_EQ(host_bq25798_register(0x14) & 0xA2, 0xA0);
        EXPECT_EQ(host_bq25798_register(0x17), 0x72);
        EXPECT_EQ(host_bq25798_register(0x18), 0x34);
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 500u);
        // 4200 mV is the highest value the setter takes, so this also checks that the limit itself
        // is allowed.
        ASSERT_TRUE(bq25798_set_charge_voltage_limit(kBus, 4200));
        EXPECT_EQ(host_bq25798_charge_voltage_limit_mv(), 4200u);
        ASSERT_TRUE(bq25798_charge_enable(kBus, false));
        EXPECT_EQ(host_bq25798_charge_state(), 0);
        ASSERT_TRUE(bq25798_charge_enable(kBus, true));
        EXPECT_EQ(host_bq25798_charge_state(), Bq25798ChargerStatusChargeStatFast);
    });
    EXPECT_TRUE(r.finished) << r.log;
    // The colour reset sequence stands between the tag and the text in the log, so it has to be
    // part of the match.
    EXPECT_NE(r.log.find("[I][bq25798] \033[0mret: 1 pn: 3 rev: 1"), std::string::npos) << r.log;
}

TEST(Bq25798, AMissingChargerIsReportedNotCrashed) {
    HalTestDataDir dir;
    host_board_fault_set("charger_absent", true);
    TizoTestResult r = with_charger([] {
        EXPECT_FALSE(bq25798_init(kBus));
        Bq25798ChargerStatus status;
        EXPECT_FALSE(bq25798_get_charger_status(kBus, &status));
        Bq25798AdcValues adc{};
        // A marker value: it must survive the failed read, since nothing is stored when the first
        // group fails.
        adc.bat_v = 1234;
        EXPECT_FALSE(bq25798_get_adc_values(kBus, &adc));
        EXPECT_EQ(adc.bat_v, 1234);
        /* The setters answer what the writes did. */
        EXPECT_FALSE(bq25798_set_cfg(kBus));
        EXPECT_FALSE(bq25798_set_input_current_limit(kBus, 1000));
    });
    host_board_fault_set("charger_absent", false);
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Bq25798, StatusAndAdcDecodeTheDocumentedLayouts) {
    HalTestDataDir dir;
    TizoTestResult r = with_charger([] {
        // The configuration turns the ADC on, which the readings further down depend on.
        bq25798_reset(kBus);
        bq25798_set_cfg(kBus);
        set_world([](HostBoardWorld& w) {
            // 3712 is 0x0E80, two different bytes, so a mix-up of the big-endian order shows.
            w.battery_mv = 3712;
            w.battery_current_auto = false;
            w.battery_ma = 850;
            w.battery_celsius = 25.0f;
            w.charger_celsius = -12.5f;
        });
        Bq25798ChargerStatus status;
        ASSERT_TRUE(bq25798_get_charger_status(kBus, &status));
        EXPECT_TRUE(status.vbus_present);
        EXPECT_TRUE(status.power_good);
        EXPECT_TRUE(status.vbat_present_stat);
        // Both fields share the second status byte: vbus_stat is its bits 1 to 4 and chg_stat its
        // bits 5 to 7. Fast charging (3) from VBUS (11) gives 3 << 5 | 11 << 1 = 0x76 when bit 0
        // is clear.
        EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatFast);
        EXPECT_EQ(status.vbus_stat, Bq25798ChargerStatusVbusStatVbus);
        Bq25798AdcValues adc;
        ASSERT_TRUE(bq25798_get_adc_values(kBus, &adc));
        EXPECT_EQ(adc.bat_v, 3712);
        EXPECT_EQ(adc.bat_i, 850);
        EXPECT_EQ(adc.usb_v, 5000);
        EXPECT_GT(adc.usb_i, 0);
        /* A die below freezing is a negative temperature, not 32 thousand degrees. */
        EXPECT_FLOAT_EQ(adc.temp_charger, -12.5f);
        /* 10 kohm at 25 C behind the board's divider is 59.2 % of the reference. */
        EXPECT_NEAR(adc.temp_bat_pct, 59.2, 0.2);

        set_world([](HostBoardWorld& w) {
            w.usb_connected = false;
            // As a 16-bit two's complement number -300 is 0xFED4; read as unsigned it would be
            // 65236. The automatic current is still off from the first change.
            w.battery_ma = -300;
        });
        ASSERT_TRUE(bq25798_get_charger_status(kBus, &status));
        EXPECT_FALSE(status.vbus_present);
        EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatNot);
        ASSERT_TRUE(bq25798_get_adc_values(kBus, &adc));
        EXPECT_EQ(adc.bat_i, -300);
        EXPECT_EQ(adc.usb_v, 0);
        EXPECT_EQ(adc.usb_i, 0);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Bq25798, AVbusChangeLatchesItsFlagAndPullsTheInterruptLine) {
    HalTestDataDir dir;
    TizoTestResult r = with_charger([] {
        // Being static, the counter can be used by the callback without a capture. Its initialiser
        // runs once per process, hence the separate assignment for repeated runs.
        static int falls = 0;
        falls = 0;
        host_gpio_watch(GPIOC, 1u << 6, [](bool level, uint64_t, void*) { falls += level ? 0 : 1; }, nullptr);
        bq25798_reset(kBus);
        bq25798_set_cfg(kBus);
        uint32_t flags = 0;
        // Reading clears the flags, so whatever the reset and the configuration latched is gone
        // before the cable is pulled.
        ASSERT_TRUE(bq25798_get_charger_irq_flags(kBus, &flags));
        set_world([](HostBoardWorld& w) { w.usb_connected = false; });
        EXPECT_EQ(falls, 1);
        ASSERT_TRUE(bq25798_get_charger_irq_flags(kBus, &flags));
        EXPECT_TRUE(flags & 1u);
        // The second read finds nothing, because the one before it cleared the VBUS flag.
        ASSERT_TRUE(bq25798_get_charger_irq_flags(kBus, &flags));
        EXPECT_EQ(flags, 0u);
        /* The battery flag is masked: it latches without a pulse. */
        set_world([](HostBoardWorld& w) { w.battery_mv = 3000; });
        set_world([](HostBoardWorld& w) { w.battery_present = true; });
        tizo_delay_ms(1);
        EXPECT_TRUE(host_gpio_level(GPIOC, 1u << 6));
        EXPECT_EQ(falls, 1);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Bq25798, ThePowerSwitchKeepsTheOtherBitsAndShipsTheBoard) {
    HalTestDataDir dir;
    TizoTestResult idle = with_charger([] {
        // 0xA8 sets bits 7, 5 and 3, which lie outside the mode field and must come through each
        // switch unchanged.
        bq25798_write_reg_8(kBus, 0x11, 0xA8);
        ASSERT_TRUE(bq25798_power_switch(kBus, Bq25798PowerIdle));
        EXPECT_EQ(host_bq25798_register(0x11), 0xA9);
        /* With USB present the chip stays on: the field goes back to idle. */
        ASSERT_TRUE(bq25798_power_switch(kBus, Bq25798PowerOff));
        EXPECT_EQ(host_bq25798_register(0x11), 0xA9);
    });
    EXPECT_TRUE(idle.finished) << idle.log;
    EXPECT_EQ(hal_test_board_event(), "");

    with_charger([] {
        bq25798_write_reg_8(kBus, 0x11, 0xA8);
        // USB has to go first: while it is present the chip stays on, as the run above shows.
        set_world([](HostBoardWorld& w) { w.usb_connected = false; });
        bq25798_power_switch(kBus, Bq25798PowerOff);
        tizo_delay_ms(5);
        // Reached only if the board outlives the ship mode request by 5 ms.
        ADD_FAILURE() << "still powered";
    });
    EXPECT_EQ(hal_test_board_event(), "power off: charger ship mode");
    // The mode sits in bits 1 and 2, and bit 0 drops the added delay: 0xA8 | 2 << 1 | 1 = 0xAD.
    EXPECT_EQ(host_bq25798_register(0x11), 0xAD);

    with_charger([] {
        bq25798_power_switch(kBus, Bq25798PowerReset);
        tizo_delay_ms(5);
    });
    EXPECT_EQ(hal_test_board_event(), "reset");
}

TEST(Bq25798, LimitsAreChecked) {
    HalTestDataDir dir;
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { bq25798_set_input_current_limit(kBus, 3301); }, "bq25798: input current limit above 3300 mA"},
        {[] { bq25798_set_charge_current_limit(kBus, 5001); }, "bq25798: charge current limit above 5000 mA"},
        {[] { bq25798_set_charge_voltage_limit(kBus, 4210); }, "bq25798: charge voltage limit above 4200 mV"},
        {[] { bq25798_power_switch(kBus, (Bq25798PowerSwitch)4); }, "bq25798: invalid power switch mode"},
    };
    // A crash ends its run, so each call gets a board run of its own.
    for(const auto& c : cases) {
        TizoTestResult r = with_charger(c.call);
        EXPECT_EQ(r.crash_message, c.message);
    }
    // The limit is inclusive: 3300 passes where 3301 crashed.
    TizoTestResult ok = with_charger([] {
        EXPECT_TRUE(bq25798_set_input_current_limit(kBus, 3300));
        EXPECT_EQ(host_bq25798_input_current_limit_ma(), 3300u);
    });
    EXPECT_TRUE(ok.finished);
}
