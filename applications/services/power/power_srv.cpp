/*
 * Keeps the charger, battery and USB state in one Power instance and serves it from a single event
 * loop. A one-second tick polls the charger over I2C, a charger interrupt reaches the loop through
 * a semaphore, and requests arrive as messages whose callers may wait on a lock. A successful poll
 * refreshes the stored readings, publishes the changes it finds and starts the USB PD sink once
 * charging is far enough along; a contract from that sink then sets the charger's input current
 * limit. The record is created only after a first poll.
 */
#include <cmath>
#include <cstring>

#include <bq25798.h>
#include <storage.h>
#include <tizo_hal.h>
#include <toolbox.h>

#include "power_i.h"

#define TAG "Power"

namespace {

// The tick also paces the retries: a configuration or input limit the charger refused waits up to
// this long for its next attempt.
constexpr uint32_t kPeriodMs = 1000;
constexpr uint32_t kChargeVoltageLimitMv = 4200;
constexpr float kFilterAlpha = 0.9f;
constexpr float kUnfilteredBelowMv = 2500.0f;

// Indexed by bit number in the interrupt flags, so an entry must keep its place: bit 0 is "Vbus
// present" and bit 21 is "ADC done". The nullptr entries are bits that are skipped when the flags
// are logged.
const char* const kFlagNames[29] = {
    "\tVbus present", "\tAC1 present", "\tAC2 present", "\tPower good", "\tPoor source", "\tWatchdog", "\tVindpm Votg",
    "\tIindpm Iotg", "\tBC1.2 done", "\tVbat present", "\tThermal regulation", nullptr, "\tVbus status", nullptr,
    "\tICO status", "\tCharge status", "\tTop off timer", "\tPre charge timer", "\tTrickle charge timer",
    "\tFast charge timer", "\tVsys min regulation", "\tADC done", "\tDP DM done", nullptr, "\tThermal shutdown",
    "\tThermal warm", "\tThermal cool", "\tThermal cold", "\tVbat OTG low",
};

void storage_shutdown_default() {
    storage_common_shutdown(static_cast<Storage*>(tizo_record_open(RECORD_STORAGE)));
}

// Called before each step that cuts the supply or resets the microcontroller. It can be swapped
// through power_set_storage_shutdown and is not null, so callers use it without a check.
void (*g_storage_shutdown)(void) = storage_shutdown_default;

void publish(Power* power, PowerEventType type) {
    PowerEvent event{(uint8_t)type};
    tizo_pubsub_publish(power->event_pubsub, &event);
}

// Holds the I2C bus for the length of a scope. The braces around its uses matter: they decide when
// the bus is released, for example before a long delay or before a waiting caller is let go.
struct I2c {
    I2c() { tizo_hal_i2c_acquire(&tizo_hal_i2c_handle_1); }
    ~I2c() { tizo_hal_i2c_release(&tizo_hal_i2c_handle_1); }
    TizoHalI2cBusHandle* operator()() { return &tizo_hal_i2c_handle_1; }
};

/* The charger's configuration; one it did not wholly take is said once and made again at the
 * next poll. */
void configure_charger(Power* power, TizoHalI2cBusHandle* bus) {
    // The pending flag still holds the previous outcome while the two checks below run, which is
    // how a run of failures logs one error and the success that ends it logs one line. It is
    // updated last for that reason.
    const bool ok = bq25798_set_cfg(bus);
    if(!ok && !power->charger_config_pending) TIZO_LOG_E(TAG, "Charger configuration failed: trying again");
    if(ok && power->charger_config_pending) {
        TIZO_LOG_I(TAG, "Charger configured");
        /* The configuration brings the default limit: the one in force goes back on top. */
        power->input_limit_pending = true;
    }
    power->charger_config_pending = !ok;
}

/* The input current limit in force; one the charger did not take is said once and written again
 * at the next poll. */
void write_input_limit(Power* power, TizoHalI2cBusHandle* bus) {
    const bool ok = bq25798_set_input_current_limit(bus, power->input_current_limit);
    if(!ok && !power->input_limit_pending) TIZO_LOG_E(TAG, "Charger did not take the input current limit: trying again");
    power->input_limit_pending = !ok;
}

// Termination is not in the list: a full battery counts as not charging and is reported through
// is_full_charged instead.
bool is_charging_state(uint8_t chg) {
    return chg == Bq25798ChargerStatusChargeStatTrickle || chg == Bq25798ChargerStatusChargeStatPre ||
           chg == Bq25798ChargerStatusChargeStatFast || chg == Bq25798ChargerStatusChargeStatTaper ||
           chg == Bq25798ChargerStatusChargeStatTopOff;
}

// Trickle and pre-charge are left out, so the sink stays off until fast charge or a later stage is
// reached. Termination counts here, unlike in is_charging_state, so a device plugged in with a
// full battery still negotiates.
bool starts_pd(uint8_t chg) {
    return chg == Bq25798ChargerStatusChargeStatFast || chg == Bq25798ChargerStatusChargeStatTaper ||
           chg == Bq25798ChargerStatusChargeStatTopOff || chg == Bq25798ChargerStatusChargeStatTermination;
}

/* Ship mode or the charger's reset switch takes the supply away at once; if the board is still
 * running a moment later, the switch did not happen. Storage is already down by then, so rather
 * than leave every caller of storage blocked for good the microcontroller starts again. */
[[noreturn]] void switch_failed(const char* what) {
    TIZO_LOG_E(TAG, "%s did not take effect: restarting", what);
    tizo_hal_power_reset();
}

[[noreturn]] void shut_down() {
    // Storage has to be down before the switch, since the supply may disappear as soon as the
    // charger takes the command.
    g_storage_shutdown();
    {
        I2c i2c;
        bq25798_power_switch(i2c(), Bq25798PowerOff);
    }
    tizo_delay_ms(POWER_SWITCH_WAIT_MS);
    switch_failed("Ship mode");
}

// The two 917-only modes leave storage alone and return, so the message handler goes on to release
// its caller. The other modes end in a reset, a jump or a crash, and a caller waiting on them is
// not released. The crash at the end catches a value outside the listed modes.
void reboot(PowerRebootMode mode) {
    switch(mode) {
    case PowerRebootHardware:
        g_storage_shutdown();
        {
            I2c i2c;
            bq25798_power_switch(i2c(), Bq25798PowerReset);
        }
        tizo_delay_ms(100);
        tizo_crash("Should never happen");
    case PowerRebootNormal:
        tizo_hal_power_reset_917(false);
        g_storage_shutdown();
        tizo_hal_power_reset();
    case PowerRebootNormalU5:
        g_storage_shutdown();
        tizo_hal_power_reset();
    case PowerRebootNormal917: tizo_hal_power_reset_917(false); return;
    case PowerRebootDfuU5:
        g_storage_shutdown();
        tizo_hal_deinit_early();
        tizo_hal_cortex_jump(TizoHalCortexJumpDFU);
    case PowerRebootDfu917: tizo_hal_power_reset_917(true); return;
    }
    tizo_crash("Power: invalid reboot mode");
}

void log_pd_capabilities(const PowerUsbPdCapability& caps) {
    TIZO_LOG_I(TAG, "PD Capabilities: %u (default %.3fA)", (unsigned)caps.cap_number, caps.passive_mode_current / 1000.0);
    for(uint8_t i = 0; i < caps.cap_number; i++) {
        const PowerUsbPdCapabilityItem& c = caps.cap[i];
        if(c.is_fixed) {
            TIZO_LOG_I(TAG, "[%u] fixed %.3fV %.3fA", (unsigned)c.pdo_id, c.voltage_max / 1000.0, c.current_max / 1000.0);
        } else {
            TIZO_LOG_I(TAG, "[%u] PPS %.3f-%.3fV %.3fA", (unsigned)c.pdo_id, c.voltage_min / 1000.0, c.voltage_max / 1000.0,
                c.current_max / 1000.0);
        }
    }
}

// Takes over a contract the sink reports: copies the source's offer into pd_info, asks for more
// voltage if there may be some, and makes the contract's current the charger's input limit. With
// 9000 mV and 2000 mA the limit goes from the startup value of 500 to 2000.
void pd_update(Power* power, uint32_t voltage, uint32_t current) {
    TIZO_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", voltage / 1000.0, current / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    log_pd_capabilities(caps);
    PowerPdInfo& pd = power->pd_info;
    pd.voltage_set = voltage;
    pd.current_max = current;
    pd.cc_line = caps.cc_line;
    pd.cap_id = caps.cap_id_current;
    pd.passive_mode_current = caps.passive_mode_current;
    pd.cap_number = caps.cap_number;
    // Copies all the slots, not just those in use, so a reader of pd_info has to go by cap_number.
    for(int i = 0; i < POWER_PD_CAPS_MAX; i++) {
        const PowerUsbPdCapabilityItem& c = caps.cap[i];
        pd.cap[i] = PowerPdCapability{c.voltage_min, c.voltage_max, c.current_max, c.pdo_id, c.is_fixed};
    }
    // A 5 V contract is only the first step when the source offers more than one object: 9 V is
    // asked for next, and its contract comes back here with 9000, which ends the chain. The same
    // holds for a 5 V contract asked for by hand, so it too leads on to 9 V.
    if(voltage == 5000 && caps.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, 9000, 0);
    }
    // The bus is taken only now, for the single write, after the sink has been dealt with. If the
    // write fails, input_current_limit keeps the new value and the next poll writes it.
    I2c i2c;
    power->input_current_limit = current;
    write_input_limit(power, i2c());
}

