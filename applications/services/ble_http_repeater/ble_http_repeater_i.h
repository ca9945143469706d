/* The repeater's seam towards the Bluetooth LE service, so it can run against a fake one. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ble.h>

#include "ble_http_repeater.h"

/* Chunk size of "Uart Tx" values, and how long each chunk may take to be delivered. */
#define BLE_HTTP_REPEATER_CHUNK_SIZE 237u
#define BLE_HTTP_REPEATER_TX_DONE_TIMEOUT_MS 4000u
#define BLE_HTTP_REPEATER_POLL_MS 1000
/* How long a phone write waits on "BleSrv" for the connection to take it before it is dropped;
 * shorter than the transmit-done time-out, so "BleSrv" is free again to deliver a transmit-done
 * the relay waits for. */
#define BLE_HTTP_REPEATER_RX_WAIT_MS 2000u
#define BLE_HTTP_REPEATER_INIT_LOCK_MS 100u

/* The calls the repeater makes on the Bluetooth LE side (the Nordic UART), and where the web
 * server listens. */
typedef struct {
    void* ble;
    /* Notifies one "Uart Tx" value; false when nothing was sent. */
    bool (*tx_data)(void* ble, const uint8_t* data, size_t size);
    void (*set_rx_callback)(void* ble, BleCharacteristicUpdateCallback callback, void* context);
    void (*set_tx_done_callback)(void* ble, BleCharacteristicTxDoneCallback callback, void* context);
    void (*set_session_callback)(void* ble, BleCharacteristicUpdateCallback callback, void* context);
    void (*session_set_value)(void* ble, uint32_t value);
    /* Whether the central whose write is being delivered is paired and bonded (elsewhere: the
     * central connected now). */
    bool (*is_remote_bonded)(void* ble);
    /* The number of that central (elsewhere: of the one connected now); it changes whenever the
     * central goes away or another one connects. */
    uint32_t (*central)(void* ble);
    /* callback runs (on "BleSrv") after every change of the link's status, until unsubscribed;
     * the message is the service's. */
    void* (*subscribe_status)(void* ble, void (*callback)(const void* message, void* context), void* context);
    void (*unsubscribe_status)(void* ble, void* subscription);
    /* The web server's port on 127.0.0.1; 0 while it does not listen. */
    uint16_t (*server_port)(void);
} BleHttpRepeaterLinks;

/* ble_http_repeater_start with these links (copied). */
void ble_http_repeater_start_with(const BleHttpRepeaterLinks* links);

