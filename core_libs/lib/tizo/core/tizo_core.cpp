/*
 * Brings the runtime up in two steps: tizo_init prepares threads, stdio, log and records, then
 * tizo_run hands control to the FreeRTOS scheduler. Both crash in an interrupt or once the
 * scheduler has started. The two hooks give the kernel control blocks and stacks for its idle and
 * timer tasks.
 */
#include <FreeRTOS.h>
#include <task.h>

#include "tizo.h"
#include "port.h"
#include "stdio_i.h"
#include "thread_i.h"

extern "C" {

void tizo_init(void) {
    tizo_check(!tizo_port_in_isr());
    tizo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
    tizo_thread_init();
    tizo_stdio_init();
    tizo_log_init();
    tizo_record_init();
}

void tizo_run(void) {
    tizo_check(!tizo_port_in_isr());
    tizo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
    vTaskStartScheduler();
}

/* The kernel's own tasks take their memory from the pool. */
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(configIDLE_TASK_STACK_DEPTH * sizeof(StackType_t)));
    *words = configIDLE_TASK_STACK_DEPTH;
}

// The size reported through words counts StackType_t elements, not bytes, so only the allocation
// multiplies by the element size.
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(configTIMER_TASK_STACK_DEPTH * sizeof(StackType_t)));
    *words = configTIMER_TASK_STACK_DEPTH;
}

} // extern "C"