/* Without a battery the reading is the empty terminal, not a charge: the state stays Normal. */
void battery_state_machine(Power* power, uint32_t voltage, bool charging, bool battery_present) {
    PowerBatteryState old = power->battery_state;
    PowerBatteryState next = old;
    if(charging || !battery_present) {
        next = PowerBatteryStateNormal;
    } else {
        switch(old) {
        case PowerBatteryStateNormal:
            if(voltage < 3100) {
                next = PowerBatteryStateCritical;
            } else if(voltage < 3300) {
                next = PowerBatteryStateLow;
            }
            break;
        case PowerBatteryStateLow:
            if(voltage > 3500) {
                next = PowerBatteryStateNormal;
            } else if(voltage < 3100) {
                next = PowerBatteryStateCritical;
            }
            break;
        case PowerBatteryStateCritical:
            if(voltage > 3500) {
                next = PowerBatteryStateNormal;
            } else if(voltage > 3300) {
                next = PowerBatteryStateLow;
            }
            break;
        }
    }
    if(next == old) return;
    TIZO_LOG_D(TAG, "Battery state transition: %s -> %s", power_battery_state_name(old), power_battery_state_name(next));
    // Both tables are indexed by the battery state, so their order has to follow the values of
    // PowerBatteryState.
    static const PowerEventType kStop[] = {
        PowerEventBatteryNormalStop, PowerEventBatteryLowStop, PowerEventBatteryCriticalStop};
    static const PowerEventType kStart[] = {
        PowerEventBatteryNormalStart, PowerEventBatteryLowStart, PowerEventBatteryCriticalStart};
    // The old state's stop event goes out before the new state's start event, and battery_state
    // changes in between, so it already holds the new state when the start is published.
    publish(power, kStop[old]);
    power->battery_state = next;
    publish(power, kStart[next]);
}

