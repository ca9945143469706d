/*
 * Emulates four board chips at their electrical interfaces: a charger and a light sensor on I2C, a
 * display controller on SPI and an amplifier on one GPIO line. Each has a single lazily created
 * instance with its own mutex; bus, GPIO and timer callbacks change it, and the exported functions
 * let the host inspect or override it. Charger and sensor readings are derived from the simulated
 * world, while display and amplifier state come only from what the firmware sends. A chip's
 * power-on function must run before use, since it resets the model and connects its callbacks.
 */
#include "host_board_chips.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "host_board.h"
#include "host_board_gpio.h"
#include "host_board_i.h"
#include "host_board_i2c.h"
#include "host_board_spi.h"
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
    // Register address of the next data byte; it advances on reads and writes and wraps after
    // 0xFF.
    uint8_t pointer = 0;
    bool first_byte = false;
    int pending_action = 0; /* SDRV_CTRL written: 1/2 off, 3 reset; acted on at STOP */
    // Kept apart from the registers because a reset of those must not erase the history used to
    // detect changes.
    uint8_t last_status[5] = {};
    uint8_t last_fault[2] = {};
    // True while an interrupt pulse is waiting to start or is holding the line low.
    bool int_low = false;
    HostI2cDevice device{};
};

Bq25798& bq() {
    // The instance is never deleted, so callbacks that still run during process exit find a live
    // object.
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
    // The register pair is big-endian: the default 0x01, 0x2C at 0x06 reads as 300, or 3000 mA in
    // steps of 10.
    return (uint16_t)((b.regs[reg] << 8) | b.regs[reg + 1]);
}

void bq_set16(Bq25798& b, uint8_t reg, int32_t value) {
    // The pair holds a signed 16-bit value, so a discharge of -120 mA is stored as 0xFF, 0x88.
    uint16_t v = (uint16_t)(int16_t)value;
    b.regs[reg] = (uint8_t)(v >> 8);
    b.regs[reg + 1] = (uint8_t)v;
}

bool bq_charging_enabled(const Bq25798& b) {
    return (b.regs[0x0F] & (1u << 5)) && !(b.regs[0x0F] & (1u << 2));
}

uint8_t bq_charge_state(const Bq25798& b, const HostBoardWorld& w) {
    // Any one of these conditions stops charging, including a fault of any kind.
    if(!w.usb_connected || !w.battery_present || !bq_charging_enabled(b) || w.charger_faults) return 0;
    int32_t vreg = bq_reg16(b, 0x01) * 10;
    int32_t iterm = (b.regs[0x09] & 0x1F) * 40;
    if(w.battery_mv < 2200) return 1;
    if(w.battery_mv < 3000) return 2;
    // The last 50 mV below the limit count as the voltage phase: for 4200 mV that begins at 4150
    // mV.
    if(w.battery_mv < vreg - 50) return 3;
    int32_t current = w.battery_current_auto ? 0 : w.battery_ma;
    // Above the termination current the battery is still charging (4), otherwise it is done (7).
    // With automatic current there is no measured value to compare, so the result is 7.
    return current > iterm ? 4 : 7;
}

int32_t bq_battery_current(const Bq25798& b, const HostBoardWorld& w, uint8_t state) {
    if(!w.battery_present) return 0;
    if(!w.battery_current_auto) return w.battery_ma;
    if(state >= 1 && state <= 6) {
        int32_t ichg = bq_reg16(b, 0x03) * 10;
        // The programmed limit is followed only up to 1000 mA, so the default of 2000 mA yields
        // 1000.
        return ichg < 1000 ? ichg : 1000;
    }
    // A finished battery carries no current; with charging off, the battery supplies a fixed 120
    // mA load.
    return state == 7 ? 0 : -120;
}

/* The thermistor's share of the reference for a battery temperature, through the divider the
 * board uses (5.23 kohm high side, 31.6 kohm in parallel with a 10 kohm B3380 NTC). */
