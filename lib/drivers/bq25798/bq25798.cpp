/*
 * Talks to the battery charger over I2C: identifies it, writes its configuration and limits, and
 * reads status, faults, interrupt flags and measurements. All of it goes through four small
 * register helpers that check their pointers and pass bus failures back as false. None of the
 * functions acquires the bus, so that is left to the caller. Limits out of range crash instead of
 * returning false, which keeps false meaning a failed transfer.
 */
#include "bq25798.h"

#include <core/check.h>
#include <core/log.h>

#define TAG "bq25798"

namespace {

enum : uint8_t {
    kRegChargeVoltage = 0x01,
    kRegChargeCurrent = 0x03,
    kRegInputCurrent = 0x06,
    kRegTermination = 0x09,
    kRegControl0 = 0x0F,
    kRegControl1 = 0x10,
    kRegControl2 = 0x11,
    kRegControl3 = 0x12,
    kRegControl5 = 0x14,
    kRegNtc0 = 0x17,
    kRegNtc1 = 0x18,
    kRegStatus = 0x1B,
    kRegFault = 0x20,
    kRegFlags = 0x22,
    kRegMask0 = 0x28,
    kRegAdcControl = 0x2E,
    kRegIbus = 0x31,
    kRegVbat = 0x3B,
    kRegPartInfo = 0x48,
};

// The 16 bit registers are read high byte first: 0x01 then 0xF4 is 500.
uint16_t be16(const uint8_t* p) {
    return (uint16_t)((p[0] << 8) | p[1]);
}

// Clears bits before setting them, so a field can be replaced without touching its neighbours:
// 0x15 with clear 0x07 and set 0x08 becomes 0x18. If the read fails nothing is written. The read
// and the write are separate transfers, so the bus should stay held across both.
bool modify(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value;
    if(!bq25798_read_reg_8(handle, reg, &value)) return false;
    return bq25798_write_reg_8(handle, reg, (uint8_t)((value & ~clear) | set));
}

} // namespace