/* The interrupt and the periodic update both read VBUS, in either order: whichever sees a
 * change first reports it, so an edge the other path took in silently is not lost. */
void usb_seen(Power* power, bool vbus) {
    power->state.usb_connected = vbus;
    if(vbus == power->usb_reported) return;
    power->usb_reported = vbus;
    publish(power, PowerEventUsbConnectionStateUpdate);
}

bool read_charger(Power* power, Bq25798ChargerStatus* status, Bq25798AdcValues* adc) {
    I2c i2c;
    // The configuration comes first because it puts the default input limit back. When it succeeds
    // it marks the limit as pending, and the next line writes that limit in the same poll; while
    // it keeps failing, the limit waits, as a later configuration would undo it.
    if(power->charger_config_pending) configure_charger(power, i2c());
    if(power->input_limit_pending && !power->charger_config_pending) write_input_limit(power, i2c());
    // True only if all three reads succeed; the first failure skips the rest, and callers must
    // then not use status or adc.
    return bq25798_get_charger_status(i2c(), status) &&
           bq25798_get_charger_fault(i2c(), &power->info.debug.charger_fault) && bq25798_get_adc_values(i2c(), adc);
}

/* The readings into info; announce: the changes are published. */
void store_readings(Power* power, const Bq25798ChargerStatus& status, const Bq25798AdcValues& adc, bool announce) {
    power->info.debug.charger_status = status;
    PowerInfo& info = power->info;
    // Under this level the stored voltage is no useful history, as with the 0 set at startup, so
    // the reading is taken as it is. Filtering from 0 would make the first values far too low and
    // could report a Low or Critical battery.
    if(info.voltage_battery < kUnfilteredBelowMv) {
        info.voltage_battery = adc.bat_v;
    } else {
        info.voltage_battery = dsp_low_pass(adc.bat_v, info.voltage_battery, kFilterAlpha);
    }

    bool charging = is_charging_state(status.chg_stat);
    if(charging != info.is_charging) {
        info.is_charging = charging;
        if(announce) publish(power, PowerEventChargingStateUpdate);
    }

    info.is_full_charged = status.chg_stat == Bq25798ChargerStatusChargeStatTermination;
    info.current_battery = adc.bat_i;
    info.current_usb = adc.usb_i;
    info.voltage_usb = adc.usb_v;
    info.temperature_charger = adc.temp_charger;
    info.temperature_battery = adc.temp_bat_pct;

    /* The charge comes from the filtered voltage, the same value that is stored, so it moves
     * with the battery rather than with the ADC's noise. */
    uint8_t charge = power_get_battery_charge((uint32_t)info.voltage_battery, adc.bat_i, charging);
    if(charge != info.charge) {
        info.charge = charge;
        if(announce) publish(power, PowerEventChargeAmountUpdate);
    }
    // These three are the values the service wants in force, not values read back, so they may run
    // ahead of the charger while a write is pending.
    info.charge_ilim_usb = power->input_current_limit;
    info.charge_ilim_battery = power->charger_current_limit;
    info.charge_enabled = power->charger_enabled;
}

