/*
 * Turns calls from other threads into messages on the power service's queue, and converts raw
 * battery readings into degrees and percent. A blocking call builds its message on its own stack,
 * queues it with a lock and sleeps until the service has handled it; answers come back through
 * pointers to the caller's variables, which stay valid because the caller is still waiting. The
 * shut-down request and the USB PD update are queued without a lock, so nobody waits for their
 * handling. The charge estimate interpolates twice, first along the voltage tables and then
 * between their two currents.
 */
#include <cmath>

#include "power_i.h"

namespace {

/* Battery voltage in mV at 0, 5, .. 100 % charge; "load" while discharging, "charge" while
 * charging with a positive current; "low" at 300 mA, "high" at 2500 mA. */
const uint16_t vbat_load_low[21] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
    3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
const uint16_t vbat_load_high[21] = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
    3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
const uint16_t vbat_charge_low[21] = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
    3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
// The last three entries are equal, so the curve climbs to just under 90 % below 4300 mV and jumps
// to 100 % there. The zero-width steps are never divided by, because no voltage can be below 4300
// without matching an earlier step.
const uint16_t vbat_charge_high[21] = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
    3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};

// Linear interpolation inside a 5 % step; the table must not decrease. With vbat_load_low, 3665 mV
// lies between 3644 (45 %) and 3707 (50 %), giving 45 + 5 * 21 / 63, about 46.7 %.
float percent_of(const uint16_t* table, uint32_t voltage) {
    if(voltage <= table[0]) return 0.0f;
    for(int i = 0; i < 20; i++) {
        if(voltage < table[i + 1]) {
            return 5.0f * i + 5.0f * (float)(voltage - table[i]) / (float)(table[i + 1] - table[i]);
        }
    }
    return 100.0f;
}

Power* check(Power* power) {
    tizo_check(power);
    return power;
}

void call(Power* power, PowerMessage& m) {
    // The lock must exist before the message is queued, as the service may handle it at once. On
    // the service's own thread this call would wait for itself.
    m.lock = api_lock_alloc_locked();
    tizo_check(tizo_message_queue_put(check(power)->message_queue, &m, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(m.lock);
}

} // namespace

extern "C" {

bool power_off(Power* power) {
    // This is a full round trip to the service, and it also stops a null instance before the queue
    // is used below.
    if(power_is_usb_connected(power)) return false;
    PowerMessage m{};
    m.type = PowerMessageTypeOff;
    tizo_check(tizo_message_queue_put(power->message_queue, &m, TizoWaitForever) == TizoStatusOk);
    return true;
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage m{};
    m.type = PowerMessageTypeReboot;
    m.reboot_mode = mode;
    call(power, m);
}

void power_get_info(Power* power, PowerInfo* info) {
    tizo_check(info);
    PowerMessage m{};
    m.type = PowerMessageTypeGetInfo;
    m.power_info = info;
    call(power, m);
}

bool power_is_usb_connected(Power* power) {
    bool value = false;
    PowerMessage m{};
    m.type = PowerMessageTypeIsUsbConnected;
    m.param_bool = &value;
    call(power, m);
    return value;
}

bool power_is_battery_ready(Power* power) {
    bool value = false;
    PowerMessage m{};
    m.type = PowerMessageTypeIsBatteryReady;
    m.param_bool = &value;
    call(power, m);
    return value;
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage m{};
    m.type = PowerMessageTypeChargeEnable;
    // Here the pointer carries an input: the service reads the caller's parameter while the caller
    // waits.
    m.param_bool = &enable;
    call(power, m);
}

void power_set_charge_current(Power* power, uint32_t current_ma) {
    check(power);
    if(current_ma > 1500) tizo_crash("Power: charge current above 1500 mA");
    int32_t value = (int32_t)current_ma;
    PowerMessage m{};
    m.type = PowerMessageTypeSetChargeCurrent;
    m.param_int = &value;
    call(power, m);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    tizo_check(info);
    PowerMessage m{};
    m.type = PowerMessageTypePdGetInfo;
    m.pd_info = info;
    call(power, m);
}

void power_set_pd_mode(Power* power, uint32_t voltage_mv) {
    PowerMessage m{};
    m.type = PowerMessageTypePdRequest;
    m.pd_mode.voltage = voltage_mv;
    m.pd_mode.current = 0;
    call(power, m);
}

TizoPubSub* power_get_pubsub(Power* power) {
    return check(power)->event_pubsub;
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    check(power);
    PowerMessage m{};
    m.type = PowerMessageTypeUsbPdUpdate;
    m.pd_mode.voltage = voltage_mv;
    m.pd_mode.current = current_ma;
    if(tizo_message_queue_put(power->message_queue, &m, 0) == TizoStatusOk) return;
    /* The sink runs on the service's own thread: waiting there for room in the queue it empties
     * would wait for ever. */
    if(tizo_thread_get_current_id() == power->thread) {
        // Handled in place, this update overtakes the messages already in the full queue.
        power_handle_message(power, &m);
        return;
    }
    tizo_check(tizo_message_queue_put(power->message_queue, &m, TizoWaitForever) == TizoStatusOk);
}

float power_get_temperature_battery_celsius(float temperature_battery) {
    constexpr float kMin = -40.0f;
    constexpr float kMax = 125.0f;
    // A higher reading means colder: 0 % gives 125, 100 % gives -40, and 60 % gives r = 0.4, a
    // resistance of about 10436 and roughly 23.9 degrees. The negated comparisons below also catch
    // NaN, which ends as the upper limit.
    float r = 1.0f - temperature_battery / 100.0f;
    /* At the ends of the divider's range the thermistor is shorted (hot) or open (cold). */
    if(!(r < 1.0f)) return kMax;
    if(!(r > 0.0f)) return kMin;
    float conductance = r / ((1.0f - r) * 5230.0f) - 3.164557e-5f;
    // Readings from about 85.8 % upward end here, before the division and the logarithm would get
    // a zero or negative value.
    if(!(conductance > 0.0f)) return kMin;
    float resistance = 1.0f / conductance;
    float celsius = 1.0f / (logf(resistance / 10000.0f) * 2.95858e-4f + 0.0033540165f) - 273.15f;
    if(!std::isfinite(celsius)) return kMax;
    if(celsius < kMin) return kMin;
    if(celsius > kMax) return kMax;
    return celsius;
}

// Example: 3700 mV at -1400 mA reads 49.4 % in the low table and 64.3 % in the high one; 1400 lies
// halfway between 300 and 2500 mA, so the result is 56.9, returned as 56.
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging) {
    bool charge_tables = is_charging && current_ma > 0;
    float low = percent_of(charge_tables ? vbat_charge_low : vbat_load_low, voltage_mv);
    float high = percent_of(charge_tables ? vbat_charge_high : vbat_load_high, voltage_mv);
    // Widened to 64 bits first, because negating the smallest int32_t would overflow.
    float magnitude = (float)(current_ma < 0 ? -(int64_t)current_ma : current_ma);
    float result = low + (high - low) * (magnitude - 300.0f) / 2200.0f;
    // Currents outside 300..2500 mA extrapolate past the two tables, so the result can leave
    // 0..100 and must be limited before the cast.
    if(result < 0.0f) result = 0.0f;
    if(result > 100.0f) result = 100.0f;
    return (uint8_t)result;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateNormal: return "Normal";
    case PowerBatteryStateLow: return "Low";
    case PowerBatteryStateCritical: return "Critical";
    }
    return "Unknown";
}

} // extern "C"
