/*
 * Handles board reset, a counter that holds off sleep, and the reset sequence of the 917 chip.
 * Insomnia enter and exit calls must pair up, and sleep is available only at zero. A 917 reset
 * tells the registered observer before the pins move and again after they are released, and
 * records whether the boot loader was chosen.
 */
#include "tizo_hal_power.h"

#include <core/check.h>
#include <core/kernel.h>
#include <host_board.h>

#include "tizo_hal_gpio.h"

namespace {
uint8_t g_insomnia = 0;
bool g_917_in_boot_loader = false;
TizoHalPower917ResetObserver g_917_observer = nullptr;
void* g_917_observer_context = nullptr;

// Copies handler and context together under the critical section so they always match, then calls
// outside it, so the observer runs without that section held.
void tell_917_observer(bool begin) {
    TizoHalPower917ResetObserver observer;
    void* context;
    {
        TizoCriticalSection guard;
        observer = g_917_observer;
        context = g_917_observer_context;
    }
    if(observer) observer(begin, context);
}
} // namespace

extern "C" {

void tizo_hal_power_reset(void) {
    host_board_reset();
}

void tizo_hal_power_insomnia_enter(void) {
    TizoCriticalSection guard;
    // One more entry at 255 would wrap to zero and allow sleep while holders remain.
    tizo_check(g_insomnia < 255);
    g_insomnia++;
}

void tizo_hal_power_insomnia_exit(void) {
    TizoCriticalSection guard;
    tizo_check(g_insomnia > 0);
    g_insomnia--;
}

bool tizo_hal_power_sleep_available(void) {
    return g_insomnia == 0;
}

// Blocks for the delays: about 20 ms normally, 170 ms when to_dfu is set.
void tizo_hal_power_reset_917(bool to_dfu) {
    tell_917_observer(true);
    // Both levels are set before the pins become outputs, so neither line drops low at the switch.
    tizo_hal_gpio_write(&gpio_917_swo, true);
    tizo_hal_gpio_write(&gpio_917_rst, true);
    tizo_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    tizo_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    // SWO must already be low when reset is released, and it is held low for 150 ms after that.
    if(to_dfu) tizo_hal_gpio_write(&gpio_917_swo, false);
    tizo_hal_gpio_write(&gpio_917_rst, false);
    tizo_delay_ms(20);
    tizo_hal_gpio_write(&gpio_917_rst, true);
    if(to_dfu) tizo_delay_ms(150);
    tizo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    tizo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
    // Stored before the closing notice, so an observer that asks then gets the new state.
    __atomic_store_n(&g_917_in_boot_loader, to_dfu, __ATOMIC_RELAXED);
    tell_917_observer(false);
}

void tizo_hal_power_set_917_reset_observer(TizoHalPower917ResetObserver observer, void* context) {
    TizoCriticalSection guard;
    g_917_observer = observer;
    g_917_observer_context = context;
}

bool tizo_hal_power_917_in_boot_loader(void) {
    return __atomic_load_n(&g_917_in_boot_loader, __ATOMIC_RELAXED);
}

void tizo_hal_power_host_reset_state(void) {
    g_insomnia = 0;
    g_917_in_boot_loader = false;
    g_917_observer = nullptr;
    g_917_observer_context = nullptr;
}

} // extern "C"