float bq_ts_percent(float celsius) {
    float kelvin = celsius + 273.15f;
    float ntc = 10000.0f * expf(3380.0f * (1.0f / kelvin - 1.0f / 298.15f));
    // Conductances of the NTC and the parallel resistor add up; times the high-side resistance
    // they give the ratio of the two divider halves. At 25 degrees g is about 0.689, which leaves
    // 59.2 percent.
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
    // The shift binds tighter than the OR: USB gives 11 << 1 = 0x16, and a finished charge adds 7
    // << 5 = 0xE0, together 0xF6.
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
    // The previous values are copied out before being replaced, as the comparisons below need
    // both.
    memcpy(old, b.last_status, 5);
    memcpy(b.last_status, status, 5);
    memcpy(old_fault, b.last_fault, 2);
    memcpy(b.last_fault, fault, 2);
    if((old[0] ^ status[0]) & 0x01) b.regs[0x22] |= 0x01;
    if((old[0] ^ status[0]) & 0x08) b.regs[0x22] |= 0x08;
    if((old[2] ^ status[2]) & 0x01) b.regs[0x23] |= 0x02;
    // The mask picks the three charge-state bits, so any change of state sets this flag; the next
    // line does the same for the supply code.
    if((old[1] ^ status[1]) & 0xE0) b.regs[0x23] |= 0x80;
    if((old[1] ^ status[1]) & 0x1E) b.regs[0x23] |= 0x10;
    /* TS flags of the status register 4 bits, fault flags of their fault bits. */
    b.regs[0x25] |= (uint8_t)((old[4] ^ status[4]) & 0x0F);
    // Only newly appearing faults pass: 0x40 after 0x00 latches, while 0x40 after 0x40 or 0x00
    // after 0x40 does not.
    b.regs[0x26] |= (uint8_t)(fault[0] & ~old_fault[0]);
    b.regs[0x27] |= (uint8_t)(fault[1] & ~old_fault[1]);

    // With conversion off the function stops here and leaves the measurement registers as they
    // were.
    if(!(b.regs[0x2E] & 0x80)) return;
    int32_t vbus_mv = vbus ? (int32_t)host_pd_source_vbus_mv() : 0;
    int32_t ibat = bq_battery_current(b, w, state);
    int32_t vbat = w.battery_present ? w.battery_mv : 0;
    int32_t ibus = 0;
    if(vbus) {
        int32_t limit = bq_reg16(b, 0x06) * 10;
        // Discharge adds nothing to the input draw, and a zero supply voltage must not reach the
        // division. Charging 500 mA at 4000 mV from 9000 mV adds 222, so 322 mA in all.
        int32_t draw = 100 + (ibat > 0 && vbus_mv > 0 ? ibat * vbat / vbus_mv : 0);
        ibus = draw < limit ? draw : limit;
    }
    bq_set16(b, 0x31, ibus);
    bq_set16(b, 0x33, ibat);
    bq_set16(b, 0x35, vbus_mv);
    bq_set16(b, 0x37, vbus_mv);
    bq_set16(b, 0x3B, vbat);
    // With USB the system rail does not fall below 3700 mV, even with an empty or missing battery;
    // without USB it equals the battery voltage.
    bq_set16(b, 0x3D, vbus ? (vbat > 3700 ? vbat : 3700) : vbat);
    // One step is about 0.0977 percent, so 59.2 percent at 25 degrees is stored as 606.
    bq_set16(b, 0x3F, (int32_t)lroundf(bq_ts_percent(w.battery_celsius) / 0.0976563f));
    bq_set16(b, 0x41, (int32_t)lroundf(w.charger_celsius * 2.0f));
}

void bq_release_int(void*) {
    {
        std::lock_guard<std::recursive_mutex> lock(bq().mutex);
        // Cleared before the line is released, so a flag latched from now on can start a new
        // pulse.
        bq().int_low = false;
    }
    host_gpio_drive(kBqIntPort, kBqIntPin, -1);
}

void bq_pulse_int(void*) {
    host_gpio_drive(kBqIntPort, kBqIntPin, 0);
    // The release is a timer callback, so the caller does not wait out the 256 microseconds.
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
            // Bits set now but not before; a flag that was already latched does not pulse again
            // until it has been read and latched anew.
            uint8_t fresh = b.regs[0x22 + i] & ~before[i];
            if(fresh & ~b.regs[0x28 + i]) pulse = true;
        }
        if(pulse && b.int_low) pulse = false;
        // Claimed under the lock, so two threads that see new flags at once cannot both start a
        // pulse.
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
        memcpy(before, b.regs + 0x22, kBqFlagRegisters);
        bq_refresh(b, host_board_world());
    }
    // Compares with the copy taken before the refresh; a copy taken later would already hold the
    // new flags and hide them.
    bq_raise_flags(before);
}

