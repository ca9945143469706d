/* The Bluetooth LE service: the radio, its GATT server and pairing live on the co-processor;
 * "BleSrv" drives them over intercom channel 5 and keeps a mirror of the GATT services the device
 * offers (Device Information, Battery, a Nordic-style UART, an HM10-style UART and Device
 * Events). Values written here reach the connected phone as notifications; values the phone
 * writes reach the callbacks set here. It publishes the record "ble" and keeps, in its settings,
 * whether advertising is restored at start. */
#pragma once

#include <core/base.h>
#include <core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BLE "ble"
/* "AA:BB:CC:DD:EE:FF" and its terminator. */
#define BLE_REMOTE_DEVICE_ADDRESS_SIZE 18
/* The largest value of "Uart Rx" and "Uart Tx": the HTTP repeater sends in chunks of this. */
#define BLE_UART_NORDIC_DATA_SIZE 237
#define BLE_UART_HM10_DATA_SIZE 100

typedef enum : uint8_t {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,
    BleServiceStatusConnectable = 4,
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
} BleServiceStatus;

/* The pubsub message and ble_get_state's result. remote_bonded: the connected central is paired
 * and bonded (false without a connection). */
typedef struct {
    BleServiceStatus status;
    char remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE];
    bool remote_bonded;
} BleState;

typedef enum : uint8_t {
    BleUartChannelNordic = 0,
    BleUartChannelHm10 = 1,
} BleUartChannel;

/* The phone wrote a characteristic: its new value (valid during the call). */
typedef void (*BleCharacteristicUpdateCallback)(size_t size, const uint8_t* data, void* context);
/* The phone was notified of a value written here. */
typedef void (*BleCharacteristicTxDoneCallback)(void* context);

typedef struct Ble Ble;

/* The blocking calls run on the caller's thread, one at a time; each waits for the co-processor's
 * answer. Never call them from the callbacks or subscribers below (they run on "BleSrv"). */

/* Starts advertising (true at once while already advertising or connected); the choice is saved
 * and restored at the next start. While the service is still initialising, answered once it is
 * ready (advertising then follows the saved setting). False once the service is in Error. */
bool ble_start(Ble* instance);
/* Stops advertising (and drops a connection); saved like ble_start. False in Error. */
bool ble_stop(Ble* instance);
/* The co-processor's view: its status, the connected central and whether it is bonded. False
 * (state untouched) when the co-processor could not report it; a later query may succeed. */
bool ble_get_state(Ble* instance, BleState* state);
/* False while the last choice of ble_start or ble_stop waits for storage to take it (the service
 * keeps trying); a caller checks it after the call to report the save. Any thread. */
bool ble_is_setting_saved(Ble* instance);
/* Forgets every pairing on the co-processor. False in Error, Reset, or when the status query
 * fails. */
bool ble_forget(Ble* instance);
/* The same requests, started without waiting, for callers that must not block (the web
 * server): queued on the service and served in turn; done is called once, on "BleSrv", with the
 * state for GetState. NotReady without asking: the link to the radio is down or the radio never
 * answered its start. */
typedef enum : uint8_t {
    BleRequestStart = 0,
    BleRequestStop = 1,
    BleRequestGetState = 2,
    BleRequestForget = 3,
} BleRequest;
typedef enum : uint8_t {
    BleRequestResultOk = 0,
    BleRequestResultFailed = 1,
    BleRequestResultNotReady = 2,
    /* Not asked: it waited behind a request the radio left unanswered, and would have met the
     * same silence. */
    BleRequestResultNotAnswering = 3,
} BleRequestResult;
typedef void (*BleRequestDone)(BleRequestResult result, const BleState* state, void* context);
#define BLE_REQUESTS_WAITING_MAX 4
/* False (done never called) when BLE_REQUESTS_WAITING_MAX requests wait already. Any thread but
 * "BleSrv". */
bool ble_request_start(Ble* instance, BleRequest request, BleRequestDone done, void* context);
/* Whether the radio can be asked at all: the link is up and the radio did not leave its start
 * unanswered, or the link's first take-up after the device's start is still under way (a request
 * waits for it). Any thread. */
bool ble_is_radio_ready(Ble* instance);
/* The channel of BleState; subscribers run on "BleSrv". */
TizoPubSub* ble_get_pubsub(Ble* instance);
/* The text the REST API shows for a status ("disabled", "enabled", ...). */
const char* ble_service_status_get_text(BleServiceStatus status);

/* The UART services, for the HTTP repeater. The callbacks run on "BleSrv", which serves every
 * phone write, notification and command meanwhile: a callback never waits without limit (a
 * bounded wait, or hand the bytes to a thread of its own). A channel other than Nordic or HM10
 * is a crash. Any thread. */

/* Notifies the phone of data as the UART's Tx value (at most its value size: 237 bytes for
 * Nordic, 100 for HM10). False, nothing sent, when it does not fit. */
bool ble_uart_tx_data(Ble* instance, BleUartChannel channel, const uint8_t* data, size_t size);
/* The phone wrote the UART's Rx characteristic. NULL removes the callback. */
void ble_uart_set_rx_callback(Ble* instance, BleUartChannel channel, BleCharacteristicUpdateCallback callback, void* context);
/* One Tx value written with ble_uart_tx_data has been delivered to the phone. */
void ble_uart_set_tx_done_callback(Ble* instance, BleUartChannel channel, BleCharacteristicTxDoneCallback callback, void* context);
/* The phone wrote the Nordic UART's "Uart Cnt" (normally 4 bytes). */
void ble_uart_set_session_callback(Ble* instance, BleCharacteristicUpdateCallback callback, void* context);
/* Writes the 32-bit "Uart Cnt" value (little-endian) and notifies the phone. */
void ble_uart_session_set_value(Ble* instance, uint32_t value);
/* Inside an Rx or session callback: whether the central whose write is being delivered was
 * paired and bonded when it wrote. Elsewhere: whether the central connected now is. Requests
 * from a central that is not bonded must be refused. Any thread. */
bool ble_uart_is_remote_bonded(Ble* instance);
/* Inside an Rx or session callback: the number of the central whose write is being delivered.
 * Elsewhere: the number of the central connected now. The number changes whenever the central
 * goes away or another one connects, so what one central asked for can be kept from the next.
 * Any thread. */
uint32_t ble_uart_get_central(Ble* instance);

/* What runs beside the service while Bluetooth LE is enabled (the HTTP repeater). All three are
 * called on "BleSrv". */
typedef struct {
    /* Once, after the service has opened its channel and before its loop runs. */
    void (*init)(void);
    /* As an Enable goes to the radio, before it advertises (a phone may write at once). */
    void (*start)(Ble* instance);
    /* After a Disable is answered, or an Enable refused. */
    void (*stop)(void);
} BleCompanion;

/* Service entry of "BleSrv". context: the BleCompanion to run beside it, or NULL for none. */
int32_t ble_srv(void* context);

#ifdef __cplusplus
}
#endif
