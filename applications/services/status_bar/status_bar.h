/* The status bar "StatusBarSrv" (record "status_bar"): the 12-pixel column at the right edge of
 * the back display, on the System layer above every application, with the Bluetooth LE, Wi-Fi,
 * sound, USB and battery indicators (indicators/status_indicators.h). It follows the power and
 * audio services' events on its own thread and changes the indicators under gui_lock; the
 * publishers' callbacks only raise events. The Bluetooth LE and Wi-Fi indicators stay hidden
 * (state Unknown) until the firmware has those services. */
#pragma once

#include <status_indicators.h>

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
} StatusBarEventBits;

/* Service entry (the service table's row): opens "gui", "power" and "audio", builds the column
 * and runs for ever. */
int32_t status_bar_srv(void* context);

/* What the battery indicator shows for the power service's reading: 100 once the battery reports
 * fully charged, whatever its charge says. */
uint8_t status_bar_displayed_charge(bool is_full_charged, uint8_t charge);

#ifdef __cplusplus
}
#endif
