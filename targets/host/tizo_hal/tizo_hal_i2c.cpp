/*
 * Runs blocking I2C master transfers by polling the peripheral's status register. A caller
 * acquires a handle, which locks and clocks the bus and then sets up the pins, makes its transfers
 * and releases it. The register helpers build on tizo_hal_i2c_tx and tizo_hal_i2c_trx, which end
 * in transfer() with the wanted start and end conditions. The bus and handle callbacks hold the
 * board-specific work, and current_handle ties the two together.
 */
#include "tizo_hal_i2c.h"

#include <core/check.h>
#include <core/log.h>
#include <host_board_i2c.h>

#include "tizo_hal_cortex.h"

#define TAG "TizoHalI2c"

namespace {

// The byte count in CR2 is eight bits wide, so longer transfers are split and joined with RELOAD.
constexpr size_t kChunk = 255;

void check_current(TizoHalI2cBusHandle* handle) {
    tizo_check(handle);
    if(handle->bus->current_handle != handle) tizo_crash("I2C: handle not acquired");
}

// Returns once at least one of the flags is set, or false at the deadline.
bool wait_for(uint32_t flags, TizoHalCortexTimer deadline) {
    while(!(host_i2c_read(HostI2cRegISR) & flags)) {
        if(tizo_hal_cortex_timer_is_expired(deadline)) return false;
    }
    return true;
}

// A stop without TC or TCR means the transfer ended before its byte count was reached, as after a
// NACK.
bool aborted(uint32_t isr) {
    return (isr & HOST_I2C_ISR_STOPF) && !(isr & (HOST_I2C_ISR_TC | HOST_I2C_ISR_TCR));
}

// Returns false on a busy bus, an early stop or a timeout; a failed read may have filled part of
// the buffer. Writing 600 bytes takes chunks of 255, 255 and 90, the first two with RELOAD.
bool transfer(TizoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size, bool read,
    TizoHalI2cBegin begin, TizoHalI2cEnd end, uint32_t timeout) {
    check_current(handle);
    // One deadline covers the whole transfer, not each chunk.
    TizoHalCortexTimer deadline = tizo_hal_cortex_timer_get(timeout * 1000u);
    // Only a fresh start waits for an idle bus. Before a restart or a resume the bus is still held
    // by this master, so BUSY would not clear.
    if(begin == TizoHalI2cBeginStart) {
        while(host_i2c_read(HostI2cRegISR) & HOST_I2C_ISR_BUSY) {
            if(tizo_hal_cortex_timer_is_expired(deadline)) return false;
        }
    }
    bool ok = true;
    size_t done = 0;
    bool first = true;
    // The body runs once even for size 0, which sends the address with a byte count of zero.
    do {
        size_t chunk = size - done > kChunk ? kChunk : size - done;
        bool last = done + chunk == size;
        uint32_t cr2 = (address & HOST_I2C_CR2_SADD_MASK) | ((uint32_t)chunk << HOST_I2C_CR2_NBYTES_SHIFT);
        if(read) cr2 |= HOST_I2C_CR2_RD_WRN;
        if(ten_bit) cr2 |= HOST_I2C_CR2_ADD10;
        if(first && begin != TizoHalI2cBeginResume) {
            cr2 |= HOST_I2C_CR2_START;
            // After a restart, a ten-bit read needs only the address header sent again.
            if(begin == TizoHalI2cBeginRestart && ten_bit && read) cr2 |= HOST_I2C_CR2_HEAD10R;
        }
        // RELOAD holds the transfer open for the next chunk or a later resume, and AUTOEND makes
        // the hardware send the stop. With neither, the bus stays held for a restart.
        if(!last || end == TizoHalI2cEndPause) {
            cr2 |= HOST_I2C_CR2_RELOAD;
        } else if(end == TizoHalI2cEndStop) {
            cr2 |= HOST_I2C_CR2_AUTOEND;
        }
        host_i2c_write(HostI2cRegCR2, cr2);
        first = false;
        size_t moved = 0;
        while(moved < chunk) {
            uint32_t isr = host_i2c_read(HostI2cRegISR);
            if(aborted(isr)) break;
            if(read && (isr & HOST_I2C_ISR_RXNE)) {
                data[done + moved++] = (uint8_t)host_i2c_read(HostI2cRegRXDR);
            } else if(!read && (isr & HOST_I2C_ISR_TXIS)) {
                host_i2c_write(HostI2cRegTXDR, data[done + moved++]);
            } else if(tizo_hal_cortex_timer_is_expired(deadline)) {
                break;
            }
        }
        ok = moved == chunk;
        if(ok) {
            // With AUTOEND the end shows as STOPF; otherwise the count ends in TC, or in TCR under
            // RELOAD.
            uint32_t wanted = last && end == TizoHalI2cEndStop ? HOST_I2C_ISR_STOPF : (HOST_I2C_ISR_TC | HOST_I2C_ISR_TCR);
            ok = wait_for(wanted, deadline);
        }
        // Cleared after failures too, or a leftover STOPF would make the next transfer look
        // aborted.
        host_i2c_write(HostI2cRegICR, HOST_I2C_ICR_STOPCF | HOST_I2C_ICR_NACKCF);
        done += chunk;
    } while(ok && done < size);
    return ok;
}

} // namespace

