/* The five GATT services the device offers and their local operations. */
#include <cstring>

#include <core/mutex_guard.h>
#include <power.h>
#include <tizo_hal_info.h>

#include "ble_i.h"

namespace {

// Fills the local values of the five services and gathers their callbacks in one table. Device
// information is stored once by its init, and the battery service stores a value again only when
// it changed. Device events collect in a bit mask that is sent one value at a time: a raise queues
// a run, the run sends the mask and starts a timer, and then either delivery or the timer ends the
// wait. The battery and events services keep their state in the service's context, created by the
// first init and kept by later ones.
const BleCharacteristicDescriptor kDeviceInfo[] = {
    {0, 0, 0, "Serial Number"},
    {1, 0, 0, "Hardware Revision"},
    {2, 0, 0, "Software Revision"},
};
const BleCharacteristicDescriptor kBattery[] = {
    {0, 1, 0, "Battery Level"},
    {1, 3, 0, "Battery Status"},
};
const BleCharacteristicDescriptor kNordicUart[] = {
    {0, BLE_UART_NORDIC_DATA_SIZE, 0, "Uart Rx"},
    {1, BLE_UART_NORDIC_DATA_SIZE, 0, "Uart Tx"},
    {2, 4, 0, "Uart Cnt"},
};
const BleCharacteristicDescriptor kHm10Uart[] = {
    {0, BLE_UART_HM10_DATA_SIZE, 0, "HM10 Rx"},
    {1, BLE_UART_HM10_DATA_SIZE, 0, "HM10 Tx"},
};
const BleCharacteristicDescriptor kDeviceEvents[] = {
    {0, 4, 0, "Event Flags"},
};

struct InfoFill {
    BleServiceObject* service;
};

// A key's place in kKeys is also the index of the characteristic it fills, so the two lists must
// keep the same order. The text is stored without its terminating zero, and a longer one is cut at
// the limit.
void on_info(const char* key, const char* value, bool last, void* context) {
    BleServiceObject* service = static_cast<InfoFill*>(context)->service;
    static const char* const kKeys[] = {"u5_hardware_uid", "u5_firmware_target", "u5_firmware_commit"};
    for(uint8_t i = 0; i < COUNT_OF(kKeys); i++) {
        if(strcmp(key, kKeys[i]) != 0) continue;
        size_t size = strlen(value);
        if(size > BLE_CHARACTERISTIC_DYNAMIC_MAX) size = BLE_CHARACTERISTIC_DYNAMIC_MAX;
        ble_service_store(service, i, value, size);
    }
}

// The fill lives on this stack frame, so it is valid only for callbacks made during the call.
bool device_info_init(BleServiceObject* service) {
    InfoFill fill = {service};
    tizo_hal_info_get(on_info, '_', &fill);
    return true;
}

/* Bluetooth SIG Battery Level Status: flags, then the power-state bits. */
constexpr uint16_t kBatteryPresent = 1U << 0;
constexpr uint16_t kWiredPowerShift = 1;
constexpr uint16_t kChargeStateShift = 5;
constexpr uint16_t kChargeLevelShift = 7;
constexpr uint16_t kChargingTypeShift = 9;
constexpr uint16_t kChargeStateCharging = 1, kChargeStateDischargingActive = 2;
constexpr uint16_t kChargeLevelGood = 1;
constexpr uint16_t kChargingTypeConstantVoltage = 2;

// Starts zeroed: the two sent flags make the first update store both values, even a charge of 0.
struct BatteryContext {
    Power* power;
    bool sent_level;
    uint8_t level;
    bool sent_state;
    uint8_t state[2];
};

// Reads nothing from the message; the queued update asks for the power state afresh.
void on_power_event(const void* message, void* context) {
    ble_service_enqueue(static_cast<BleServiceObject*>(context));
}

bool battery_update(BleServiceObject* service) {
    BatteryContext* c = static_cast<BatteryContext*>(service->context);
    PowerInfo info = {};
    power_get_info(c->power, &info);
    if(!c->sent_level || info.charge != c->level) {
        c->level = info.charge;
        c->sent_level = true;
        ble_service_store(service, 0, &c->level, 1);
    }
    // Charging gives 1 + 2 + 32 + 128 + 1024 = 0x04A3, stored as 0, 0xA3, 0x04; on battery it is 1
    // + 64 + 128 + 1024 = 0x04C1. Level and charging type are constant.
    uint16_t bits = kBatteryPresent | (uint16_t)((info.is_charging ? 1 : 0) << kWiredPowerShift) |
                    (uint16_t)((info.is_charging ? kChargeStateCharging : kChargeStateDischargingActive) << kChargeStateShift) |
                    (uint16_t)(kChargeLevelGood << kChargeLevelShift) | (uint16_t)(kChargingTypeConstantVoltage << kChargingTypeShift);
    uint8_t state[2] = {(uint8_t)(bits & 0xFF), (uint8_t)(bits >> 8)};
    if(!c->sent_state || memcmp(state, c->state, 2) != 0) {
        memcpy(c->state, state, 2);
        c->sent_state = true;
        const uint8_t value[3] = {0, state[0], state[1]};
        ble_service_store(service, 1, value, sizeof(value));
    }
    return true;
}

bool battery_init(BleServiceObject* service) {
    if(!service->context) {
        BatteryContext* c = static_cast<BatteryContext*>(tizo_calloc(1, sizeof(BatteryContext)));
        c->power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
        // Set before the update, which reads it. A repeated init finds it and does not subscribe
        // twice.
        service->context = c;
        battery_update(service);
        tizo_pubsub_subscribe(power_get_pubsub(c->power), on_power_event, service);
    }
    return true;
}

bool nothing(BleServiceObject* service) {
    return true;
}

// shadow holds flags not yet sent, sent those of the value now awaiting delivery. run_queued keeps
// several raises from queueing the service more than once.
struct EventsContext {
    uint32_t shadow;
    uint32_t sent;
    bool awaiting;
    bool run_queued;
    TizoEventLoopTimer* timer;
};

// Undelivered flags are merged with newer ones: sent 1 and shadow 4 become 5. Nothing is queued
// here; they wait for the next run.
void events_restore(void* context) {
    BleServiceObject* service = static_cast<BleServiceObject*>(context);
    EventsContext* c = static_cast<EventsContext*>(service->context);
    TizoMutexGuard guard(service->service_lock);
    if(c->awaiting) {
        c->awaiting = false;
        c->shadow |= c->sent;
        TIZO_LOG_W("BleDeviceEvents", "Events restored");
    }
}

// Flags raised during the wait queued no run of their own, so it is queued here.
void events_delivered(void* context) {
    BleServiceObject* service = static_cast<BleServiceObject*>(context);
    EventsContext* c = static_cast<EventsContext*>(service->context);
    tizo_event_loop_timer_stop(c->timer);
    c->awaiting = false;
    if(c->shadow && !c->run_queued) {
        c->run_queued = true;
        ble_service_enqueue(service);
    }
}

bool events_init(BleServiceObject* service) {
    if(!service->context) {
        EventsContext* c = static_cast<EventsContext*>(tizo_calloc(1, sizeof(EventsContext)));
        c->timer = tizo_event_loop_timer_alloc(service->ble->event_loop, events_restore, TizoEventLoopTimerTypeOnce, service);
        service->characteristics[0].tx_done_callback = events_delivered;
        service->characteristics[0].tx_done_context = service;
        service->context = c;
    }
    return true;
}

bool events_run(BleServiceObject* service) {
    EventsContext* c = static_cast<EventsContext*>(service->context);
    // Cleared before the early return, or later raises would never queue a run again.
    c->run_queued = false;
    if(!c->shadow || c->awaiting) return true;
    uint8_t value[4];
    memcpy(value, &c->shadow, sizeof(value));
    ble_service_store(service, 0, value, sizeof(value));
    c->sent = c->shadow;
    c->shadow = 0;
    c->awaiting = true;
    tizo_event_loop_timer_start(c->timer, BLE_DEVICE_EVENTS_TIMEOUT_MS);
    return true;
}

} // namespace

