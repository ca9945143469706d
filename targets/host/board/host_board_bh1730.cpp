/*
 * Emulates a light sensor on the host's I2C bus: the driver selects and writes registers byte by
 * byte, and reads back counts derived from the simulated world's lux and infrared ratio. The start
 * of a read refreshes the count registers once, and the bytes that follow come from that snapshot.
 * One shared instance, guarded by its mutex, holds all state. Power-on must run first, as it loads
 * the defaults and attaches the device.
 */
#include "host_board_chips.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "host_board.h"
#include "host_board_i.h"
#include "host_board_i2c.h"

namespace {

constexpr uint8_t kBhAddress = 0x29;

struct Bh1730 {
    std::mutex mutex;
    uint8_t regs[0x18] = {};
    uint8_t pointer = 0;
    bool first_byte = false;
    bool raw = false;
    uint16_t raw0 = 0, raw1 = 0;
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
    // The register counts up towards 256: the default 0xDA (218) leaves 38 steps of 2.6992 ms,
    // about 102.6 ms.
    return 2.6992 * (256 - b.regs[0x01]);
}

double bh_gain(const Bh1730& b) {
    static const double gains[4] = {1, 2, 64, 128};
    return gains[b.regs[0x07] & 3u];
}

uint16_t bh_clamp_count(double value) {
    // The negated comparison also catches NaN, which becomes 0; infinity saturates on the next
    // line.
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
    // With 100 lux, ratio 0 and default registers, 100 * 0.9997 / 1.29 rounds to 77 visible counts
    // and 0 infrared counts.
    double visible = lux * (bh_itime_ms(b) / 102.6) * bh_gain(b) / k;
    *d0 = bh_clamp_count(visible);
    *d1 = bh_clamp_count(visible * ratio);
}

void bh_refresh(Bh1730& b) {
    bool on = (b.regs[0x00] & 0x03) == 0x03;
    uint64_t now = host_board::now_ns();
    // Counts become valid one full integration time after enabling; until then they read as zero.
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
    // Refreshing once per read transfer keeps the low and high bytes of both counts from the same
    // moment.
    if(read) bh_refresh(b);
    return true;
}

bool bh_write(void*, uint8_t byte) {
    Bh1730& b = bh();
    std::lock_guard<std::mutex> lock(b.mutex);
    if(b.first_byte) {
        b.first_byte = false;
        if(!(byte & 0x80)) return false;
        // Both bits set mean a special command, not a register address: 0xE4 restores the
        // defaults, the others are accepted without effect.
        if((byte & 0x60) == 0x60) {
            if((byte & 0x1F) == 0x04) bh_defaults(b);
            return true;
        }
        b.pointer = byte & 0x1F;
        return true;
    }
    // The pointer advances even past ignored registers, so a burst stays aligned.
    uint8_t reg = b.pointer++;
    if(reg >= sizeof(b.regs) || reg == 0x12 || reg >= 0x14) return true;
    if(reg == 0x00) {
        bool was_on = (b.regs[0x00] & 0x03) == 0x03;
        // Only the change from off to on restarts the integration time.
        if((byte & 0x03) == 0x03 && !was_on) b.enabled_at = host_board::now_ns();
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

} // namespace

namespace host_board {

void bh1730_power_on() {
    Bh1730& b = bh();
    std::lock_guard<std::mutex> lock(b.mutex);
    bh_defaults(b);
    b.raw = false;
    b.enabled_at = 0;
    b.device = HostI2cDevice{kBhAddress, bh_start, bh_write, bh_read, bh_stop, nullptr, nullptr};
    host_i2c_attach(&b.device);
}

} // namespace host_board

extern "C" {

void host_bh1730_set_raw(uint16_t data0, uint16_t data1) {
    std::lock_guard<std::mutex> lock(bh().mutex);
    // The override replaces the world's light only: the sensor must still be enabled and past its
    // integration time.
    bh().raw = true;
    bh().raw0 = data0;
    bh().raw1 = data1;
}

} // extern "C"
