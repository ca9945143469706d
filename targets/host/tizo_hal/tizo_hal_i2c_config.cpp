/* Bus 1 (I2C1) and its only handle: the charger and the light sensor. */
#include <core/check.h>
#include <core/kernel_objects.h>
#include <host_board_i2c.h>
#include <host_board_regs.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_gpio.h"
#include "tizo_hal_i.h"
#include "tizo_hal_i2c.h"

namespace {

constexpr uint32_t kTiming = 0x10F02A89u;
// The two-bit clock source field of I2C1; activation clears it to zero.
constexpr uint32_t kI2c1SelMask = 3u << 10;

TizoMutex* g_bus_1_mutex = nullptr;

// Handles the bus side of acquire and release: Lock then Activate, later Deactivate then Unlock.
// Init must come before Lock, which checks that the mutex exists.
void bus_1_event(TizoHalI2cBus* bus, TizoHalI2cBusEvent event) {
    switch(event) {
    case TizoHalI2cBusEventInit:
        g_bus_1_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case TizoHalI2cBusEventDeinit:
        tizo_mutex_free(g_bus_1_mutex);
        g_bus_1_mutex = nullptr;
        bus->current_handle = nullptr;
        break;
    case TizoHalI2cBusEventLock:
        tizo_check(g_bus_1_mutex);
        if(tizo_mutex_acquire(g_bus_1_mutex, TizoWaitForever) != TizoStatusOk) tizo_crash("I2C: bus lock failed");
        break;
    case TizoHalI2cBusEventUnlock:
        if(tizo_mutex_release(g_bus_1_mutex) != TizoStatusOk) tizo_crash("I2C: bus unlock failed");
        break;
    case TizoHalI2cBusEventActivate: {
        // The clock registers are shared with other peripherals, so their changes need a critical
        // section.
        TizoCriticalSection guard;
        tizo_hal_bus_enable(TizoHalBusI2C1);
        host_reg_modify(HostRegRccCCIPR1, kI2c1SelMask, 0);
        break;
    }
    case TizoHalI2cBusEventDeactivate: {
        TizoCriticalSection guard;
        tizo_hal_bus_disable(TizoHalBusI2C1);
        break;
    }
    }
}

// Sets up pins and peripheral on activation and undoes both on deactivation. It relies on the bus
// clock, which acquire turns on before this call and release turns off after it.
void handle_1_event(TizoHalI2cBusHandle* handle, TizoHalI2cBusHandleEvent event) {
    (void)handle;
    if(event == TizoHalI2cBusHandleEventActivate) {
        tizo_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
        tizo_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
        // The peripheral is disabled first because TIMINGR may only be changed while PE is clear;
        // PE is set last, once the configuration is complete.
        host_i2c_write(HostI2cRegCR1, 0);
        host_i2c_write(HostI2cRegTIMINGR, kTiming);
        host_i2c_write(HostI2cRegOAR1, 0);
        host_i2c_write(HostI2cRegCR2, HOST_I2C_CR2_AUTOEND);
        host_i2c_write(HostI2cRegOAR2, 0);
        host_i2c_write(HostI2cRegCR1, HOST_I2C_CR1_PE);
    } else {
        // The peripheral stops before its pins are taken away. The output latches are set high
        // before the pins go analog, so no low level is left in them.
        host_i2c_write(HostI2cRegCR1, 0);
        tizo_hal_gpio_write(&gpio_i2c_sda, true);
        tizo_hal_gpio_write(&gpio_i2c_scl, true);
        tizo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        tizo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

} // namespace

TizoHalI2cBus tizo_hal_i2c_bus_1 = {nullptr, nullptr, bus_1_event};
TizoHalI2cBusHandle tizo_hal_i2c_handle_1 = {&tizo_hal_i2c_bus_1, handle_1_event};

extern "C" void tizo_hal_i2c_host_reset_state(void) {
    // Forgets the mutex without freeing it, so the Init event must run again before the next
    // acquire.
    g_bus_1_mutex = nullptr;
    tizo_hal_i2c_bus_1.current_handle = nullptr;
}