// Flags raised before the service's first init are dropped, as there is no context to hold them.
void ble_device_events_raise(BleServiceObject* service, uint32_t flags) {
    TizoMutexGuard guard(service->service_lock);
    EventsContext* c = static_cast<EventsContext*>(service->context);
    if(c) {
        c->shadow |= flags;
        if(!c->awaiting && !c->run_queued) {
            c->run_queued = true;
            ble_service_enqueue(service);
        }
    }
}

// Rows must follow the service index: ble_alloc pairs them with the services by position, and
// frames pick a service by that index.
const BleServiceDescriptor ble_service_descriptors[BLE_SERVICE_COUNT] = {
    {BleServiceIndexDeviceInfo, COUNT_OF(kDeviceInfo), BleServiceInitMethodRemote, kDeviceInfo, "Device Information",
        device_info_init, nullptr},
    {BleServiceIndexBattery, COUNT_OF(kBattery), BleServiceInitMethodLocal, kBattery, "Battery Service", battery_init,
        battery_update},
    {BleServiceIndexNordicUart, COUNT_OF(kNordicUart), BleServiceInitMethodRemote, kNordicUart, "Nordic UART", nothing, nullptr},
    {BleServiceIndexHm10Uart, COUNT_OF(kHm10Uart), BleServiceInitMethodRemote, kHm10Uart, "HM10 UART", nothing, nullptr},
    {BleServiceIndexDeviceEvents, COUNT_OF(kDeviceEvents), BleServiceInitMethodRemote, kDeviceEvents, "Device Events",
        events_init, events_run},
};
