/* The BQ25798 battery charger on I2C bus 1 (address byte 0xD6). Every transfer has a 50 ms
 * time-out; 16-bit registers are big-endian. The caller holds the acquired bus handle for
 * every call. Bus failures come back as false; limit violations and NULL arguments crash. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tizo_hal_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BQ25798_ADDRESS 0xD6
#define BQ25798_TIMEOUT_MS 50

typedef enum {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

/* The five status registers from 0x1B; bit n is bit n mod 8 of byte n / 8. */
typedef union {
    struct {
        uint8_t vbus_present : 1;
        uint8_t ac1_present : 1;
        uint8_t ac2_present : 1;
        uint8_t power_good : 1;
        uint8_t reserved_4 : 1;
        uint8_t wd : 1;
        uint8_t vindpm_votg : 1;
        uint8_t iindpm_iotg : 1;
        uint8_t bc1_2_done_stat : 1;
        uint8_t vbus_stat : 4;
        uint8_t chg_stat : 3;
        uint8_t vbat_present_stat : 1;
        uint8_t dpdm_stat : 1;
        uint8_t treg_stat : 1;
        uint8_t reserved_19 : 3;
        uint8_t ico_stat : 2;
        uint8_t reserved_24 : 1;
        uint8_t prechg_timer_stat : 1;
        uint8_t trichg_timer_stat : 1;
        uint8_t chg_timer_stat : 1;
        uint8_t vsys_stat : 1;
        uint8_t adc_done_stat : 1;
        uint8_t acrb1_stat : 1;
        uint8_t acrb2_stat : 1;
        uint8_t ts_hot_stat : 1;
        uint8_t ts_warm_stat : 1;
        uint8_t ts_cool_stat : 1;
        uint8_t ts_cold_stat : 1;
        uint8_t vbat_otg_low_stat : 1;
        uint8_t reserved_37 : 3;
    };
    uint8_t data[5];
} Bq25798ChargerStatus;

/* The two fault registers from 0x20. */
typedef union {
    struct {
        uint8_t vac1_ovp : 1;
        uint8_t vac2_ovp : 1;
        uint8_t conv_ocp : 1;
        uint8_t ibat_ocp : 1;
        uint8_t ibus_ocp : 1;
        uint8_t vbat_ovp : 1;
        uint8_t vbus_ovp : 1;
        uint8_t ibat_reg : 1;
        uint8_t reserved_8 : 2;
        uint8_t therm_shut : 1;
        uint8_t reserved_11 : 1;
        uint8_t otg_uvp : 1;
        uint8_t otg_ovp : 1;
        uint8_t vsys_ovp : 1;
        uint8_t vsys_short : 1;
    };
    uint8_t data[2];
} Bq25798ChargerFault;

static_assert(sizeof(Bq25798ChargerStatus) == 5, "five status bytes");
static_assert(sizeof(Bq25798ChargerFault) == 2, "two fault bytes");

typedef struct {
    uint16_t bat_v; /* mV */
    int16_t bat_i; /* mA, positive while charging */
    uint16_t usb_v; /* mV */
    uint16_t usb_i; /* mA; a reverse current reads 0 */
    uint16_t sys_v; /* mV */
    float temp_bat_pct; /* the thermistor's share of its reference, % */
    float temp_charger; /* the die, degrees Celsius */
} Bq25798AdcValues;

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2, /* ship mode */
    Bq25798PowerReset = 3, /* system power reset */
} Bq25798PowerSwitch;

bool bq25798_read_mem(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t len);
bool bq25798_read_reg_8(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t* value);
bool bq25798_write_reg_8(TizoHalI2cBusHandle* handle, uint8_t reg, uint8_t value);
bool bq25798_write_reg_16(TizoHalI2cBusHandle* handle, uint8_t reg, uint16_t value);
/* Reads the part information; logs "ret: %u pn: %u rev: %u"; true for part number 3. */
bool bq25798_init(TizoHalI2cBusHandle* handle);
/* Every register back to its default. */
bool bq25798_reset(TizoHalI2cBusHandle* handle);
/* Watchdog off, only VBUS changes interrupt, ADC on, ship FET idle, limits. Every write is
 * tried; true when all of them were taken. */
bool bq25798_set_cfg(TizoHalI2cBusHandle* handle);
bool bq25798_adc_enable(TizoHalI2cBusHandle* handle, bool enable);
bool bq25798_get_charger_status(TizoHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(TizoHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
/* The four flag registers from 0x22, little-endian (0x22 in bits 0..7); reading clears them. */
bool bq25798_get_charger_irq_flags(TizoHalI2cBusHandle* handle, uint32_t* flags);
/* False with nothing stored when the first group fails; a failed second group keeps its old
 * values. */
bool bq25798_get_adc_values(TizoHalI2cBusHandle* handle, Bq25798AdcValues* values);
/* Above 3300 mA is a crash; true when the write was taken. */
bool bq25798_set_input_current_limit(TizoHalI2cBusHandle* handle, uint32_t ma);
/* Above 5000 mA is a crash. */
bool bq25798_set_charge_current_limit(TizoHalI2cBusHandle* handle, uint32_t ma);
/* Above 4200 mV is a crash. */
bool bq25798_set_charge_voltage_limit(TizoHalI2cBusHandle* handle, uint32_t mv);
bool bq25798_charge_enable(TizoHalI2cBusHandle* handle, bool enable);
/* The ship FET control with no added delay; a mode above 3 is a crash. */
bool bq25798_power_switch(TizoHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
