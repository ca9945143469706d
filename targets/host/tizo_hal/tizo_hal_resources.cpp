/*
 * Brings up what pins need early: the interrupt vector, the GPIO port clocks and the 16 external
 * interrupt lines. Early deinit turns off only the clocks.
 */
#include "tizo_hal_resources.h"

#include <host_board_gpio.h>
#include <host_board_regs.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_i.h"

extern "C" {

void tizo_hal_resources_init_early(void) {
    tizo_hal_interrupt_install_vector();
    for(int bus = TizoHalBusGPIOA; bus <= TizoHalBusGPIOJ; bus++) tizo_hal_bus_enable((TizoHalBus)bus);
    for(int line = 0; line < 16; line++) tizo_hal_nvic_enable(HOST_EXTI_IRQ_BASE + line);
}

void tizo_hal_resources_deinit_early(void) {
    for(int bus = TizoHalBusGPIOA; bus <= TizoHalBusGPIOJ; bus++) tizo_hal_bus_disable((TizoHalBus)bus);
}

void tizo_hal_nvic_enable(int irq) {
    // Priority is set first, so the interrupt cannot fire at another level.
    host_nvic_set_priority(irq, 10);
    host_nvic_enable(irq);
}

} // extern "C"
