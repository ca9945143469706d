/* Base types and critical sections of the host kernel.
 * The host kernel gives the firmware the subset of the kernel API it uses, with the same names
 * and semantics, on top of POSIX threads: one task runs at a time (see host_kernel.h). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"

#ifdef __cplusplus
#define TAVRIK_KERNEL_ALIGN8 alignas(8)
#else
#define TAVRIK_KERNEL_ALIGN8 _Alignas(8)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef uint32_t StackType_t;

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFUL)
#define portTICK_PERIOD_MS ((TickType_t)1)
#define pdMS_TO_TICKS(ms) ((TickType_t)(ms))
#define portBYTE_ALIGNMENT 8

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)

/* Storage for statically allocated kernel objects. The layout is private to the kernel. */
typedef struct {
    TAVRIK_KERNEL_ALIGN8 uint8_t opaque[512];
} StaticTask_t;
typedef struct {
    TAVRIK_KERNEL_ALIGN8 uint8_t opaque[160];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;
typedef struct {
    TAVRIK_KERNEL_ALIGN8 uint8_t opaque[64];
} StaticEventGroup_t;
typedef struct {
    TAVRIK_KERNEL_ALIGN8 uint8_t opaque[96];
} StaticStreamBuffer_t;
typedef struct {
    TAVRIK_KERNEL_ALIGN8 uint8_t opaque[96];
} StaticTimer_t;

/* Critical sections: masking interrupts on the host means holding the one interrupt lock,
 * which every interrupt-context thread also holds while its handler runs. They nest. */
void vPortEnterCritical(void);
void vPortExitCritical(void);
UBaseType_t ulPortRaiseBASEPRI(void);
void vPortSetBASEPRI(UBaseType_t previous);
BaseType_t xPortIsInsideInterrupt(void);
void vPortYieldFromISR(BaseType_t higher_priority_task_woken);

#define taskENTER_CRITICAL() vPortEnterCritical()
#define taskEXIT_CRITICAL() vPortExitCritical()
#define taskENTER_CRITICAL_FROM_ISR() ulPortRaiseBASEPRI()
#define taskEXIT_CRITICAL_FROM_ISR(x) vPortSetBASEPRI(x)
#define portYIELD_FROM_ISR(x) vPortYieldFromISR(x)
#define portEND_SWITCHING_ISR(x) vPortYieldFromISR(x)

void* pvPortMalloc(size_t size);

#ifdef __cplusplus
}
#endif
