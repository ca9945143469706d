/*
 * Drives the NS4168 enable pin, whose low pulses at power-on select the high-pass corner.
 */
#include "ns4168.h"

#include <core/check.h>
#include <core/memmgr.h>
#include <tizo_hal_cortex.h>

extern "C" {

NS4168* ns4168_alloc(const GpioPin* pin) {
    tizo_check(pin);
    NS4168* amp = static_cast<NS4168*>(tizo_calloc(1, sizeof(NS4168)));
    amp->gpio_pin = pin;
    return amp;
}

void ns4168_init(NS4168* amp) {
    tizo_check(amp);
    // The level is set before the pin becomes an output, so it never drives high in between.
    tizo_hal_gpio_write(amp->gpio_pin, false);
    tizo_hal_gpio_init_simple(amp->gpio_pin, GpioModeOutputPushPull);
}

void ns4168_power_on(NS4168* amp, Ns4168Hpf hpf) {
    tizo_check(amp);
    tizo_check(hpf >= 1);
    tizo_hal_gpio_write(amp->gpio_pin, false);
    tizo_hal_cortex_delay_us(120);
    tizo_hal_gpio_write(amp->gpio_pin, true);
    // The 120 us low above was pulse one, so hpf 3 adds two short ones here.
    for(int i = 1; i < (int)hpf; i++) {
        tizo_hal_cortex_delay_us(5);
        tizo_hal_gpio_write(amp->gpio_pin, false);
        tizo_hal_cortex_delay_us(5);
        tizo_hal_gpio_write(amp->gpio_pin, true);
    }
    tizo_hal_cortex_delay_us(10000);
}

void ns4168_power_off(NS4168* amp) {
    tizo_check(amp);
    tizo_hal_gpio_write(amp->gpio_pin, false);
}

} // extern "C"
