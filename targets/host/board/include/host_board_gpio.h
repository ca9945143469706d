/* GPIO ports A..J and the external-interrupt controller of the simulated board.
 *
 * The firmware side uses the chip's registers (mode, output type, speed, pull, alternate
 * function, input and output data, bit set/reset; EXTI edges, masks, pending flags and port
 * routing). The world side drives pins from outside (a chip's interrupt line, a co-processor's
 * flow-control output) and watches the level of a line (an enable pin, a reset pin).
 *
 * A line's level: a push-pull output drives its output bit; an open-drain output pulls low on
 * 0 and on 1 leaves the line to the others; otherwise the outside driver, then the pin's pull
 * (off in analog mode), then the board's pull-up resistor (PA4, PC7: the co-processor's reset
 * and boot strap; PC6: the charger's interrupt line; PB8, PB9: I2C) decide; a floating line
 * reads low. Analog pins read 0 in the input register and raise no edge. A changed level
 * sets the EXTI pending flags of the edges enabled on its line when the line is routed to that
 * port, and requests the line's interrupt (EXTI0..15 are
 * interrupt numbers 11..26) when it is unmasked. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t index; /* A = 0 .. J = 9 */
} HostGpioPort;

#define HOST_GPIO_PORT_COUNT 10
extern HostGpioPort host_gpio_ports[HOST_GPIO_PORT_COUNT];

typedef enum {
    HostGpioRegMODER,
    HostGpioRegOTYPER,
    HostGpioRegOSPEEDR,
    HostGpioRegPUPDR,
    HostGpioRegIDR,
    HostGpioRegODR,
    HostGpioRegBSRR, /* write: low half sets, high half resets */
    HostGpioRegAFRL,
    HostGpioRegAFRH,
    HostGpioRegBRR, /* write: resets */
} HostGpioReg;

typedef enum {
    HostExtiRegRTSR1,
    HostExtiRegFTSR1,
    HostExtiRegRPR1, /* write 1 to clear */
    HostExtiRegFPR1, /* write 1 to clear */
    HostExtiRegEXTICR1, /* lines 0..3, 8 bits each: the port index; 2..4 follow */
    HostExtiRegEXTICR2,
    HostExtiRegEXTICR3,
    HostExtiRegEXTICR4,
    HostExtiRegIMR1,
    HostExtiRegEMR1,
} HostExtiReg;

#define HOST_EXTI_IRQ_BASE 11

uint32_t host_gpio_read(const HostGpioPort* port, HostGpioReg reg);
void host_gpio_write(const HostGpioPort* port, HostGpioReg reg, uint32_t value);
uint32_t host_exti_read(HostExtiReg reg);
void host_exti_write(HostExtiReg reg, uint32_t value);

/* The outside drives a pin: level 0 or 1, or -1 to let go. */
void host_gpio_drive(const HostGpioPort* port, uint16_t pin_mask, int level);
/* The line's level now. */
bool host_gpio_level(const HostGpioPort* port, uint16_t pin_mask);
/* Mode field of a pin: 0 input, 1 output, 2 alternate function, 3 analog. */
uint8_t host_gpio_mode(const HostGpioPort* port, uint16_t pin_mask);

/* Called on every change of the line's level, with the kernel time, on the thread that caused
 * it (outside any board lock). Several watchers per pin. */
typedef void (*HostGpioWatchCallback)(bool level, uint64_t time_ns, void* context);
void host_gpio_watch(const HostGpioPort* port, uint16_t pin_mask, HostGpioWatchCallback callback, void* context);
void host_gpio_unwatch(const HostGpioPort* port, uint16_t pin_mask, HostGpioWatchCallback callback, void* context);

/* A line is seen while its EXTI line is unmasked and routed to its port, or someone watches
 * it: only then can anyone tell its edges apart. A signal that changes all the time (a panel's
 * frame signal) asks to hear when that starts and ends, so that it makes no edges while nobody
 * sees them. The callback runs on the thread that changed it, outside the board's locks; one
 * per line. */
typedef void (*HostGpioSeenCallback)(bool seen, void* context);
void host_gpio_on_seen(const HostGpioPort* port, uint16_t pin_mask, HostGpioSeenCallback callback, void* context);
bool host_gpio_seen(const HostGpioPort* port, uint16_t pin_mask);

#ifdef __cplusplus
}
#endif
