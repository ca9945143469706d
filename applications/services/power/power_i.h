/* The power service's instance and messages. */
#pragma once

#include <power_usb_pd.h>

#include "power.h"

typedef enum {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    TizoApiLock lock; /* NULL for the calls that do not wait */
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;
            uint32_t current;
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

typedef struct {
    bool charger_alive;
    bool battery_ready;
    bool usb_connected;
    bool pd_initialized;
} PowerState;

struct Power {
    TizoEventLoop* event_loop;
    TizoMessageQueue* message_queue;
    TizoSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    TizoPubSub* event_pubsub;
    TizoThreadId thread;
    PowerState state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
    bool shipping_mode_wait;
    bool usb_reported; /* VBUS as the last UsbConnectionStateUpdate told it */
    bool charger_read_failing;
    /* Writes the charger did not take, made again at the next poll. */
    bool charger_config_pending;
    bool input_limit_pending;
};

#define POWER_MESSAGE_QUEUE_DEPTH 4
/* How long ship mode (or the hardware reset) may take before the service gives up on it. */
#define POWER_SWITCH_WAIT_MS 1000


/* The message handling of the service thread, for the API in the same thread. */
void power_handle_message(Power* power, PowerMessage* message);
