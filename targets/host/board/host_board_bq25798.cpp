/*
 * Emulates a battery charger on the host's I2C bus, with a register file that the driver writes
 * and a simulated world that feeds status, fault, flag and measurement registers. World changes
 * and the end of each transfer go through bq_update, which refreshes the registers and pulses the
 * interrupt line for newly latched, unmasked flags. Power actions requested by a register write
 * wait for the stop condition and then run as scheduled callbacks. The single instance is shared
 * by bus callbacks, timers and the query functions, so its mutex guards the registers.
 */
#include "host_board_chips.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "host_board.h"
#include "host_board_gpio.h"
#include "host_board_i.h"
#include "host_board_i2c.h"
#include "host_board_ucpd.h"

namespace {

constexpr uint8_t kBqAddress = 0x6B;
constexpr int kBqRegisters = 0x49;
constexpr uint64_t kIntPulseNs = 256000;
constexpr uint64_t kIntLateNs = 1500000000;
constexpr int kBqFlagRegisters = 6;
const HostGpioPort* const kBqIntPort = &host_gpio_ports[2];
constexpr uint16_t kBqIntPin = 1u << 6;

struct Bq25798 {
    std::recursive_mutex mutex;
    uint8_t regs[kBqRegisters] = {};
    uint8_t pointer = 0;
    bool first_byte = false;
    int pending_action = 0; /* SDRV_CTRL written: 1/2 off, 3 reset; acted on at STOP */
    // Status and fault bytes of the previous refresh; the flags are found by comparing against
    // them.
    uint8_t last_status[5] = {};
    uint8_t last_fault[2] = {};
    // Set from the decision to pulse until the line is released, so it also covers the delay of a
    // late interrupt.
    bool int_low = false;
    HostI2cDevice device{};
};

Bq25798& bq() {
    static Bq25798* b = new Bq25798();
    return *b;
}

void bq_defaults(Bq25798& b) {
    memset(b.regs, 0, sizeof(b.regs));
    b.regs[0x00] = 0x16;
    b.regs[0x01] = 0x01; /* VREG 4200 mV */
    b.regs[0x02] = 0xA4;
    b.regs[0x03] = 0x00; /* ICHG 2000 mA */
    b.regs[0x04] = 0xC8;
    b.regs[0x05] = 0x36;
    b.regs[0x06] = 0x01; /* IINDPM 3000 mA */
    b.regs[0x07] = 0x2C;
    b.regs[0x08] = 0xC3;
    b.regs[0x09] = 0x05;
    b.regs[0x0A] = 0x23;
    b.regs[0x0F] = 0xA2;
    b.regs[0x10] = 0x85;
    b.regs[0x11] = 0x40;
    b.regs[0x14] = 0x16;
    b.regs[0x17] = 0x7A;
    b.regs[0x18] = 0x54;
    b.regs[0x2E] = 0x30;
    b.regs[0x48] = 0x19; /* part number 3, revision 1 */
}

uint16_t bq_reg16(const Bq25798& b, uint8_t reg) {
    // High byte first: 0x01 and 0xA4 make 0x01A4 = 420, which at 10 mV a step is 4200 mV.
    return (uint16_t)((b.regs[reg] << 8) | b.regs[reg + 1]);
}

void bq_set16(Bq25798& b, uint8_t reg, int32_t value) {
    // Negative values are stored as two's complement: -120 mA becomes 0xFF88.
    uint16_t v = (uint16_t)(int16_t)value;
    b.regs[reg] = (uint8_t)(v >> 8);
    b.regs[reg + 1] = (uint8_t)v;
}

bool bq_charging_enabled(const Bq25798& b) {
    // Bit 5 enables charging and bit 2 overrides it; the default 0xA2 has 5 set and 2 clear, so
    // charging starts enabled.
    return (b.regs[0x0F] & (1u << 5)) && !(b.regs[0x0F] & (1u << 2));
}

uint8_t bq_charge_state(const Bq25798& b, const HostBoardWorld& w) {
    // A missing supply or battery, disabled charging or any fault bit gives state 0.
    if(!w.usb_connected || !w.battery_present || !bq_charging_enabled(b) || w.charger_faults) return 0;
    int32_t vreg = bq_reg16(b, 0x01) * 10;
    int32_t iterm = (b.regs[0x09] & 0x1F) * 40;
    if(w.battery_mv < 2200) return 1;
    if(w.battery_mv < 3000) return 2;
    // With the default 4200 mV limit, 4149 mV is still state 3, while 4150 mV goes on to the
    // current test.
    if(w.battery_mv < vreg - 50) return 3;
    int32_t current = w.battery_current_auto ? 0 : w.battery_ma;
    // The default termination current is 5 * 40 = 200 mA, so a set current of 300 mA gives 4 and
    // 200 mA gives 7. Automatic current counts as 0 here and therefore ends in 7.
    return current > iterm ? 4 : 7;
}

int32_t bq_battery_current(const Bq25798& b, const HostBoardWorld& w, uint8_t state) {
    if(!w.battery_present) return 0;
    if(!w.battery_current_auto) return w.battery_ma;
    if(state >= 1 && state <= 6) {
        int32_t ichg = bq_reg16(b, 0x03) * 10;
        // Automatic charging follows the programmed limit up to 1000 mA: the default 2000 mA gives
        // 1000, a setting of 500 mA gives 500.
        return ichg < 1000 ? ichg : 1000;
    }
    return state == 7 ? 0 : -120;
}

/* The thermistor's share of the reference for a battery temperature, through the divider the
 * board uses (5.23 kohm high side, 31.6 kohm in parallel with a 10 kohm B3380 NTC). */
float bq_ts_percent(float celsius) {
    float kelvin = celsius + 273.15f;
    // At 25 degrees the exponent is zero and the NTC is 10 kohm, so the result is about 59.2
    // percent. Heat lowers its resistance and with it the percentage.
    float ntc = 10000.0f * expf(3380.0f * (1.0f / kelvin - 1.0f / 298.15f));
    float g = (1.0f / ntc + 1.0f / 31600.0f) * 5230.0f;
    float r = g / (1.0f + g);
    return (1.0f - r) * 100.0f;
}

/* Under the lock: the live registers from the world. */
void bq_refresh(Bq25798& b, const HostBoardWorld& w) {
    uint8_t state = bq_charge_state(b, w);
    bool vbus = w.usb_connected;
    uint8_t status[5] = {};
    uint32_t faults = w.charger_faults;
    if(vbus) status[0] |= 0x01;
    if(vbus && !(faults & HostChargerFaultVbusOvp)) status[0] |= 0x08;
    // The supply code sits in bits 1 to 4 and the charge state in bits 5 to 7: state 3 with USB
    // gives 0x60 | 0x16 = 0x76.
    status[1] = (uint8_t)((vbus ? 11 : 0) << 1 | state << 5);
    if(w.battery_present) status[2] |= 0x01;
    status[3] = 0x20;
    if(faults & HostChargerFaultTsHot) status[4] |= 0x01;
    if(faults & HostChargerFaultTsCold) status[4] |= 0x08;
    memcpy(b.regs + 0x1B, status, 5);
    uint8_t fault[2] = {};
    if(faults & HostChargerFaultVbusOvp) fault[0] |= 0x40;
    if(faults & HostChargerFaultThermal) fault[1] |= 0x04;
    memcpy(b.regs + 0x20, fault, 2);

    uint8_t old[5], old_fault[2];
    memcpy(old, b.last_status, 5);
    memcpy(b.last_status, status, 5);
    memcpy(old_fault, b.last_fault, 2);
    memcpy(b.last_fault, fault, 2);
    // Status flags latch on a change in either direction and are ORed in, so they stay set until
    // the driver reads them.
    if((old[0] ^ status[0]) & 0x01) b.regs[0x22] |= 0x01;
    if((old[0] ^ status[0]) & 0x08) b.regs[0x22] |= 0x08;
    if((old[2] ^ status[2]) & 0x01) b.regs[0x23] |= 0x02;
    if((old[1] ^ status[1]) & 0xE0) b.regs[0x23] |= 0x80;
    if((old[1] ^ status[1]) & 0x1E) b.regs[0x23] |= 0x10;
    /* TS flags of the status register 4 bits, fault flags of their fault bits. */
    b.regs[0x25] |= (uint8_t)((old[4] ^ status[4]) & 0x0F);
    // A fault flag latches only when its fault appears; a fault going away sets nothing.
    b.regs[0x26] |= (uint8_t)(fault[0] & ~old_fault[0]);
    b.regs[0x27] |= (uint8_t)(fault[1] & ~old_fault[1]);

    // Measurements update only while bit 7 is set. It is clear by default, so they stay zero until
    // the driver sets it, and keep their last values once it is cleared.
    if(!(b.regs[0x2E] & 0x80)) return;
    int32_t vbus_mv = vbus ? (int32_t)host_pd_source_vbus_mv() : 0;
    int32_t ibat = bq_battery_current(b, w, state);
    int32_t vbat = w.battery_present ? w.battery_mv : 0;
    int32_t ibus = 0;
    if(vbus) {
        int32_t limit = bq_reg16(b, 0x06) * 10;
        // The base load is 100 mA plus the charging power seen from the input: 1000 mA at 4000 mV
        // from 5000 mV adds 800, giving 900 mA. The test on vbus_mv prevents a division by zero.
        int32_t draw = 100 + (ibat > 0 && vbus_mv > 0 ? ibat * vbat / vbus_mv : 0);
        ibus = draw < limit ? draw : limit;
    }
    bq_set16(b, 0x31, ibus);
    bq_set16(b, 0x33, ibat);
    bq_set16(b, 0x35, vbus_mv);
    bq_set16(b, 0x37, vbus_mv);
    bq_set16(b, 0x3B, vbat);
    bq_set16(b, 0x3D, vbus ? (vbat > 3700 ? vbat : 3700) : vbat);
    bq_set16(b, 0x3F, (int32_t)lroundf(bq_ts_percent(w.battery_celsius) / 0.0976563f));
    bq_set16(b, 0x41, (int32_t)lroundf(w.charger_celsius * 2.0f));
}

void bq_release_int(void*) {
    {
        std::lock_guard<std::recursive_mutex> lock(bq().mutex);
        bq().int_low = false;
    }
    host_gpio_drive(kBqIntPort, kBqIntPin, -1);
}

void bq_pulse_int(void*) {
    host_gpio_drive(kBqIntPort, kBqIntPin, 0);
    host_board::schedule(kIntPulseNs, bq_release_int, nullptr);
}

/* An unmasked flag that has just latched pulls the interrupt line (the six flag registers
 * from 0x22 have their masks six registers on). */
void bq_raise_flags(const uint8_t before[kBqFlagRegisters]) {
    bool pulse = false;
    {
        Bq25798& b = bq();
        std::lock_guard<std::recursive_mutex> lock(b.mutex);
        for(int i = 0; i < kBqFlagRegisters; i++) {
            uint8_t fresh = b.regs[0x22 + i] & ~before[i];
            // A set mask bit silences its flag: a fresh 0x80 pulses with mask 0x7F but not with
            // 0x80.
            if(fresh & ~b.regs[0x28 + i]) pulse = true;
        }
        // Flags that latch while a pulse is pending or active share it and start no second one.
        if(pulse && b.int_low) pulse = false;
        if(pulse) b.int_low = true;
    }
    if(!pulse) return;
    if(host_board_fault("charger_int_late")) {
        host_board::schedule(kIntLateNs, bq_pulse_int, nullptr);
    } else {
        bq_pulse_int(nullptr);
    }
}

void bq_update() {
    uint8_t before[kBqFlagRegisters];
    {
        Bq25798& b = bq();
        std::lock_guard<std::recursive_mutex> lock(b.mutex);
        // The snapshot and the refresh share one lock, so no read can clear a flag between them
        // and distort the comparison.
        memcpy(before, b.regs + 0x22, kBqFlagRegisters);
        bq_refresh(b, host_board_world());
    }
    bq_raise_flags(before);
}

void bq_world_changed(const HostBoardWorld*, void*) {
    bq_update();
}

bool bq_start(void*, bool read) {
    if(host_board_fault("charger_absent")) return false;
    Bq25798& b = bq();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    // Only a write starts with a register address; a read continues from the pointer an earlier
    // write left.
    b.first_byte = !read;
    return true;
}

bool bq_write(void*, uint8_t byte) {
    Bq25798& b = bq();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    if(b.first_byte) {
        b.pointer = byte;
        b.first_byte = false;
        return true;
    }
    // Checked after the address byte, so registers can still be selected and read while data bytes
    // are refused.
    if(host_board_fault("charger_writes_nacked")) return false;
    uint8_t reg = b.pointer++;
    if(reg >= kBqRegisters) return true;
    if(reg >= 0x1B && reg <= 0x27) return true; /* status, faults and flags are read-only */
    // Bit 6 resets the whole register file, and the byte itself is not stored.
    if(reg == 0x09 && (byte & 0x40)) {
        bq_defaults(b);
        return true;
    }
    if(reg == 0x11) {
        uint8_t mode = (byte >> 1) & 3u;
        HostBoardWorld w = host_board_world();
        if(mode == 1 || mode == 2) {
            // With USB present the mode bits are dropped and nothing is scheduled; otherwise they
            // stay readable in the register.
            if(w.usb_connected || host_board_fault("charger_ship_ignored")) {
                byte &= (uint8_t)~0x06u;
            } else {
                b.pending_action = mode;
            }
        } else if(mode == 3) {
            b.pending_action = 3;
            byte &= (uint8_t)~0x06u;
        }
    }
    b.regs[reg] = byte;
    return true;
}

uint8_t bq_read(void*) {
    Bq25798& b = bq();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    uint8_t reg = b.pointer++;
    if(reg >= kBqRegisters) return 0;
    // Refreshing only at these addresses keeps the two bytes of a measurement from the same moment
    // during a burst.
    if(reg == 0x1B || reg == 0x22 || reg == 0x31 || reg == 0x3B) bq_refresh(b, host_board_world());
    uint8_t value = b.regs[reg];
    // Reading clears a flag, after its value has been taken for the caller.
    if(reg >= 0x22 && reg <= 0x27) b.regs[reg] = 0;
    return value;
}

/* The ship FET acts right after the transfer, outside the bus. */
void bq_switch(void* context) {
    int action = (int)(intptr_t)context;
    if(action == 3) host_board_reset();
    // USB is checked again because it may have been connected since the register was written.
    if(host_board_world().usb_connected) return;
    host_board_power_off(action == 2 ? "charger ship mode" : "charger shutdown mode");
}

void bq_stop(void*) {
    int action;
    {
        Bq25798& b = bq();
        std::lock_guard<std::recursive_mutex> lock(b.mutex);
        // Taken and cleared under the lock, so a request runs once.
        action = b.pending_action;
        b.pending_action = 0;
    }
    if(action) host_board::schedule(0, bq_switch, (void*)(intptr_t)action);
    bq_update();
}

} // namespace

