/* The Bluetooth LE HTTP repeater: a companion phone writes raw HTTP request bytes into the Nordic
 * UART's "Uart Rx"; the thread "BleHttp" passes them unchanged over TCP to the local web server
 * and sends the server's raw response back as "Uart Tx" notifications of at most 237 bytes, each
 * after the previous one was delivered. "Uart Cnt" reports the number of the exchange just
 * finished (the server closes the connection after each response), 0 after a session reset.
 *
 * It exists only while Bluetooth LE is enabled: the Bluetooth LE service, started as
 * ble_http_repeater_ble_srv, starts it when an Enable is answered and stops it when a Disable is
 * answered, both on "BleSrv".
 *
 * Only a central that is paired and bonded is served: writes from any other are dropped with a
 * warning. The phone is a remote peer of the web server, never its local host: on the host the
 * connection leaves from BLE_HTTP_REPEATER_SOURCE_ADDRESS, so the server's access rules (access
 * mode, access key) apply to it as to any other peer. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <ble.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_HTTP_REPEATER_TAG "BleHttp"
/* The loopback address the repeater's connection to the server leaves from on the host. */
#define BLE_HTTP_REPEATER_SOURCE_ADDRESS "127.0.5.1"

/* Once a boot, on "BleSrv" while the Bluetooth LE service starts: opens "network" (blocks until the
 * stack runs) and gives the calling thread the stack's per-thread state, which the phone-write
 * path needs. */
void ble_http_repeater_init(void);
/* Starts the repeater on the Nordic UART of ble unless it runs: registers the UART callbacks and
 * starts "BleHttp", which connects to the web server's port on 127.0.0.1. Nothing happens when the
 * init lock cannot be had within 100 ms. After ble_http_repeater_init; "BleSrv". */
void ble_http_repeater_start(Ble* ble);
/* Stops the repeater if it runs: its thread ends after the relay step under way (up to 4000 ms
 * per undelivered chunk) and one poll (1000 ms). Nothing happens when the init lock cannot be had
 * within 100 ms. Any thread but "BleHttp". */
void ble_http_repeater_stop(void);
/* The thread of "BleSrv" in the firmware: the Bluetooth LE service with the repeater beside it. */
int32_t ble_http_repeater_ble_srv(void* context);

#ifdef __cplusplus
}
#endif
