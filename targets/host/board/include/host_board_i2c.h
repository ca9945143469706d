/* The I2C1 controller of the simulated board and the devices on its bus.
 *
 * Firmware end: the chip's master registers (CR1 enable; CR2 address, direction, start, stop,
 * byte count, reload and automatic end; ISR flags TXIS, RXNE, NACKF, STOPF, TC, TCR, BUSY;
 * ICR; TXDR, RXDR). Bytes move as soon as the flags ask for them. A device that does not
 * acknowledge its address or a byte ends the transfer with NACKF and an automatic STOP, as
 * the controller does; a device that holds the clock (a stuck bus) leaves the flags unset, so
 * the firmware's deadline ends the transfer.
 *
 * Device end: a device answers one 7-bit address with four callbacks, called on the thread
 * that touched the registers with no board lock held. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t address; /* 7-bit */
    /* A START (or repeated START) with this address; false does not acknowledge it. */
    bool (*start)(void* context, bool read);
    /* A written byte; false does not acknowledge it. */
    bool (*write)(void* context, uint8_t byte);
    /* The next byte the master reads. */
    uint8_t (*read)(void* context);
    /* A STOP. */
    void (*stop)(void* context);
    /* True while the device holds the clock low (the transfer makes no progress). */
    bool (*stuck)(void* context);
    void* context;
} HostI2cDevice;

/* Puts a device on the bus (the device object must outlive it); a second device with the
 * same address replaces the first. */
void host_i2c_attach(const HostI2cDevice* device);
void host_i2c_detach(const HostI2cDevice* device);

typedef enum {
    HostI2cRegCR1,
    HostI2cRegCR2,
    HostI2cRegOAR1,
    HostI2cRegOAR2,
    HostI2cRegTIMINGR,
    HostI2cRegISR,
    HostI2cRegICR,
    HostI2cRegRXDR,
    HostI2cRegTXDR,
} HostI2cReg;

#define HOST_I2C_CR1_PE (1u << 0)
#define HOST_I2C_CR1_ANFOFF (1u << 12)
#define HOST_I2C_CR1_NOSTRETCH (1u << 17)
#define HOST_I2C_CR1_GCEN (1u << 19)
#define HOST_I2C_CR2_SADD_MASK 0x3FFu
#define HOST_I2C_CR2_RD_WRN (1u << 10)
#define HOST_I2C_CR2_ADD10 (1u << 11)
#define HOST_I2C_CR2_HEAD10R (1u << 12)
#define HOST_I2C_CR2_START (1u << 13)
#define HOST_I2C_CR2_STOP (1u << 14)
#define HOST_I2C_CR2_NBYTES_SHIFT 16
#define HOST_I2C_CR2_RELOAD (1u << 24)
#define HOST_I2C_CR2_AUTOEND (1u << 25)
#define HOST_I2C_ISR_TXE (1u << 0)
#define HOST_I2C_ISR_TXIS (1u << 1)
#define HOST_I2C_ISR_RXNE (1u << 2)
#define HOST_I2C_ISR_NACKF (1u << 4)
#define HOST_I2C_ISR_STOPF (1u << 5)
#define HOST_I2C_ISR_TC (1u << 6)
#define HOST_I2C_ISR_TCR (1u << 7)
#define HOST_I2C_ISR_BUSY (1u << 15)
#define HOST_I2C_ICR_NACKCF (1u << 4)
#define HOST_I2C_ICR_STOPCF (1u << 5)
#define HOST_I2C_OAR1_OA1EN (1u << 15)
#define HOST_I2C_OAR2_OA2EN (1u << 15)

uint32_t host_i2c_read(HostI2cReg reg);
void host_i2c_write(HostI2cReg reg, uint32_t value);

/* Transfers seen on the bus since power-on, for tests: chunks programmed (CR2 writes with a
 * byte count), STARTs. */
typedef struct {
    uint32_t starts;
    uint32_t chunks;
    uint32_t last_chunk_sizes[8]; /* the most recent chunk sizes, oldest first */
    uint32_t last_chunk_count;
    uint32_t reload_chunks; /* chunks programmed with RELOAD */
} HostI2cStats;
HostI2cStats host_i2c_stats(void);

#ifdef __cplusplus
}
#endif
