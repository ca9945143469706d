/* Software timers of the host kernel, run by the timer task "TimersSrv". */
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares timers and pended functions that share one timer task, so a callback that blocks holds
   up the others. Start, stop, period change and delete are commands sent to that task;
   ticks_to_wait limits the wait for room in its queue, not the time until the command takes
   effect. */
typedef struct tmrTimerControl* TimerHandle_t;
typedef void (*TimerCallbackFunction_t)(TimerHandle_t timer);
typedef void (*PendedFunction_t)(void* parameter1, uint32_t parameter2);

TimerHandle_t xTimerCreateStatic(
    const char* name,
    TickType_t period,
    UBaseType_t auto_reload,
    void* timer_id,
    TimerCallbackFunction_t callback,
    StaticTimer_t* buffer);
void* pvTimerGetTimerID(TimerHandle_t timer);
BaseType_t xTimerStart(TimerHandle_t timer, TickType_t ticks_to_wait);
BaseType_t xTimerStop(TimerHandle_t timer, TickType_t ticks_to_wait);
BaseType_t xTimerChangePeriod(TimerHandle_t timer, TickType_t period, TickType_t ticks_to_wait);
BaseType_t xTimerDelete(TimerHandle_t timer, TickType_t ticks_to_wait);
BaseType_t xTimerIsTimerActive(TimerHandle_t timer);
BaseType_t xTimerPendFunctionCall(PendedFunction_t function, void* parameter1, uint32_t parameter2, TickType_t ticks);
/* Lets an interrupt handler move work into task context, where it runs on the timer task. */
BaseType_t xTimerPendFunctionCallFromISR(
    PendedFunction_t function, void* parameter1, uint32_t parameter2, BaseType_t* woken);
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);

#ifdef __cplusplus
}
#endif
