#include "tizo_hal_spi.h"

#include <core/check.h>
#include <host_board_spi.h>

#include "tizo_hal_cortex.h"

extern "C" {

void tizo_hal_spi_bus_init(TizoHalSpiBus* bus) {
    tizo_check(bus);
    bus->callback(bus, TizoHalSpiBusEventInit);
}

void tizo_hal_spi_bus_handle_init(TizoHalSpiBusHandle* handle) {
    tizo_check(handle);
    handle->callback(handle, TizoHalSpiBusHandleEventInit);
}

void tizo_hal_spi_acquire(TizoHalSpiBusHandle* handle) {
    tizo_check(handle);
    TizoHalSpiBus* bus = handle->bus;
    bus->callback(bus, TizoHalSpiBusEventLock);
    bus->callback(bus, TizoHalSpiBusEventActivate);
    if(bus->current_handle) tizo_crash("SPI: bus already has a handle");
    bus->current_handle = handle;
    handle->callback(handle, TizoHalSpiBusHandleEventActivate);
}

void tizo_hal_spi_release(TizoHalSpiBusHandle* handle) {
    tizo_check(handle);
    TizoHalSpiBus* bus = handle->bus;
    if(bus->current_handle != handle) tizo_crash("SPI: handle not acquired");
    handle->callback(handle, TizoHalSpiBusHandleEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, TizoHalSpiBusEventDeactivate);
    bus->callback(bus, TizoHalSpiBusEventUnlock);
}

bool tizo_hal_spi_bus_tx(TizoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    tizo_check(handle);
    if(handle->bus->current_handle != handle) tizo_crash("SPI: handle not acquired");
    tizo_check(buffer);
    tizo_check(size > 0);
    /* A peripheral that stops taking bytes must not hold the caller for ever. */
    TizoHalCortexTimer deadline = tizo_hal_cortex_timer_get(timeout * 1000u);
    /* The block goes to the FIFO as a DMA channel feeds it; what it does not take (a stalled
     * controller) is written byte by byte, so a stall still ends on the time-out. */
    size_t i = 0;
    if(host_spi_read(HostSpiRegSR) & HOST_SPI_SR_TXP) i = host_spi_write_block(buffer, size);
    for(; i < size; i++) {
        while(!(host_spi_read(HostSpiRegSR) & HOST_SPI_SR_TXP)) {
            if(tizo_hal_cortex_timer_is_expired(deadline)) return false;
        }
        host_spi_write(HostSpiRegTXDR, buffer[i]);
    }
    while(!(host_spi_read(HostSpiRegSR) & HOST_SPI_SR_EOT)) {
        if(tizo_hal_cortex_timer_is_expired(deadline)) return false;
    }
    host_spi_write(HostSpiRegIFCR, HOST_SPI_IFCR_EOTC);
    return true;
}

} // extern "C"
