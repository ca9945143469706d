/* The status bar "StatusBarSrv" (record "status_bar"): the 12-pixel column at the right edge of
 * the back display, on the System layer above every application, with the Bluetooth LE, Wi-Fi,
 * sound, USB and battery indicators (indicators/status_indicators.h). It follows the power and
 * audio services' events on its own thread and changes the indicators under gui_lock; the
 * publishers' callbacks only queue or raise events, never waiting. It follows the Wi-Fi state
 * cell and the Bluetooth LE state channel too. */
#pragma once

#include <ble.h>
#include <status_indicators.h>
#include <wifi.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_BAR "status_bar"

/* The column's width on the back display. */
#define STATUS_BAR_WIDTH 12

/* Custom event bits of the service's loop. */
typedef enum {
    StatusBarEventChargingStateChanged = 0x01,
    StatusBarEventChargeAmountChanged = 0x02,
    StatusBarEventVolumeChanged = 0x04,
    StatusBarEventUsbConnectionChanged = 0x08,
    /* The event queue was full when the Wi-Fi state changed: the last state seen is shown. */
    StatusBarEventWifiStateDropped = 0x10,
    /* The same for a Bluetooth LE state. */
    StatusBarEventBleStateDropped = 0x20,
} StatusBarEventBits;

/* Depth of the service's event queue. */
#define STATUS_BAR_EVENT_QUEUE_SIZE 16

typedef enum : uint8_t {
    StatusBarEventTypeWifi = 0,
    StatusBarEventTypeBle = 1,
} StatusBarEventType;

/* What the publishers' callbacks queue for the service thread. */
typedef struct {
    StatusBarEventType type;
    union {
        WifiState wifi_state;
        BleState ble_state;
    };
} StatusBarEvent;

/* The Wi-Fi indicator's picture of a Wi-Fi state: every state on the way in or out of a network
 * (connecting, disconnecting, reconnecting) shows as Connecting. */
WifiStatusIndicatorState status_bar_wifi_indicator_state(WifiState state);

/* The Bluetooth LE indicator's picture of a status: advertising shows as Connectable, Error as
 * Disconnected; a service not (yet) enabled hides it. */
BleStatusIndicatorState status_bar_ble_indicator_state(BleServiceStatus status);

/* Service entry (the service table's row): opens "gui", "power", "audio", "wifi" and "ble", builds the
 * column and runs for ever. */
int32_t status_bar_srv(void* context);

/* What the battery indicator shows for the power service's reading: 100 once the battery reports
 * fully charged, whatever its charge says. */
uint8_t status_bar_displayed_charge(bool is_full_charged, uint8_t charge);

#ifdef __cplusplus
}
#endif
