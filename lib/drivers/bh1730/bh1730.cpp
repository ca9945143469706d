/*
 * Drives the ambient light sensor over I2C: it powers the chip up with a fixed integration time
 * and gain, then reads the two light counts raw or turned into lux. Each public call holds the bus
 * through a scoped Session for as long as it runs, so early returns release it too. The lux
 * equation holds only for the timing and gain that bh1730_init writes, so these must change
 * together.
 */
#include "bh1730.h"

#include <core/check.h>

namespace {

// Set in the address byte of every register access, which is why write and read add it and the
// register constants leave it out.
constexpr uint8_t kCommand = 0x80;
constexpr uint8_t kRegControl = 0x00;
constexpr uint8_t kRegTiming = 0x01;
constexpr uint8_t kRegGain = 0x07;
constexpr uint8_t kRegData0 = 0x14;
constexpr uint8_t kRegData1 = 0x16;
constexpr uint8_t kTiming = 0xDA;

// Sessions must not be nested on one handle, so the helpers write, read and convert leave the bus
// alone and only the outermost function opens one.
struct Session {
    explicit Session(TizoHalI2cBusHandle* h) : handle(h) {
        tizo_check(handle);
        tizo_hal_i2c_acquire(handle);
    }
    ~Session() { tizo_hal_i2c_release(handle); }
    TizoHalI2cBusHandle* handle;
};

bool write(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return tizo_hal_i2c_write_reg_8(handle, BH1730_ADDRESS, kCommand | reg, value, BH1730_TIMEOUT_MS);
}

bool read(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t len) {
    return tizo_hal_i2c_read_mem(handle, BH1730_ADDRESS, kCommand | reg, data, len, BH1730_TIMEOUT_MS);
}

// The low byte comes first: 0xD2 then 0x04 gives 0x04D2, or 1234. On a failed read value is left
// untouched.
bool read_u16(TizoHalI2cBusHandle* handle, uint8_t reg, uint16_t* value) {
    tizo_check(value);
    Session session(handle);
    uint8_t data[2];
    if(!read(handle, reg, data, sizeof(data))) return false;
    *value = (uint16_t)(data[0] | (data[1] << 8));
    return true;
}

/* Lux from the visible and infrared counts at gain 1 and the 102.5696 ms integration time. */
float convert(uint16_t data0, uint16_t data1) {
    // Guards the division below; without visible light there is no ratio to choose a segment by.
    if(data0 == 0) return 0.0f;
    float d0 = (float)data0;
    float d1 = (float)data1;
    float ratio = d1 / d0;
    float lux;
    // The ratio picks the segment. Counts of 100 and 20 give 0.2, so the result is 129 - 54.66 =
    // 74.34 before scaling; 100 and 250 give 2.5, which is past the last segment and yields 0.
    if(ratio < 0.26f) {
        lux = 1.29f * d0 - 2.733f * d1;
    } else if(ratio < 0.55f) {
        lux = 0.795f * d0 - 0.859f * d1;
    } else if(ratio < 1.09f) {
        lux = 0.51f * d0 - 0.345f * d1;
    } else if(ratio < 2.13f) {
        lux = 0.276f * d0 - 0.13f * d1;
    } else {
        return 0.0f;
    }
    /* Between a ratio of 2.123 and 2.13 the last segment dips below zero. */
    if(lux < 0.0f) return 0.0f;
    return lux * (102.6f / 102.5696f);
}

} // namespace

extern "C" {

bool bh1730_init(TizoHalI2cBusHandle* handle) {
    Session session(handle);
    Bh1730RegControl control{};
    control.power = 1;
    control.adc_en = 1;
    Bh1730RegGain gain{};
    return write(handle, kRegControl, control.value) && write(handle, kRegTiming, kTiming) &&
           write(handle, kRegGain, gain.value);
}

bool bh1730_is_measured(TizoHalI2cBusHandle* handle, bool* measured) {
    tizo_check(measured);
    Session session(handle);
    Bh1730RegControl control{};
    if(!read(handle, kRegControl, &control.value, 1)) return false;
    *measured = control.power && control.adc_en && control.adc_valid;
    return true;
}

bool bh1730_read_raw_data0(TizoHalI2cBusHandle* handle, uint16_t* value) {
    return read_u16(handle, kRegData0, value);
}

bool bh1730_read_raw_data1(TizoHalI2cBusHandle* handle, uint16_t* value) {
    return read_u16(handle, kRegData1, value);
}

// Fetches all four bytes in one transfer, as the second count's registers directly follow the
// first's, so the ratio is built from counts read together. Before the first integration has
// finished both are 0, and the call succeeds with 0 lux.
bool bh1730_read_lux(TizoHalI2cBusHandle* handle, float* lux) {
    tizo_check(lux);
    Session session(handle);
    uint8_t data[4];
    if(!read(handle, kRegData0, data, sizeof(data))) return false;
    *lux = convert((uint16_t)(data[0] | (data[1] << 8)), (uint16_t)(data[2] | (data[3] << 8)));
    return true;
}

} // extern "C"