/* The readings the record is published with: nobody listens yet, so no event, and the battery
 * state, presence edges and the PD sink are the first update's, as they always were. */
void first_readings(Power* power) {
    Bq25798ChargerStatus status;
    Bq25798AdcValues adc;
    // A failed read is not fatal here: info stays as startup left it, the record is still created,
    // and the tick tries again.
    if(read_charger(power, &status, &adc)) store_readings(power, status, adc, false);
}

void periodic_update(void* context) {
    Power* power = static_cast<Power*>(context);
    Bq25798ChargerStatus status;
    Bq25798AdcValues adc;
    // The bus is free again once this returns, so the steps below, such as shut_down, can take it
    // themselves.
    const bool ok = read_charger(power, &status, &adc);
    /* A charger that stops answering leaves the last readings in place; the service goes on and
     * says so once. */
    if(!ok) {
        if(!power->charger_read_failing) TIZO_LOG_W(TAG, "Charger read failed: keeping the last readings");
        power->charger_read_failing = true;
        return;
    }
    if(power->charger_read_failing) TIZO_LOG_I(TAG, "Charger answers again");
    power->charger_read_failing = false;

    // Set at startup when ship mode was asked for with USB still plugged in. The first poll that
    // finds VBUS gone completes it, and nothing after this line runs then.
    if(power->shipping_mode_wait && !status.vbus_present) {
        TIZO_LOG_I(TAG, "Entering shipping mode...");
        shut_down();
    }

    if(!power->state.battery_ready && status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        TIZO_LOG_I(TAG, "Battery is ready");
    } else if(power->state.battery_ready && !status.vbat_present_stat) {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        TIZO_LOG_I(TAG, "Battery is not present");
    }
    usb_seen(power, status.vbus_present);
    store_readings(power, status, adc, true);

    // pd_initialized is not cleared after this, so the sink is started once per boot; a later
    // unplug and replug is left to the sink. The flag also opens the way for power requests in
    // pd_update and power_handle_message.
    if(starts_pd(status.chg_stat) && !power->state.pd_initialized) {
        TIZO_LOG_I(TAG, "Initializing USB PD");
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }
    const PowerInfo& info = power->info;
    battery_state_machine(power, (uint32_t)info.voltage_battery, info.is_charging, status.vbat_present_stat);
}

