/* Bus 1 (SPI1) and its only handle: the back display's OLED controller. */
#include <core/check.h>
#include <core/kernel_objects.h>
#include <core/log.h>
#include <host_board_spi.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_i.h"
#include "tizo_hal_spi.h"

#define TAG "TizoHalSpiConfig"

namespace {

// Null outside the span between the init and deinit events. The lock event checks it first, so
// locking a bus that was never initialised stops there instead of using a null mutex.
TizoMutex* g_bus_1_mutex = nullptr;

// Ownership and power are separate events: lock and unlock only move the mutex, while activate and
// deactivate switch the peripheral's bus clock. Locking waits without a time limit, and a failed
// acquire or release crashes, because going on would leave ownership of the bus unclear.
void bus_1_event(TizoHalSpiBus* bus, TizoHalSpiBusEvent event) {
    switch(event) {
    case TizoHalSpiBusEventInit:
        g_bus_1_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case TizoHalSpiBusEventDeinit:
        tizo_mutex_free(g_bus_1_mutex);
        g_bus_1_mutex = nullptr;
        break;
    case TizoHalSpiBusEventLock:
        tizo_check(g_bus_1_mutex);
        if(tizo_mutex_acquire(g_bus_1_mutex, TizoWaitForever) != TizoStatusOk) tizo_crash("SPI: bus lock failed");
        break;
    case TizoHalSpiBusEventUnlock:
        if(tizo_mutex_release(g_bus_1_mutex) != TizoStatusOk) tizo_crash("SPI: bus unlock failed");
        break;
    case TizoHalSpiBusEventActivate: tizo_hal_bus_enable(TizoHalBusSPI1); break;
    case TizoHalSpiBusEventDeactivate: tizo_hal_bus_disable(TizoHalBusSPI1); break;
    }
}

// The configuration registers accept writes only while the peripheral is disabled, so with SPE set
// this returns at once and the earlier setup stays in force.
void apply_preset(const TizoHalSpiBusCfg& cfg) {
    if(host_spi_read(HostSpiRegCR1) & HOST_SPI_CR1_SPE) return;
    // The width field holds the number of bits minus one: the back display's 7 means 8-bit frames,
    // and its prescaler 0 adds nothing to the value.
    uint32_t cfg1 = (cfg.baud_prescaller << HOST_SPI_CFG1_MBR_SHIFT) | (cfg.data_width & HOST_SPI_CFG1_DSIZE_MASK);
    if(cfg.crc_mode) cfg1 |= HOST_SPI_CFG1_CRCEN;
    host_spi_write(HostSpiRegCFG1, cfg1);
    // Has to come before CFG2 selects master mode with software slave select. With the internal
    // select still low, the peripheral would see another master on the bus and raise a mode fault.
    if(cfg.nss_mode && cfg.mode) host_spi_write(HostSpiRegCR1, host_spi_read(HostSpiRegCR1) | HOST_SPI_CR1_SSI);
    uint32_t cfg2 = (cfg.transfer_dir << HOST_SPI_CFG2_COMM_SHIFT);
    if(cfg.clk_polarity) cfg2 |= HOST_SPI_CFG2_CPOL;
    if(cfg.clk_phase) cfg2 |= HOST_SPI_CFG2_CPHA;
    if(cfg.bit_order) cfg2 |= HOST_SPI_CFG2_LSBFRST;
    if(cfg.mode) cfg2 |= HOST_SPI_CFG2_MASTER;
    if(cfg.nss_mode) cfg2 |= HOST_SPI_CFG2_SSM;
    host_spi_write(HostSpiRegCFG2, cfg2);
    host_spi_write(HostSpiRegCR1, host_spi_read(HostSpiRegCR1) & ~HOST_SPI_CR1_HDDIR);
    if(cfg.crc_mode) host_spi_write(HostSpiRegCRCPOLY, cfg.crc_poly);
}

void back_display_event(TizoHalSpiBusHandle* handle, TizoHalSpiBusHandleEvent event) {
    switch(event) {
    case TizoHalSpiBusHandleEventInit:
        // The high level is written before the pin becomes an output, so chip select does not dip
        // low and select the display during setup.
        tizo_hal_gpio_write(handle->cs, true);
        tizo_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        tizo_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
        tizo_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
        break;
    case TizoHalSpiBusHandleEventDeinit:
        tizo_hal_gpio_write(handle->cs, true);
        tizo_hal_gpio_init_simple(handle->cs, GpioModeAnalog);
        break;
    case TizoHalSpiBusHandleEventActivate:
        apply_preset(tizo_hal_spi_preset_back_display);
        // Enabling follows the preset, which can't be written afterwards, and comes before CSTART,
        // which takes effect only on an enabled peripheral. Chip select falls last, once the
        // clock's idle level is settled.
        host_spi_write(HostSpiRegCR1, host_spi_read(HostSpiRegCR1) | HOST_SPI_CR1_SPE);
        host_spi_write(HostSpiRegCR1, host_spi_read(HostSpiRegCR1) | HOST_SPI_CR1_CSTART);
        tizo_hal_gpio_write(handle->cs, false);
        break;
    case TizoHalSpiBusHandleEventDeactivate:
        // Deselects the display before the peripheral stops. Clearing SPE also lets the next
        // activation write its preset again.
        tizo_hal_gpio_write(handle->cs, true);
        host_spi_write(HostSpiRegCR1, host_spi_read(HostSpiRegCR1) & ~HOST_SPI_CR1_SPE);
        break;
    }
}

} // namespace

const TizoHalSpiBusCfg tizo_hal_spi_preset_back_display = {
    1, /* master */
    1, /* transmit-only simplex */
    7, /* 8-bit data */
    1, /* clock idle high */
    1, /* second-edge sampling */
    1, /* software slave select */
    0, /* kernel clock / 2 */
    0, /* MSB first */
    0, /* no CRC */
    7,
};

TizoHalSpiBus tizo_hal_spi_bus_1 = {nullptr, bus_1_event, nullptr};
TizoHalSpiBusHandle tizo_hal_spi_bus_handle_back_display = {
    &tizo_hal_spi_bus_1, back_display_event, nullptr, &gpio_back_display_spi_sdin, &gpio_back_display_spi_sclk,
    &gpio_back_display_cs};

extern "C" {

// The bus goes first because the handle refers to it.
void tizo_hal_spi_config_init_early(void) {
    tizo_hal_spi_bus_init(&tizo_hal_spi_bus_1);
    tizo_hal_spi_bus_handle_init(&tizo_hal_spi_bus_handle_back_display);
}

void tizo_hal_spi_config_init(void) {
    TIZO_LOG_I(TAG, "Init OK");
}

// Forgets the mutex without running the deinit event, so the early init has to run again before
// the bus can be locked.
void tizo_hal_spi_host_reset_state(void) {
    g_bus_1_mutex = nullptr;
    tizo_hal_spi_bus_1.current_handle = nullptr;
}

} // extern "C"
