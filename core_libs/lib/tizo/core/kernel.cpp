/*
 * Tells callers which context they run in, reads the tick count and waits. The test for interrupt
 * or masked context steers the rest: it picks the tick read and makes a millisecond delay spin
 * instead of block. tizo_delay_tick refuses that context, because it hands the processor to other
 * tasks.
 */
#include "kernel.h"
#include "tick64.h"

#include <FreeRTOS.h>
#include <task.h>

#include "check.h"
#include "port.h"

extern "C" {

bool tizo_kernel_is_irq_or_masked(void) {
    if(tizo_port_in_isr()) return true;
    // Before the scheduler starts, masked interrupts do not count.
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && tizo_port_irq_masked();
}

bool tizo_kernel_is_running(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

uint32_t tizo_kernel_get_tick_frequency(void) {
    return configTICK_RATE_HZ;
}

uint32_t tizo_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

uint32_t tizo_get_tick(void) {
    return tizo_kernel_is_irq_or_masked() ? xTaskGetTickCountFromISR() : xTaskGetTickCount();
}

uint64_t tizo_get_tick64(void) {
    TimeOut_t state;
    vTaskSetTimeOutState(&state);
    // An overflow count of 1 and a tick of 5 give 0x100000005.
    return ((uint64_t)(uint32_t)state.xOverflowCount << 32) | state.xTimeOnEntering;
}

void tizo_delay_tick(uint32_t ticks) {
    tizo_check(!tizo_kernel_is_irq_or_masked());
    tizo_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if(ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void tizo_delay_ms(uint32_t milliseconds) {
    if(tizo_kernel_is_irq_or_masked() || !tizo_kernel_is_running()) {
        /* One millisecond at a time: a long spin would not fit the cycle counter's range. */
        for(uint32_t i = 0; i < milliseconds; i++) tizo_delay_us(1000);
        return;
    }
    // The current tick is already partly over, so one is added: 5 ms waits 6 ticks.
    if(milliseconds > 0 && milliseconds < 0xFFFFFFFE) milliseconds += 1;
    tizo_delay_tick(milliseconds);
}

void tizo_delay_us(uint32_t microseconds) {
    tizo_port_delay_us(microseconds);
}

} // extern "C"
