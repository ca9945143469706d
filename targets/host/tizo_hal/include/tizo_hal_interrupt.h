/* Device interrupts through a registry: 38 ids, each with one callback and its context; every
 * vector just calls its entry. Registration sets the line's priority on a seven-level scale
 * (NVIC priority 10 - level) and enables or disables it. Also the fault handlers, the
 * clock-security handlers (NMI for the HSE, TAMP for the LSE) and the interrupt names used by
 * crash reports.
 *
 * On the host, the processor faults are the process's signals: an invalid memory access
 * arrives as a memory-management fault (its address as the fault address), a bus error as a
 * bus fault, an arithmetic or illegal-instruction signal as a usage fault. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalInterruptIdSdMmc1 = 0,
    TizoHalInterruptIdGPDMA1Channel0,
    TizoHalInterruptIdGPDMA1Channel1,
    TizoHalInterruptIdGPDMA1Channel2,
    TizoHalInterruptIdGPDMA1Channel3,
    TizoHalInterruptIdGPDMA1Channel4,
    TizoHalInterruptIdGPDMA1Channel5,
    TizoHalInterruptIdGPDMA1Channel6,
    TizoHalInterruptIdGPDMA1Channel7,
    TizoHalInterruptIdGPDMA1Channel8,
    TizoHalInterruptIdGPDMA1Channel9,
    TizoHalInterruptIdGPDMA1Channel10,
    TizoHalInterruptIdGPDMA1Channel11,
    TizoHalInterruptIdGPDMA1Channel12,
    TizoHalInterruptIdGPDMA1Channel13,
    TizoHalInterruptIdGPDMA1Channel14,
    TizoHalInterruptIdGPDMA1Channel15,
    TizoHalInterruptIdLPDMA1Channel0,
    TizoHalInterruptIdLPDMA1Channel1,
    TizoHalInterruptIdLPDMA1Channel2,
    TizoHalInterruptIdLPDMA1Channel3,
    TizoHalInterruptIdDMA2D,
    TizoHalInterruptIdGPU2D, /* no line: not to be registered */
    TizoHalInterruptIdGPU2DError, /* no line: not to be registered */
    TizoHalInterruptIdUsart1,
    TizoHalInterruptIdUsart2,
    TizoHalInterruptIdUsart3,
    TizoHalInterruptIdUsart6,
    TizoHalInterruptIdUart4,
    TizoHalInterruptIdUart5,
    TizoHalInterruptIdRcc,
    TizoHalInterruptIdLPUART1,
    TizoHalInterruptIdLPTIM1,
    TizoHalInterruptIdLPTIM2,
    TizoHalInterruptIdLPTIM3,
    TizoHalInterruptIdLPTIM4,
    TizoHalInterruptIdUCPD1,
    TizoHalInterruptIdUSBHS,
    TizoHalInterruptIdMax,
} TizoHalInterruptId;

typedef enum {
    TizoHalInterruptPriorityLowest = -3,
    TizoHalInterruptPriorityLower = -2,
    TizoHalInterruptPriorityLow = -1,
    TizoHalInterruptPriorityNormal = 0,
    TizoHalInterruptPriorityHigh = 1,
    TizoHalInterruptPriorityHigher = 2,
    TizoHalInterruptPriorityHighest = 3,
    TizoHalInterruptPriorityKamiSama = 6,
} TizoHalInterruptPriority;

typedef void (*TizoHalInterruptISR)(void* context);

/* Installs the vectors and the fault handlers; logs "Init OK". On "Init". */
void tizo_hal_interrupt_init(void);
/* With an isr the entry must be empty; NULL disables the line and clears the entry. An id above
 * 37, a line-less id or a priority off the scale is a crash. Any thread. */
void tizo_hal_interrupt_set_isr_ex(
    TizoHalInterruptId id, TizoHalInterruptPriority priority, TizoHalInterruptISR isr, void* context);
/* Priority Normal while the kernel runs, KamiSama before the scheduler starts. */
void tizo_hal_interrupt_set_isr(TizoHalInterruptId id, TizoHalInterruptISR isr, void* context);

/* Name of an exception number (16 + IRQ for device interrupts), or NULL. */
const char* tizo_hal_interrupt_get_name(uint32_t exception_number);
uint32_t tizo_hal_interrupt_get_time_in_isr_total(void);

/* Fault status as the handlers read it (the system control block's fault registers). */
typedef struct {
    uint8_t mmfsr; /* bit 0 instruction, 1 data access, 3 unstacking, 4 stacking, 5 lazy stacking, 7 address valid */
    uint8_t bfsr; /* bit 0 instruction, 1 precise, 2 imprecise, 3 unstacking, 4 stacking, 5 lazy stacking, 7 address valid */
    uint16_t ufsr; /* bit 0 undefined, 1 invalid state, 2 invalid PC, 3 no coprocessor, 4 stack overflow, 8 unaligned, 9 division by zero */
    uint32_t mmfar;
    uint32_t bfar;
} TizoHalFaultStatus;

/* The fault handlers: print their diagnosis straight to the log output and crash. */
void tizo_hal_interrupt_mem_manage_handler(const TizoHalFaultStatus* status) __attribute__((noreturn));
void tizo_hal_interrupt_bus_fault_handler(const TizoHalFaultStatus* status) __attribute__((noreturn));
void tizo_hal_interrupt_usage_fault_handler(const TizoHalFaultStatus* status) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
