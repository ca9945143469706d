/* The general-purpose DMA controller (GPDMA1, 16 channels) of the simulated board.
 *
 * Channel registers keep the chip's field positions (enable, reset, suspend and interrupt
 * enables in CCR; idle, transfer-complete, half-transfer and error flags in CSR, cleared
 * through CFCR; data widths and increments in CTR1; the request number and the direction in
 * CTR2; the block length in CBR1). Memory addresses are host pointers, so they are set with
 * host_dma_set_source / host_dma_set_destination instead of CSAR and CDAR, and the one kind
 * of linked list the firmware uses, a block that starts over from a fixed source, with
 * host_dma_set_link.
 *
 * Peripherals move data through host_dma_transfer by their request number; the half-transfer
 * and transfer-complete flags rise as the block crosses its middle and its end, and the
 * channel's interrupt (channels 0..7: lines 29..36, 8..15: lines 80..87) is requested when
 * the matching enable is set. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_DMA_CHANNELS 16

typedef enum {
    HostDmaRegCCR,
    HostDmaRegCSR,
    HostDmaRegCFCR, /* write 1 to clear the CSR flag at the same position */
    HostDmaRegCTR1,
    HostDmaRegCTR2,
    HostDmaRegCBR1,
} HostDmaReg;

#define HOST_DMA_CCR_EN (1u << 0)
#define HOST_DMA_CCR_RESET (1u << 1)
#define HOST_DMA_CCR_SUSP (1u << 2)
#define HOST_DMA_CCR_TCIE (1u << 8)
#define HOST_DMA_CCR_HTIE (1u << 9)
#define HOST_DMA_CCR_DTEIE (1u << 10)
#define HOST_DMA_CCR_ULEIE (1u << 11)
#define HOST_DMA_CCR_USEIE (1u << 12)
#define HOST_DMA_CCR_SUSPIE (1u << 13)
#define HOST_DMA_CCR_TOIE (1u << 14)
#define HOST_DMA_CCR_PRIO_SHIFT 22
#define HOST_DMA_CSR_IDLEF (1u << 0)
#define HOST_DMA_CSR_TCF (1u << 8)
#define HOST_DMA_CSR_HTF (1u << 9)
#define HOST_DMA_CSR_DTEF (1u << 10)
#define HOST_DMA_CSR_ULEF (1u << 11)
#define HOST_DMA_CSR_USEF (1u << 12)
#define HOST_DMA_CSR_SUSPF (1u << 13)
#define HOST_DMA_CSR_TOF (1u << 14)
#define HOST_DMA_CTR1_SDW_SHIFT 0
#define HOST_DMA_CTR1_SINC (1u << 3)
#define HOST_DMA_CTR1_SBL_SHIFT 4
#define HOST_DMA_CTR1_DDW_SHIFT 16
#define HOST_DMA_CTR1_DINC (1u << 19)
#define HOST_DMA_CTR1_DBL_SHIFT 20
#define HOST_DMA_CTR2_REQSEL_MASK 0x7Fu
#define HOST_DMA_CTR2_DREQ (1u << 10) /* the request comes from the destination (memory to peripheral) */
#define HOST_DMA_CBR1_BNDT_MASK 0xFFFFu

uint32_t host_dma_read(uint32_t channel, HostDmaReg reg);
void host_dma_write(uint32_t channel, HostDmaReg reg, uint32_t value);
void host_dma_set_source(uint32_t channel, const void* source);
void host_dma_set_destination(uint32_t channel, void* destination);

/* After each block the channel reloads its source and block length from here and goes on;
 * NULL ends the transfer after the block. */
typedef struct {
    const void* source;
    uint32_t block_bytes;
} HostDmaLink;
void host_dma_set_link(uint32_t channel, const HostDmaLink* link);

/* Interrupt line of a channel. */
int host_dma_channel_irq(uint32_t channel);

/* Peripheral side: moves up to size bytes between the peripheral's buffer and the memory of
 * the enabled, unsuspended channel serving request (memory to peripheral when to_peripheral).
 * Returns the bytes moved (0 when no channel serves the request). Any context. */
size_t host_dma_transfer(uint8_t request, void* peripheral_data, size_t size, bool to_peripheral);
/* True when an enabled channel serves request. */
bool host_dma_request_active(uint8_t request);
/* Bytes left in the block of the enabled, unsuspended channel serving request in the given
 * direction; 0 when none does. */
uint32_t host_dma_block_remaining(uint8_t request, bool to_peripheral);
/* Called (outside any lock) whenever a channel serving request is enabled. */
void host_dma_set_request_listener(uint8_t request, void (*listener)(void* context), void* context);

/* For a peripheral that would take the same block over and over: true when a transfer of size
 * bytes to it for request would leave the channel as it finds it and raise no interrupt (a
 * linked block that starts over from its own source, at its start, with its interrupts off),
 * so that the peripheral may skip such transfers and only look at the data when it needs it. */
bool host_dma_transfer_repeats_quietly(uint8_t request, size_t size);
/* The bytes that the next transfer to the peripheral for request would take, at most size and
 * never past the block's end, copied without moving anything; 0 when no channel serves it. */
size_t host_dma_peek(uint8_t request, void* peripheral_data, size_t size);
/* Called (in the writer's context, outside the controller's lock) after every write to the
 * control register of a channel serving request, so that a peripheral skipping transfers
 * sees an interrupt enabled or the channel stopped. One listener per request. */
void host_dma_set_control_listener(uint8_t request, void (*listener)(void* context), void* context);

#ifdef __cplusplus
}
#endif