extern "C" {

bool bq25798_read_mem(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t len) {
    tizo_check(handle);
    tizo_check(data);
    return tizo_hal_i2c_read_mem(handle, BQ25798_ADDRESS, reg, data, len, BQ25798_TIMEOUT_MS);
}

bool bq25798_read_reg_8(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t* value) {
    tizo_check(handle);
    tizo_check(value);
    return tizo_hal_i2c_read_reg_8(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

bool bq25798_write_reg_8(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    tizo_check(handle);
    return tizo_hal_i2c_write_reg_8(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

bool bq25798_write_reg_16(TizoHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    tizo_check(handle);
    return tizo_hal_i2c_write_reg_16(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

// Changes nothing on the chip. It succeeds only if the part number field, bits 3 to 5, holds 3;
// the log line is written either way and shows zeros when the read failed.
bool bq25798_init(TizoHalI2cBusHandle* handle) {
    uint8_t info = 0;
    bool ok = bq25798_read_reg_8(handle, kRegPartInfo, &info);
    unsigned pn = (info & 0x38u) >> 3;
    unsigned rev = info & 0x07u;
    TIZO_LOG_I(TAG, "ret: %u pn: %u rev: %u", (unsigned)ok, pn, rev);
    return ok && (info & 0x38u) == 0x18u;
}

bool bq25798_reset(TizoHalI2cBusHandle* handle) {
    return bq25798_write_reg_8(handle, kRegTermination, 0x40);
}

bool bq25798_set_cfg(TizoHalI2cBusHandle* handle) {
    /* Every write is tried, so that one the bus drops leaves the rest in place. */
    bool ok = modify(handle, kRegControl1, 0x07, 0x08);
    // The four mask registers are consecutive, and bit 0 of the first is the only one left clear.
    ok &= bq25798_write_reg_8(handle, kRegMask0, 0xFE);
    ok &= bq25798_write_reg_8(handle, kRegMask0 + 1, 0xFF);
    ok &= bq25798_write_reg_8(handle, kRegMask0 + 2, 0xFF);
    ok &= bq25798_write_reg_8(handle, kRegMask0 + 3, 0xFF);
    // The same value bq25798_adc_enable writes for true, so the ADC is running after
    // configuration.
    ok &= bq25798_write_reg_8(handle, kRegAdcControl, 0x80);
    ok &= bq25798_write_reg_8(handle, kRegControl2, 0x00);
    ok &= modify(handle, kRegControl3, 0, 0x10);
    ok &= modify(handle, kRegControl5, 0x02, 0xA0);
    ok &= bq25798_write_reg_8(handle, kRegNtc0, 0x72);
    ok &= bq25798_write_reg_8(handle, kRegNtc1, 0x34);
    ok &= bq25798_set_input_current_limit(handle, 500);
    return ok;
}

bool bq25798_adc_enable(TizoHalI2cBusHandle* handle, bool enable) {
    return bq25798_write_reg_8(handle, kRegAdcControl, enable ? 0x80 : 0x00);
}

bool bq25798_get_charger_status(TizoHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    tizo_check(status);
    return bq25798_read_mem(handle, kRegStatus, status->data, sizeof(status->data));
}

bool bq25798_get_charger_fault(TizoHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    tizo_check(fault);
    return bq25798_read_mem(handle, kRegFault, fault->data, sizeof(fault->data));
}

bool bq25798_get_charger_irq_flags(TizoHalI2cBusHandle* handle, uint32_t* flags) {
    tizo_check(flags);
    uint8_t data[4];
    if(!bq25798_read_mem(handle, kRegFlags, data, sizeof(data))) return false;
    *flags = (uint32_t)data[0] | ((uint32_t)data[1] << 8) | ((uint32_t)data[2] << 16) | ((uint32_t)data[3] << 24);
    return true;
}

// The values come from two separate register blocks. If the second read fails, the bus and battery
// current and the bus voltage have already been overwritten, so the struct is only meaningful when
// true is returned.
bool bq25798_get_adc_values(TizoHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    tizo_check(values);
    uint8_t first[6];
    if(!bq25798_read_mem(handle, kRegIbus, first, sizeof(first))) return false;
    /* The bus current and the die temperature are two's complement: a reverse current or a
     * die below 0 C must not read as a huge value. */
    int16_t ibus = (int16_t)be16(first);
    // A raw 0xFFF6 is -10 and is stored as 0 because usb_i is unsigned, while bat_i below keeps
    // its sign.
    values->usb_i = (uint16_t)(ibus < 0 ? 0 : ibus);
    values->bat_i = (int16_t)be16(first + 2);
    values->usb_v = be16(first + 4);
    uint8_t second[8];
    if(!bq25798_read_mem(handle, kRegVbat, second, sizeof(second))) return false;
    values->bat_v = be16(second);
    values->sys_v = be16(second + 2);
    // The factor is 100 / 1024, so a raw 512 reads as 50 percent.
    values->temp_bat_pct = (float)be16(second + 4) * 0.0976563f;
    // The cast to int16_t must come before the one to float: 0xFFF6 then gives -10 * 0.5 = -5 C.
    values->temp_charger = (float)(int16_t)be16(second + 6) * 0.5f;
    return true;
}

// The register counts in steps of 10 mA and the division rounds down, so 505 sets 50, meaning 500
// mA.
bool bq25798_set_input_current_limit(TizoHalI2cBusHandle* handle, uint32_t ma) {
    if(ma > 3300) tizo_crash("bq25798: input current limit above 3300 mA");
    return bq25798_write_reg_16(handle, kRegInputCurrent, (uint16_t)(ma / 10));
}

bool bq25798_set_charge_current_limit(TizoHalI2cBusHandle* handle, uint32_t ma) {
    if(ma > 5000) tizo_crash("bq25798: charge current limit above 5000 mA");
    // The largest accepted limit gives 500, which fits in the nine bits of the mask, so no
    // permitted value is cut.
    return bq25798_write_reg_16(handle, kRegChargeCurrent, (uint16_t)((ma / 10) & 0x1FFu));
}

bool bq25798_set_charge_voltage_limit(TizoHalI2cBusHandle* handle, uint32_t mv) {
    if(mv > 4200) tizo_crash("bq25798: charge voltage limit above 4200 mV");
    // In steps of 10 mV, 4200 becomes 420, well within the mask.
    return bq25798_write_reg_16(handle, kRegChargeVoltage, (uint16_t)((mv / 10) & 0x7FFu));
}

bool bq25798_charge_enable(TizoHalI2cBusHandle* handle, bool enable) {
    return modify(handle, kRegControl0, 0x20, enable ? 0x20 : 0x00);
}

bool bq25798_power_switch(TizoHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    // The unsigned cast also turns a negative mode into a large number, so it is rejected as well.
    if((unsigned)mode > Bq25798PowerReset) tizo_crash("bq25798: invalid power switch mode");
    // The mode goes above bit 0, which is set for every mode: a mode value of 2 writes 0x05 into
    // the low three bits, and the upper five keep what they held.
    return modify(handle, kRegControl2, 0x07, (uint8_t)(0x01u | ((uint8_t)mode << 1)));
}

} // extern "C"