void bq_world_changed(const HostBoardWorld*, void*) {
    bq_update();
}

bool bq_start(void*, bool read) {
    if(host_board_fault("charger_absent")) return false;
    Bq25798& b = bq();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    // A read leaves the pointer alone, which allows the usual sequence of writing an address and
    // then reading from it.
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
    // Advanced before the range and read-only checks, so skipped bytes still take up their place
    // in a burst.
    uint8_t reg = b.pointer++;
    if(reg >= kBqRegisters) return true;
    if(reg >= 0x1B && reg <= 0x27) return true; /* status, faults and flags are read-only */
    if(reg == 0x09 && (byte & 0x40)) {
        bq_defaults(b);
        return true;
    }
    if(reg == 0x11) {
        // Bits 1 and 2 hold the power mode: 0x44 selects mode 2.
        uint8_t mode = (byte >> 1) & 3u;
        HostBoardWorld w = host_board_world();
        if(mode == 1 || mode == 2) {
            if(w.usb_connected || host_board_fault("charger_ship_ignored")) {
                byte &= (uint8_t)~0x06u;
            } else {
                b.pending_action = mode;
            }
        } else if(mode == 3) {
            b.pending_action = 3;
            // The reset request clears itself: the stored byte no longer shows it, although the
            // action is pending.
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
    // These addresses begin the blocks usually read in one go. Refreshing at other addresses could
    // change a value between its high and low bytes.
    if(reg == 0x1B || reg == 0x22 || reg == 0x31 || reg == 0x3B) bq_refresh(b, host_board_world());
    uint8_t value = b.regs[reg];
    if(reg >= 0x22 && reg <= 0x27) b.regs[reg] = 0;
    return value;
}

/* The ship FET acts right after the transfer, outside the bus. */
void bq_switch(void* context) {
    // The context is the action number itself, not a pointer to it.
    int action = (int)(intptr_t)context;
    if(action == 3) host_board_reset();
    if(host_board_world().usb_connected) return;
    host_board_power_off(action == 2 ? "charger ship mode" : "charger shutdown mode");
}

void bq_stop(void*) {
    int action;
    {
        Bq25798& b = bq();
        std::lock_guard<std::recursive_mutex> lock(b.mutex);
        action = b.pending_action;
        b.pending_action = 0;
    }
    // Scheduled instead of called, so the power change does not run inside the bus callback.
    if(action) host_board::schedule(0, bq_switch, (void*)(intptr_t)action);
    bq_update();
}

constexpr uint8_t kBhAddress = 0x29;

struct Bh1730 {
    std::mutex mutex;
    // Registers 0x14 to 0x17 hold the two counts, low byte first; the rest are settings, the
    // chip's identity or unused.
    uint8_t regs[0x18] = {};
    uint8_t pointer = 0;
    bool first_byte = false;
    bool raw = false;
    uint16_t raw0 = 0, raw1 = 0;
    // Time of the last change from off to on, the start of the integration period.
    uint64_t enabled_at = 0;
    HostI2cDevice device{};
};

Bh1730& bh() {
    static Bh1730* b = new Bh1730();
    return *b;
}

void bh_defaults(Bh1730& b) {
    memset(b.regs, 0, sizeof(b.regs));
    b.regs[0x01] = 0xDA;
    b.regs[0x12] = 0x71;
}

double bh_itime_ms(const Bh1730& b) {
    // A larger register value means a shorter time: 0xFF gives one step, 2.6992 ms.
    return 2.6992 * (256 - b.regs[0x01]);
}

double bh_gain(const Bh1730& b) {
    static const double gains[4] = {1, 2, 64, 128};
    // The mask keeps the index within the four entries whatever the driver has written.
    return gains[b.regs[0x07] & 3u];
}

uint16_t bh_clamp_count(double value) {
    if(!(value > 0)) return 0;
    if(!(value < 65535)) return 65535;
    return (uint16_t)lround(value);
}

/* Counts for the world's light: the inverse of the chip's lux equation for its ratio. */
void bh_counts(const Bh1730& b, uint16_t* d0, uint16_t* d1) {
    if(b.raw) {
        *d0 = b.raw0;
        *d1 = b.raw1;
        return;
    }
    HostBoardWorld w = host_board_world();
    // NaN, infinity and negative input count as no infrared light, so they cannot spread into the
    // counts.
    double ratio = std::isfinite(w.ir_ratio) && w.ir_ratio > 0 ? w.ir_ratio : 0.0;
    double k;
    if(ratio < 0.26) {
        k = 1.29 - 2.733 * ratio;
    } else if(ratio < 0.55) {
        k = 0.795 - 0.859 * ratio;
    } else if(ratio < 1.09) {
        k = 0.51 - 0.345 * ratio;
    } else if(ratio < 2.13) {
        k = 0.276 - 0.13 * ratio;
    } else {
        k = 1.0;
    }
    /* The last segment reaches zero just below its end: no light level gives such counts. */
    if(k <= 0) k = 1.0;
    double lux = std::isfinite(w.lux) && w.lux > 0 ? w.lux : 0.0;
    // Counts grow with time and gain. At 100 lux, ratio 0.5 and default settings, k is 0.3655,
    // which gives 274 visible and 137 infrared counts.
    double visible = lux * (bh_itime_ms(b) / 102.6) * bh_gain(b) / k;
    *d0 = bh_clamp_count(visible);
    *d1 = bh_clamp_count(visible * ratio);
}

void bh_refresh(Bh1730& b) {
    bool on = (b.regs[0x00] & 0x03) == 0x03;
    uint64_t now = host_board::now_ns();
    // The subtraction is reached only when the sensor is on; with the default time the counts
    // appear about 102.6 ms after enabling.
    bool valid = on && now - b.enabled_at >= (uint64_t)(bh_itime_ms(b) * 1e6);
    b.regs[0x00] = (uint8_t)((b.regs[0x00] & ~0x10u) | (valid ? 0x10u : 0));
    uint16_t d0 = 0, d1 = 0;
    if(valid) bh_counts(b, &d0, &d1);
    b.regs[0x14] = (uint8_t)d0;
    b.regs[0x15] = (uint8_t)(d0 >> 8);
    b.regs[0x16] = (uint8_t)d1;
    b.regs[0x17] = (uint8_t)(d1 >> 8);
}

bool bh_start(void*, bool read) {
    if(host_board_fault("light_sensor_absent")) return false;
    Bh1730& b = bh();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.first_byte = !read;
    // Done at the start of the transfer, so all four count bytes come from one measurement.
    if(read) bh_refresh(b);
    return true;
}

bool bh_write(void*, uint8_t byte) {
    Bh1730& b = bh();
    std::lock_guard<std::mutex> lock(b.mutex);
    if(b.first_byte) {
        b.first_byte = false;
        // A first byte without bit 7 is not a command and is refused.
        if(!(byte & 0x80)) return false;
        if((byte & 0x60) == 0x60) {
            if((byte & 0x1F) == 0x04) bh_defaults(b);
            return true;
        }
        // Five bits reach up to 0x1F, beyond the 0x18 registers, hence the range checks on reading
        // and writing.
        b.pointer = byte & 0x1F;
        return true;
    }
    uint8_t reg = b.pointer++;
    if(reg >= sizeof(b.regs) || reg == 0x12 || reg >= 0x14) return true;
    if(reg == 0x00) {
        bool was_on = (b.regs[0x00] & 0x03) == 0x03;
        // Writing the enable bits again while they are set does not restart the measurement.
        if((byte & 0x03) == 0x03 && !was_on) b.enabled_at = host_board::now_ns();
        // The valid bit belongs to the sensor: it is stripped here and set again by the refresh at
        // the next read.
        byte &= (uint8_t)~0x10u;
    }
    b.regs[reg] = byte;
    return true;
}

uint8_t bh_read(void*) {
    Bh1730& b = bh();
    std::lock_guard<std::mutex> lock(b.mutex);
    uint8_t reg = b.pointer++;
    return reg < sizeof(b.regs) ? b.regs[reg] : 0;
}

void bh_stop(void*) {
}

constexpr int kRamRows = 160;
constexpr int kRamColumns = 80; /* bytes: two pixels each */

struct Ssd1320 {
    std::mutex mutex;
    uint8_t ram[kRamRows][kRamColumns] = {};
    bool display_on = false;
    uint8_t contrast = 0x7F;
    // Address window, both ends included; the values are kept inside the RAM so that col and row
    // can index it unchecked.
    uint8_t col_start = 0, col_end = kRamColumns - 1, row_start = 0, row_end = kRamRows - 1;
    uint8_t col = 0, row = 0;
    bool vertical = false;
    std::vector<uint8_t> command; /* the command being collected */
    std::vector<uint8_t> log;
    uint32_t commands = 0;
    uint32_t data_bytes = 0;
    HostSpiDevice device{};
};

Ssd1320& oled() {
    static Ssd1320* o = new Ssd1320();
    return *o;
}

/* Opcode and argument bytes of the commands the controller knows; others are one byte. */
size_t command_length(uint8_t opcode) {
    // The length decides when a command is complete. A value too small would make its arguments
    // run as opcodes, one too large would swallow the next command.
    switch(opcode) {
    case 0x15:
    case 0x21:
    case 0x22:
    case 0x75: return 3;
    case 0x20:
    case 0x81:
    case 0xA0:
    case 0xA2:
    case 0xA8:
    case 0xAB:
    case 0xAD:
    case 0xBC:
    case 0xD3:
    case 0xD5:
    case 0xD9:
    case 0xDA:
    case 0xDB: return 2;
    case 0xD8: return 4;
    case 0xBE: return 16;
    default: return 1;
    }
}

/* The first commands since power-on are kept (the start-up sequence and well beyond), not every
 * frame's window for as long as the device runs. */
constexpr size_t kCommandLogLimit = 64 * 1024;

void run_command(Ssd1320& o) {
    const std::vector<uint8_t>& c = o.command;
    // Commands are logged whole or not at all; one that no longer fits is still counted and
    // executed.
    if(o.log.size() + c.size() <= kCommandLogLimit) o.log.insert(o.log.end(), c.begin(), c.end());
    o.commands++;
    // The arguments can be indexed directly because oled_take calls this only once the full length
    // has arrived.
    switch(c[0]) {
    case 0xAE: o.display_on = false; break;
    case 0xAF: o.display_on = true; break;
    case 0x81: o.contrast = c[1]; break;
    case 0x20: o.vertical = (c[1] & 3u) == 1; break;
    case 0x21:
        // Clamping to the last column stops a bad window from addressing outside the RAM; setting
        // a window also moves the write position to its start.
        o.col_start = c[1] < kRamColumns ? c[1] : kRamColumns - 1;
        o.col_end = c[2] < kRamColumns ? c[2] : kRamColumns - 1;
        o.col = o.col_start;
        break;
    case 0x22:
        o.row_start = c[1] < kRamRows ? c[1] : kRamRows - 1;
        o.row_end = c[2] < kRamRows ? c[2] : kRamRows - 1;
        o.row = o.row_start;
        break;
    default: break;
    }
}

void oled_data(Ssd1320& o, uint8_t value) {
    o.data_bytes++;
    o.ram[o.row][o.col] = value;
    if(o.vertical) {
        // The old position is compared before the increment, so the end itself is still written.
        // For columns 2 to 3 and rows 5 to 6, vertical mode fills (row, column) 5,2 then 6,2 then
        // 5,3 then 6,3 and starts over.
        if(o.row++ >= o.row_end) {
            o.row = o.row_start;
            if(o.col++ >= o.col_end) o.col = o.col_start;
        }
    } else if(o.col++ >= o.col_end) {
        // Horizontal mode fills 5,2 then 5,3 then 6,2 then 6,3 in the same window. Because the
        // test is >=, a start beyond its end wraps back to the start instead of running on.
        o.col = o.col_start;
        if(o.row++ >= o.row_end) o.row = o.row_start;
    }
}

/* Under the controller's lock: one byte, data or command by the D/C line. */
void oled_take(Ssd1320& o, bool data, uint8_t value) {
    if(data) {
        // A data byte drops a half-received command, so the next command byte is taken as an
        // opcode.
        o.command.clear();
        oled_data(o, value);
        return;
    }
    o.command.push_back(value);
    // The first byte sets the expected length: 0x21 waits for two more bytes, 0xAF runs at once.
    if(o.command.size() >= command_length(o.command[0])) {
        run_command(o);
        o.command.clear();
    }
}

void oled_byte(void*, uint8_t value) {
    // A high line means data. It is sampled before the display's lock is taken, so the GPIO query
    // does not run under it.
    bool data = host_gpio_level(&host_gpio_ports[2], 1u << 4);
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    oled_take(o, data, value);
}

/* A block: the D/C line cannot change within it. */
void oled_bytes(void*, const uint8_t* bytes, size_t size) {
    bool data = host_gpio_level(&host_gpio_ports[2], 1u << 4);
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    // The lock covers the whole block, so a frame cannot be copied out halfway through it.
    for(size_t i = 0; i < size; i++) oled_take(o, data, bytes[i]);
}

/* A low enable line this long switches the amplifier off. */
constexpr uint64_t kAmpOffNs = 1000000;
/* A low pulse this long starts the enable coding's count over. */
constexpr uint64_t kAmpLongPulseNs = 100000;

struct Ns4168 {
    std::mutex mutex;
    bool level = false;
    uint64_t since = 0; /* time of the last edge */
    bool powered = false;
    // Rising edges in the current train; 0 means no train has begun.
    uint8_t counting = 0;
    uint8_t pulses = 0;
    // Handle of the scheduled switch-off check, with 0 for none.
    uint32_t off_timer = 0;
};

Ns4168& amp() {
    static Ns4168* a = new Ns4168();
    return *a;
}

/* Under the lock. */
bool amp_held_off(const Ns4168& a) {
    // Measured from the last edge, so a line that stays low counts as off even if no further edge
    // arrives.
    return !a.level && host_board::now_ns() - a.since >= kAmpOffNs;
}

void amp_off_check(void*) {
    Ns4168& a = amp();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.off_timer = 0;
    // The line may have gone high since the timer was set, so its state is tested again before
    // switching off.
    if(amp_held_off(a)) {
        a.powered = false;
        a.counting = 0;
    }
}

void amp_edge(bool level, uint64_t time_ns, void*) {
    Ns4168& a = amp();
    std::lock_guard<std::mutex> lock(a.mutex);
    // A repeated level is not an edge; letting it through would restart the time measurement.
    if(level == a.level) return;
    uint64_t held = time_ns - a.since;
    a.level = level;
    a.since = time_ns;
    if(level) {
        // The first rise after being off starts at 1 however short the low time was. With further
        // low pulses of 10 microseconds each rise adds one, so two of them give 3; a low of 100
        // microseconds starts again at 1.
        if(held >= kAmpLongPulseNs || !a.powered) {
            a.counting = 1;
        } else if(a.counting) {
            a.counting++;
        }
        a.powered = true;
        a.pulses = a.counting;
    } else {
        // Each falling edge replaces the earlier timer, so the check comes a full millisecond
        // after the latest one.
        if(a.off_timer) host_board::cancel(a.off_timer);
        a.off_timer = host_board::schedule(kAmpOffNs, amp_off_check, nullptr);
    }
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
        // Must follow the refresh, which sees the zeroed history as changes; without it the driver
        // would find flags for events that never happened.
        memset(b.regs + 0x22, 0, kBqFlagRegisters);
    }
    host_i2c_attach(&b.device);
    host_board_on_world_change(bq_world_changed, nullptr);
    /* The interrupt line is open drain with the board's pull-up: high while idle. */
    host_gpio_drive(kBqIntPort, kBqIntPin, -1);
}

void bh1730_power_on() {
    Bh1730& b = bh();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Power-on also ends a raw override and returns the sensor to its disabled state.
    bh_defaults(b);
    b.raw = false;
    b.enabled_at = 0;
    b.device = HostI2cDevice{kBhAddress, bh_start, bh_write, bh_read, bh_stop, nullptr, nullptr};
    host_i2c_attach(&b.device);
}

void ssd1320_power_on() {
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    memset(o.ram, 0, sizeof(o.ram));
    o.display_on = false;
    o.contrast = 0x7F;
    o.col_start = 0;
    o.col_end = kRamColumns - 1;
    o.row_start = 0;
    o.row_end = kRamRows - 1;
    // The write position must match the reset window, so the first data byte lands in the top left
    // of the RAM.
    o.col = o.row = 0;
    o.vertical = false;
    o.command.clear();
    o.log.clear();
    o.commands = o.data_bytes = 0;
    o.device = HostSpiDevice{&host_gpio_ports[0], 1u << 6, oled_byte, nullptr, oled_bytes};
    host_spi_attach(&o.device);
}

void ns4168_power_on() {
    Ns4168& a = amp();
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        a.level = false;
        a.since = 0;
        a.powered = false;
        a.counting = a.pulses = 0;
        a.off_timer = 0;
    }
    // Registered after the lock is released, because amp_edge takes the same non-recursive mutex.
    host_gpio_watch(&host_gpio_ports[7], 1u << 3, amp_edge, nullptr);
}

} // namespace host_board

