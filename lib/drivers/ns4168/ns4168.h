/* The NS4168 class-D amplifier's enable pin. The pin also selects the amplifier's high-pass
 * corner: powering on sends that many low pulses, the first one long (120 us), the others
 * 5 us, then the pin stays high. The pulse train spins on the cycle counter; callers keep it
 * in a critical section so that nothing stretches a pulse. */
#pragma once

#include <tizo_hal_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const GpioPin* gpio_pin;
} NS4168;

typedef enum {
    Ns4168Hpf_28Hz = 1,
    Ns4168Hpf_40Hz = 3,
    Ns4168Hpf_65Hz = 4,
    Ns4168Hpf_120Hz = 5,
    Ns4168Hpf_240Hz = 6,
    Ns4168Hpf_458Hz = 7,
    Ns4168Hpf_910Hz = 8,
    Ns4168Hpf_1820Hz = 9,
    Ns4168Hpf_3500Hz = 10,
    Ns4168Hpf_6600Hz = 11,
    Ns4168Hpf_20Hz = 12,
} Ns4168Hpf;

/* Never freed. */
NS4168* ns4168_alloc(const GpioPin* pin);
/* Pin low, then a push-pull output (amplifier off). */
void ns4168_init(NS4168* amp);
/* The pulse coding for hpf, then 10 ms for the amplifier to settle. */
void ns4168_power_on(NS4168* amp, Ns4168Hpf hpf);
void ns4168_power_off(NS4168* amp);

#ifdef __cplusplus
}
#endif
