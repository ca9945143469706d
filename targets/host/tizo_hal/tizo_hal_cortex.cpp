#include "tizo_hal_cortex.h"

#include <core/check.h>
#include <host_kernel.h>

#include "tizo_hal_power.h"

void tizo_hal_cortex_init_early(void) {
}

uint32_t tizo_hal_cortex_instructions_per_microsecond(void) {
    return HOST_KERNEL_CYCLES_PER_US;
}

uint32_t tizo_hal_cortex_get_cycles(void) {
    return host_kernel_cycle_counter();
}

void tizo_hal_cortex_delay_us(uint32_t microseconds) {
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(microseconds);
    while(!tizo_hal_cortex_timer_is_expired(timer)) {
    }
}

TizoHalCortexTimer tizo_hal_cortex_timer_get(uint32_t timeout_us) {
    tizo_check(timeout_us < 0xFFFFFFFFu / HOST_KERNEL_CYCLES_PER_US);
    TizoHalCortexTimer timer;
    timer.start = host_kernel_cycle_counter();
    timer.value = timeout_us * HOST_KERNEL_CYCLES_PER_US;
    return timer;
}

bool tizo_hal_cortex_timer_is_expired(TizoHalCortexTimer timer) {
    return (uint32_t)(host_kernel_cycle_counter() - timer.start) >= timer.value;
}

void tizo_hal_cortex_system_reset(void) {
    tizo_hal_power_reset();
}

void tizo_hal_debug_enable(void) {
}

void tizo_hal_debug_disable(void) {
}