extern "C" {

// Creates the bus mutex through the bus callback, so it must run before the first acquire.
void tizo_hal_i2c_init_early(void) {
    tizo_hal_i2c_bus_1.callback(&tizo_hal_i2c_bus_1, TizoHalI2cBusEventInit);
}

void tizo_hal_i2c_deinit_early(void) {
    tizo_hal_i2c_bus_1.callback(&tizo_hal_i2c_bus_1, TizoHalI2cBusEventDeinit);
}

void tizo_hal_i2c_init(void) {
    TIZO_LOG_I(TAG, "Init OK");
}

// The lock comes first, so another task waits there instead of meeting the current_handle check.
// The bus is activated before the handle because the handle's setup writes registers that need the
// clock.
void tizo_hal_i2c_acquire(TizoHalI2cBusHandle* handle) {
    tizo_check(handle);
    TizoHalI2cBus* bus = handle->bus;
    bus->callback(bus, TizoHalI2cBusEventLock);
    if(bus->current_handle) tizo_crash("I2C: bus already has a handle");
    bus->current_handle = handle;
    bus->callback(bus, TizoHalI2cBusEventActivate);
    handle->callback(handle, TizoHalI2cBusHandleEventActivate);
}

void tizo_hal_i2c_release(TizoHalI2cBusHandle* handle) {
    check_current(handle);
    TizoHalI2cBus* bus = handle->bus;
    handle->callback(handle, TizoHalI2cBusHandleEventDeactivate);
    bus->callback(bus, TizoHalI2cBusEventDeactivate);
    // Cleared before the unlock; a task waiting for the bus would otherwise find the old handle
    // and crash.
    bus->current_handle = nullptr;
    bus->callback(bus, TizoHalI2cBusEventUnlock);
}

bool tizo_hal_i2c_tx_ext(TizoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
    TizoHalI2cBegin begin, TizoHalI2cEnd end, uint32_t timeout) {
    tizo_check(data || size == 0);
    // The cast is sound because transfer() only reads from the buffer when read is false.
    return transfer(handle, address, ten_bit, const_cast<uint8_t*>(data), size, false, begin, end, timeout);
}

bool tizo_hal_i2c_rx_ext(TizoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
    TizoHalI2cBegin begin, TizoHalI2cEnd end, uint32_t timeout) {
    tizo_check(data || size == 0);
    return transfer(handle, address, ten_bit, data, size, true, begin, end, timeout);
}

bool tizo_hal_i2c_tx(TizoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout) {
    tizo_check(timeout > 0);
    return tizo_hal_i2c_tx_ext(handle, address, false, data, size, TizoHalI2cBeginStart, TizoHalI2cEndStop, timeout);
}

// The write ends with a stop and the read begins with a new start, not a restart. Each half has
// its own timeout, so 100 allows up to about 200 in total.
bool tizo_hal_i2c_trx(TizoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
    uint8_t* rx_data, size_t rx_size, uint32_t timeout) {
    if(!tizo_hal_i2c_tx(handle, address, tx_data, tx_size, timeout)) return false;
    return tizo_hal_i2c_rx_ext(handle, address, false, rx_data, rx_size, TizoHalI2cBeginStart, TizoHalI2cEndStop, timeout);
}

bool tizo_hal_i2c_read_reg_8(TizoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data, uint32_t timeout) {
    tizo_check(handle);
    tizo_check(data);
    return tizo_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout);
}

bool tizo_hal_i2c_read_mem(
    TizoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data, size_t len, uint32_t timeout) {
    tizo_check(handle);
    tizo_check(data);
    return tizo_hal_i2c_trx(handle, address, &mem_addr, 1, data, len, timeout);
}

bool tizo_hal_i2c_write_reg_8(TizoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t value, uint32_t timeout) {
    tizo_check(handle);
    const uint8_t data[2] = {reg, value};
    return tizo_hal_i2c_tx(handle, address, data, sizeof(data), timeout);
}

bool tizo_hal_i2c_write_reg_16(TizoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t value, uint32_t timeout) {
    tizo_check(handle);
    // The high byte goes first: 0x1234 is sent as the register, 0x12, 0x34.
    const uint8_t data[3] = {reg, (uint8_t)(value >> 8), (uint8_t)value};
    return tizo_hal_i2c_tx(handle, address, data, sizeof(data), timeout);
}

} // extern "C"
