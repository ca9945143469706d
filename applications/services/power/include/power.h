/* Power: the service "PowerSrv" that owns the battery charger. It reads the charger every
 * second (and on its interrupt line), keeps the battery readings, derives the charge and a
 * three-level battery state, publishes power events, switches the device off (the charger's
 * ship mode), reboots in six ways, enters shipping mode when the persistent flag asks for it,
 * and hosts the USB Power Delivery sink, whose contract becomes the charger's input current
 * limit. The record RECORD_POWER exists once the charger has been initialised and read once, so
 * every reading it hands out is one it has made.
 *
 * Every call but power_off, power_get_pubsub and the pure conversions sends one message and
 * waits until "PowerSrv" has handled it; never call them from a subscriber of the event channel
 * (it runs on "PowerSrv"). A NULL instance or out-pointer is a crash. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <bq25798.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"
#define POWER_PD_CAPS_MAX 7

typedef struct Power Power;

typedef struct {
    Bq25798ChargerStatus charger_status;
    Bq25798ChargerFault charger_fault;
} PowerInfoDebug;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge; /* % */
    int32_t current_battery; /* mA, positive while charging */
    uint32_t current_usb; /* mA */
    float voltage_battery; /* mV, low-pass filtered */
    float voltage_usb; /* mV */
    float temperature_charger; /* degrees Celsius, the charger's die */
    float temperature_battery; /* the thermistor's share of its reference, %: see power_get_temperature_battery_celsius */
    uint32_t charge_ilim_usb; /* mA, input current limit */
    uint32_t charge_ilim_battery; /* mA, charge current limit */
    PowerInfoDebug debug; /* the last raw status and fault */
} PowerInfo;

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV */
    uint32_t current_max; /* mA */
    uint8_t pdo_id;
    bool is_fixed;
} PowerPdCapability;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line; /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id; /* the selected source capability, from 1; 0 none */
    uint32_t voltage_set; /* mV */
    uint32_t current_max; /* mA */
    uint32_t passive_mode_current; /* mA, the Type-C current of the CC level */
    PowerPdCapability cap[POWER_PD_CAPS_MAX];
} PowerPdInfo;

typedef enum {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

/* Events carry no data: subscribers call power_get_info (not from the callback itself). */
typedef struct {
    uint8_t type; /* PowerEventType */
} PowerEvent;

typedef enum {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum {
    PowerRebootHardware = 0, /* a full reset through the charger */
    PowerRebootNormal = 1, /* the co-processor and the microcontroller */
    PowerRebootNormalU5 = 2, /* the microcontroller alone */
    PowerRebootNormal917 = 3, /* the co-processor alone */
    PowerRebootDfuU5 = 4, /* the microcontroller into its boot loader */
    PowerRebootDfu917 = 5, /* the co-processor into its boot loader */
} PowerRebootMode;

/* The service thread's entry (service table). */
int32_t power_srv_app(void* context);

/* The storage shut-down before power-off and the resets (the storage service's by default).
 * A test seam kept on purpose: the tests of the services that power off or reset the device
 * (power, front display, brightness control) run without the storage service and set their
 * own here. Set before the power service starts. */
void power_set_storage_shutdown(void (*shutdown)(void));

/* False, doing nothing, while USB is connected; otherwise asks for the shut-down (storage
 * first, then ship mode) without waiting and returns true. */
bool power_off(Power* power);
/* Modes that reset the microcontroller never return. */
void power_reboot(Power* power, PowerRebootMode mode);
void power_get_info(Power* power, PowerInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
/* Above 1500 mA is a crash. */
void power_set_charge_current(Power* power, uint32_t current_ma);
void power_get_pd_info(Power* power, PowerPdInfo* info);
/* Asks the PD sink for a voltage; ignored before a battery is present or the sink started. */
void power_set_pd_mode(Power* power, uint32_t voltage_mv);
/* The channel of PowerEvent; no message. */
TizoPubSub* power_get_pubsub(Power* power);
/* The thermistor reading in degrees Celsius, within -40 .. 125 (readings outside the divider's
 * range give the nearer limit). Pure. */
float power_get_temperature_battery_celsius(float temperature_battery);
/* The charge in % (0..100) for a battery voltage and current. Pure. */
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging);
const char* power_battery_state_name(PowerBatteryState state);
/* For the PD sink: a new contract or passive level. Does not wait for the service (on its own
 * thread a full queue is handled at once). */
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);

#ifdef __cplusplus
}
#endif