extern "C" {

uint8_t host_bq25798_register(uint8_t address) {
    Bq25798& b = bq();
    std::lock_guard<std::recursive_mutex> lock(b.mutex);
    // Shows the stored byte without the side effects of a bus read; addresses past the register
    // file give 0.
    return address < kBqRegisters ? b.regs[address] : 0;
}

uint32_t host_bq25798_input_current_limit_ma(void) {
    std::lock_guard<std::recursive_mutex> lock(bq().mutex);
    return bq_reg16(bq(), 0x06) * 10u;
}

uint32_t host_bq25798_charge_current_limit_ma(void) {
    std::lock_guard<std::recursive_mutex> lock(bq().mutex);
    // Nine bits are used: the default 0x00C8 is 200, or 2000 mA.
    return (bq_reg16(bq(), 0x03) & 0x1FFu) * 10u;
}

uint32_t host_bq25798_charge_voltage_limit_mv(void) {
    std::lock_guard<std::recursive_mutex> lock(bq().mutex);
    return (bq_reg16(bq(), 0x01) & 0x7FFu) * 10u;
}

uint8_t host_bq25798_charge_state(void) {
    std::lock_guard<std::recursive_mutex> lock(bq().mutex);
    return bq_charge_state(bq(), host_board_world());
}

void host_bh1730_set_raw(uint16_t data0, uint16_t data1) {
    std::lock_guard<std::mutex> lock(bh().mutex);
    // All three fields change under one lock, so a read cannot pair a new count with an old one.
    bh().raw = true;
    bh().raw0 = data0;
    bh().raw1 = data1;
}

void host_bh1730_clear_raw(void) {
    std::lock_guard<std::mutex> lock(bh().mutex);
    // The next read start computes the counts from the world's light again.
    bh().raw = false;
}

HostSsd1320State host_ssd1320_state(void) {
    Ssd1320& o = oled();
    bool supply = host_gpio_level(&host_gpio_ports[2], 1u << 0);
    std::lock_guard<std::mutex> lock(o.mutex);
    return HostSsd1320State{supply, o.display_on, o.contrast, o.commands, o.data_bytes};
}

void host_ssd1320_frame(uint8_t out[HOST_SSD1320_WIDTH * HOST_SSD1320_HEIGHT]) {
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    for(int y = 0; y < HOST_SSD1320_HEIGHT; y++) {
        for(int x = 0; x < HOST_SSD1320_WIDTH; x++) {
            uint8_t byte = o.ram[y][x / 2];
            // The even pixel is in the low nibble and the odd one in the high nibble: 0xA3 gives
            // 3, then 10. Each output byte holds one pixel from 0 to 15.
            out[y * HOST_SSD1320_WIDTH + x] = (x % 2) ? (byte >> 4) : (byte & 0x0Fu);
        }
    }
}

size_t host_ssd1320_command_log(uint8_t* out, size_t size) {
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    size_t n = o.log.size() < size ? o.log.size() : size;
    if(n) memcpy(out, o.log.data(), n);
    // Returns the full log length, not the number copied, so a caller can pass size 0 to learn the
    // size needed and can detect a truncated copy.
    return o.log.size();
}

HostNs4168State host_ns4168_state(void) {
    Ns4168& a = amp();
    std::lock_guard<std::mutex> lock(a.mutex);
    // Tests the low time directly, so the amplifier reads as off even if the switch-off timer has
    // not run yet.
    return HostNs4168State{a.powered && !amp_held_off(a), a.pulses};
}

} // extern "C"
