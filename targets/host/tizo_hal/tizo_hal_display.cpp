/*
 * Drives the display power line and watches the same line for edges. The pin is set up as an
 * interrupt input and then turned into an open-drain output, so it can be written, read back and
 * still raise callbacks.
 */
#include "tizo_hal_display.h"

#include <core/check.h>

namespace {

/* The output type and mode, without touching the line's EXTI routing and edges. */
void switch_to_open_drain_output(const GpioPin* pin) {
    uint8_t n = tizo_hal_gpio_get_pin_num(pin);
    TizoCriticalSection guard;
    uint32_t otyper = host_gpio_read(pin->port, HostGpioRegOTYPER);
    host_gpio_write(pin->port, HostGpioRegOTYPER, otyper | pin->pin);
    uint32_t moder = host_gpio_read(pin->port, HostGpioRegMODER);
    // Each pin has two mode bits: for pin 3, bits 6 and 7 are cleared and bit 6 is set, which
    // selects output.
    host_gpio_write(pin->port, HostGpioRegMODER, (moder & ~(3u << (n * 2))) | (1u << (n * 2)));
}

/* Edges the line made while nobody listened (its set-up, the caller's own cycling) are none
 * of the listener's business. */
void drop_pending_edges() {
    uint32_t line = 1u << tizo_hal_gpio_get_pin_num(&gpio_front_display_power_en);
    host_exti_write(HostExtiRegRPR1, line);
    host_exti_write(HostExtiRegFPR1, line);
}

} // namespace

extern "C" {

void tizo_hal_display_power_pin_init(void) {
    tizo_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    // Has to follow the GPIO init, which sets the pin's mode itself.
    switch_to_open_drain_output(&gpio_front_display_power_en);
}

bool tizo_hal_display_power_pin_read(void) {
    return tizo_hal_gpio_read(&gpio_front_display_power_en);
}

void tizo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    TizoCriticalSection guard;
    // Clearing and attaching share one critical section, so an old edge cannot reach the new
    // callback.
    drop_pending_edges();
    tizo_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void tizo_hal_display_power_pin_interrupt_enable(void) {
    TizoCriticalSection guard;
    drop_pending_edges();
    tizo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void tizo_hal_display_power_pin_interrupt_disable(void) {
    tizo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void tizo_hal_display_power_enable(void) {
    // On an open-drain output, true releases the line and the pull-up raises it; false pulls it
    // low.
    tizo_hal_gpio_write(&gpio_front_display_power_en, true);
}

void tizo_hal_display_power_disable(void) {
    tizo_hal_gpio_write(&gpio_front_display_power_en, false);
}

} // extern "C"