void charger_interrupt(void* object, void* context) {
    (void)object;
    Power* power = static_cast<Power*>(context);
    // The loop calls this because the semaphore has a token, so taking it must succeed without
    // waiting. The semaphore holds one token at most: several edges before the handler runs are
    // served by one pass.
    if(tizo_semaphore_acquire(power->gpio_semaphore, 0) != TizoStatusOk) tizo_crash("Power: no interrupt token");
    I2c i2c;
    // Stays 0 if the flags cannot be read; the VBUS branch below is then skipped and the periodic
    // update finds the change.
    uint32_t flags = 0;
    if(bq25798_get_charger_irq_flags(i2c(), &flags)) {
        TIZO_LOG_D(TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
        for(size_t bit = 0; bit < COUNT_OF(kFlagNames); bit++) {
            if((flags & (1u << bit)) && kFlagNames[bit]) TIZO_LOG_D(TAG, "%s", kFlagNames[bit]);
        }
    }
    Bq25798ChargerStatus status;
    bool status_ok = bq25798_get_charger_status(i2c(), &status);
    if(status_ok && (flags & 1u)) {
        bool vbus = status.vbus_present;
        // On plugging in, the limit in force is written to the charger again. On unplugging only
        // the state is reported.
        if(vbus) write_input_limit(power, i2c());
        usb_seen(power, vbus);
    }
    bq25798_adc_enable(i2c(), true);
}

// The pin's interrupt callback. It only hands over a token, and the I2C work follows in
// charger_interrupt on the event loop. The context here is the semaphore, not the Power instance.
void charger_line(void* context) {
    tizo_semaphore_release(static_cast<TizoSemaphore*>(context));
}

void on_usb_pd_contract(void* context, uint32_t voltage_mv, uint32_t current_ma) {
    power_on_usb_pd_update(static_cast<Power*>(context), voltage_mv, current_ma);
}

void on_message(void* object, void* context) {
    (void)object;
    Power* power = static_cast<Power*>(context);
    PowerMessage message;
    if(tizo_message_queue_get(power->message_queue, &message, 0) != TizoStatusOk) return;
    power_handle_message(power, &message);
}

// Has to run on the service's own thread, because it records the current thread's id. The zeroed
// allocation makes the pending and failing flags start as false; only fields with another starting
// value are set below. No handler runs until the event loop is started.
Power* power_alloc() {
    Power* power = static_cast<Power*>(tizo_calloc(1, sizeof(Power)));
    power->event_loop = tizo_event_loop_alloc();
    power->gpio_semaphore = tizo_semaphore_alloc(1, 0);
    power->message_queue = tizo_message_queue_alloc(POWER_MESSAGE_QUEUE_DEPTH, sizeof(PowerMessage));
    TizoMessageQueue* pd_queue = nullptr;
    // The sink hands out its own message queue through pd_queue, and that queue is served by the
    // same loop, so sink messages and the service's own are handled in turn.
    power->usb_pd = power_usb_pd_alloc(&pd_queue, on_usb_pd_contract, power);
    tizo_event_loop_subscribe_message_queue(power->event_loop, pd_queue, TizoEventLoopEventIn, power_usb_pd_msg_handler, power->usb_pd);
    tizo_event_loop_subscribe_message_queue(
        power->event_loop, power->message_queue, TizoEventLoopEventIn, on_message, power);
    tizo_event_loop_tick_set(power->event_loop, kPeriodMs, periodic_update, power);
    power->event_pubsub = tizo_pubsub_alloc();
    power->thread = tizo_thread_get_current_id();
    power->input_current_limit = 500;
    power->charger_current_limit = 1500;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    return power;
}

} // namespace

void power_set_storage_shutdown(void (*shutdown)(void)) {
    g_storage_shutdown = shutdown ? shutdown : storage_shutdown_default;
}