namespace host_board {

void bq25798_power_on() {
    Bq25798& b = bq();
    {
        std::lock_guard<std::recursive_mutex> lock(b.mutex);
        bq_defaults(b);
        memset(b.last_status, 0, sizeof(b.last_status));
        memset(b.last_fault, 0, sizeof(b.last_fault));
        b.pending_action = 0;
        b.int_low = false;
        b.device = HostI2cDevice{kBqAddress, bq_start, bq_write, bq_read, bq_stop, nullptr, nullptr};
        bq_refresh(b, host_board_world());
        // The refresh compares against zeroed history and may latch flags for conditions that were
        // already present. Clearing them makes the current state the baseline, so power-on raises
        // no interrupt.
        memset(b.regs + 0x22, 0, kBqFlagRegisters);
    }
    host_i2c_attach(&b.device);
    host_board_on_world_change(bq_world_changed, nullptr);
    /* The interrupt line is open drain with the board's pull-up: high while idle. */
    host_gpio_drive(kBqIntPort, kBqIntPin, -1);
}

} // namespace host_board

extern "C" {

uint8_t host_bq25798_register(uint8_t address) {
    Bq25798& b = bq();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    // Unlike a bus read, this neither refreshes the registers nor clears a flag.
    return address < kBqRegisters ? b.regs[address] : 0;
}

uint32_t host_bq25798_input_current_limit_ma(void) {
    std::lock_guard<std::recursive_mutex> lock(bq().mutex);
    return bq_reg16(bq(), 0x06) * 10u;
}

uint32_t host_bq25798_charge_current_limit_ma(void) {
    std::lock_guard<std::recursive_mutex> lock(bq().mutex);
    return (bq_reg16(bq(), 0x03) & 0x1FFu) * 10u;
}

uint32_t host_bq25798_charge_voltage_limit_mv(void) {
    std::lock_guard<std::recursive_mutex> lock(bq().mutex);
    // Only the low 11 bits count, so the highest result is 2047 * 10 = 20470 mV.
    return (bq_reg16(bq(), 0x01) & 0x7FFu) * 10u;
}

uint8_t host_bq25798_charge_state(void) {
    std::lock_guard<std::recursive_mutex> lock(bq().mutex);
    // Computed from the present world, so it can be ahead of the state stored in the status
    // register.
    return bq_charge_state(bq(), host_board_world());
}

} // extern "C"
