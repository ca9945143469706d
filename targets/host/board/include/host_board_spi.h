/* The SPI1 controller of the simulated board (master, transmit only) and the devices on its
 * bus, each selected by its own chip-select pin.
 *
 * Firmware end: the chip's registers (CR1 enable, start, internal slave select; CR2 transfer
 * size; CFG1 baud prescaler, data size, CRC; CFG2 mode, master, bit order, clock phase and
 * polarity, software slave select; SR TXP and EOT; IFCR; TXDR; CRCPOLY). CFG1, CFG2 and
 * CRCPOLY only take writes while the controller is disabled, as on the chip. A written byte
 * goes at once to every device whose chip-select line is low, and EOT rises when the last
 * written byte has left. A stalled controller (fault "spi_stalled") never raises TXP.
 *
 * A block of bytes (host_spi_write_block) reaches the devices as the same bytes written one
 * after another would, but in one step: as a DMA channel feeds the transmit FIFO, without a
 * status read and a register write for every byte. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "host_board_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const HostGpioPort* cs_port;
    uint16_t cs_pin;
    /* A byte clocked in while chip select is low; called on the writing thread. */
    void (*byte)(void* context, uint8_t value);
    void* context;
    /* Optional: a block clocked in, for a device that takes it faster than byte by byte. */
    void (*bytes)(void* context, const uint8_t* data, size_t size);
} HostSpiDevice;

void host_spi_attach(const HostSpiDevice* device);
void host_spi_detach(const HostSpiDevice* device);

typedef enum {
    HostSpiRegCR1,
    HostSpiRegCR2,
    HostSpiRegCFG1,
    HostSpiRegCFG2,
    HostSpiRegSR,
    HostSpiRegIFCR,
    HostSpiRegTXDR,
    HostSpiRegCRCPOLY,
} HostSpiReg;

#define HOST_SPI_CR1_SPE (1u << 0)
#define HOST_SPI_CR1_CSTART (1u << 9)
#define HOST_SPI_CR1_HDDIR (1u << 11)
#define HOST_SPI_CR1_SSI (1u << 12)
#define HOST_SPI_CFG1_DSIZE_MASK 0x1Fu
#define HOST_SPI_CFG1_CRCEN (1u << 22)
#define HOST_SPI_CFG1_MBR_SHIFT 28
#define HOST_SPI_CFG2_COMM_SHIFT 17
#define HOST_SPI_CFG2_MASTER (1u << 22)
#define HOST_SPI_CFG2_LSBFRST (1u << 23)
#define HOST_SPI_CFG2_CPHA (1u << 24)
#define HOST_SPI_CFG2_CPOL (1u << 25)
#define HOST_SPI_CFG2_SSM (1u << 26)
#define HOST_SPI_SR_TXP (1u << 1)
#define HOST_SPI_SR_EOT (1u << 3)
#define HOST_SPI_IFCR_EOTC (1u << 3)

uint32_t host_spi_read(HostSpiReg reg);
void host_spi_write(HostSpiReg reg, uint32_t value);
/* Writes size bytes to TXDR as a DMA channel would; the number taken (0 while the controller
 * is disabled, not started or stalled, as a write to TXDR then takes nothing). */
size_t host_spi_write_block(const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif
