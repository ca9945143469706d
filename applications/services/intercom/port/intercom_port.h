/* The serial port the intercom link runs on: the subset of the board's serial driver that the
 * link uses (polled bytes for the handshake, DMA for frames, the CTS level for presence) and the
 * co-processor's reset line. The link calls the port through this table so that the board's
 * serial driver, or a stand-in for it, is installed by whoever builds the board.
 *
 * Callbacks run in interrupt context. Timeouts are in milliseconds (TizoWaitForever allowed). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event bits of the callbacks, as the serial driver reports them. */
#define INTERCOM_PORT_RX_EVENT_DATA 1U
#define INTERCOM_PORT_TX_EVENT_COMPLETE 1U

typedef void (*IntercomPortCallback)(uint32_t events, void* context);

typedef struct {
    /* Takes the port for the link; false when it is in use. */
    bool (*acquire)(void* port);
    /* 8N1 at the rate, no flow control yet. */
    void (*init)(void* port, uint32_t baud_rate);
    void (*set_rts_cts)(void* port, bool enabled);
    /* Resets the co-processor into its normal firmware (false) or its boot loader (true). */
    void (*reset_coprocessor)(void* port, bool boot_loader);
    /* Level of our CTS input, the co-processor's RTS: true is high (not ready or absent). */
    bool (*cts_is_high)(void* port);
    /* Polled: returns the bytes written within the timeout. */
    size_t (*tx)(void* port, const uint8_t* data, size_t size, uint32_t timeout_ms);
    /* True once everything written has left the port, within the timeout. */
    bool (*tx_wait_complete)(void* port, uint32_t timeout_ms);
    bool (*rx_available)(void* port);
    uint8_t (*rx)(void* port);
    void (*set_rx_callback)(void* port, IntercomPortCallback callback, void* context);
    void (*set_tx_callback)(void* port, IntercomPortCallback callback, void* context);
    void (*dma_init)(void* port);
    /* Starts sending size bytes; the transmit callback reports Complete. */
    void (*dma_tx)(void* port, const uint8_t* data, size_t size);
    /* Starts receiving exactly size bytes; the receive callback reports Data when they are in. */
    void (*dma_rx_start)(void* port, uint8_t* buffer, size_t size);
} IntercomPortOps;

typedef struct {
    const IntercomPortOps* ops;
    void* port;
} IntercomPort;

/* Installs the port the next intercom_alloc uses. Before the link starts, any thread. */
void intercom_port_install(const IntercomPortOps* ops, void* port);
/* The installed port; ops is NULL when none was installed. */
IntercomPort intercom_port_get(void);

#ifdef __cplusplus
}
#endif