// Results go through pointers supplied by the caller, so they are written before the lock is
// released at the end; after that the pointers must not be touched. The braces around the cases
// that use I2C give the bus back before the release too.
void power_handle_message(Power* power, PowerMessage* m) {
    switch(m->type) {
    case PowerMessageTypeOff: shut_down();
    case PowerMessageTypeReboot: reboot(m->reboot_mode); break;
    case PowerMessageTypeGetInfo: *m->power_info = power->info; break;
    case PowerMessageTypeIsUsbConnected: *m->param_bool = power->state.usb_connected; break;
    case PowerMessageTypeIsBatteryReady: *m->param_bool = power->state.battery_ready; break;
    case PowerMessageTypeChargeEnable: {
        power->charger_enabled = *m->param_bool;
        I2c i2c;
        bq25798_charge_enable(i2c(), power->charger_enabled);
        break;
    }
    case PowerMessageTypeSetChargeCurrent: {
        power->charger_current_limit = (uint32_t)*m->param_int;
        I2c i2c;
        bq25798_set_charge_current_limit(i2c(), power->charger_current_limit);
        break;
    }
    case PowerMessageTypePdGetInfo: *m->pd_info = power->pd_info; break;
    case PowerMessageTypePdRequest:
        // Until the battery is present and the sink has started, the request is dropped without an
        // error, and a waiting caller is released as usual. Only the voltage is passed on.
        if(power->state.battery_ready && power->state.pd_initialized) {
            power_usb_pd_request_power(power->usb_pd, m->pd_mode.voltage, 0);
        }
        break;
    case PowerMessageTypeUsbPdUpdate: pd_update(power, m->pd_mode.voltage, m->pd_mode.current); break;
    default: tizo_crash("Power: unknown message");
    }
    if(m->lock) api_lock_unlock(m->lock);
}

extern "C" int32_t power_srv_app(void* context) {
    (void)context;
    Power* power = power_alloc();

    TIZO_LOG_I(TAG, "Configuring interrupt source");
    // Subscribed before the charger is set up, so an edge during the setup leaves a token that the
    // loop serves once it runs.
    tizo_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, TizoEventLoopEventIn, charger_interrupt, power);
    tizo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    tizo_hal_gpio_add_int_callback(&gpio_bq25798_irq, charger_line, power->gpio_semaphore);

    TIZO_LOG_I(TAG, "Initializing charger");
    {
        I2c i2c;
        power->state.charger_alive = bq25798_init(i2c());
        if(power->state.charger_alive) {
            TIZO_LOG_I(TAG, "Charger is ready");
            bq25798_reset(i2c());
            configure_charger(power, i2c());
        } else {
            TIZO_LOG_E(TAG, "Charger is absent");
        }
        // Zeroed so that a read that fills in nothing counts as no USB and no battery.
        Bq25798ChargerStatus status{};
        bq25798_get_charger_status(i2c(), &status);
        power->state.usb_connected = status.vbus_present;
        // Set together with usb_connected, so the state found at startup is not published as a
        // change by the first poll.
        power->usb_reported = status.vbus_present;
        if(status.vbat_present_stat) {
            power->state.battery_ready = true;
            publish(power, PowerEventBatteryPresent);
            TIZO_LOG_I(TAG, "Battery is present");
        } else {
            power->state.battery_ready = false;
            publish(power, PowerEventBatteryNotPresent);
            TIZO_LOG_I(TAG, "Battery is not present");
        }
        power->info.debug.charger_status = status;
        power->state.pd_initialized = false;
        // Zero makes the first reading go in unfiltered, see store_readings.
        power->info.voltage_battery = 0;
        bq25798_set_charge_current_limit(i2c(), power->charger_current_limit);
        bq25798_set_charge_voltage_limit(i2c(), kChargeVoltageLimitMv);
    }

    if(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagRebootIntoShippingMode)) {
        // Cleared before anything else, so the next start is an ordinary one and does not enter
        // ship mode again.
        tizo_hal_nvm_reset_flag(TizoHalNvmFlagRebootIntoShippingMode);
        power->shipping_mode_wait = true;
        if(power->state.usb_connected) {
            TIZO_LOG_I(TAG, "Awaiting for USB to be disconnected to enter shipping mode...");
        } else {
            TIZO_LOG_I(TAG, "Entering shipping mode...");
            shut_down();
        }
    } else {
        power->shipping_mode_wait = false;
    }

    /* The record goes out with a reading in it: a caller that opens it at once (a status route,
     * the updater's battery rule) would otherwise be handed the zeroes of a battery never read. */
    first_readings(power);
    tizo_record_create(RECORD_POWER, power);
    TIZO_LOG_I(TAG, "Running event loop");
    tizo_event_loop_run(power->event_loop);
    tizo_crash("Power: event loop ended");
}
