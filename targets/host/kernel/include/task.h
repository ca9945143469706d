/* Tasks, scheduling, task notifications and thread-local pointers of the host kernel. */
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares how tasks are created in caller-supplied memory, scheduled, and signalled through their
   handles. vTaskStartScheduler sets the created tasks running; from then on they delay, yield,
   suspend or notify one another. A task has 3 notification slots and 3 thread-local pointers,
   sized in FreeRTOSConfig.h, so their index runs from 0 to 2. The indexed notify macros map onto
   the generic calls, passing NULL where the caller does not ask for the previous value. */
typedef struct tskTaskControlBlock* TaskHandle_t;
typedef void (*TaskFunction_t)(void* argument);

typedef enum {
    eRunning = 0,
    eReady,
    eBlocked,
    eSuspended,
    eDeleted,
    eInvalid,
} eTaskState;

typedef enum {
    eNoAction = 0,
    eSetBits,
    eIncrement,
    eSetValueWithOverwrite,
    /* Refused with pdFAIL while an earlier notification is still pending, so the unread value
       survives; the overwriting action replaces it. */
    eSetValueWithoutOverwrite,
} eNotifyAction;

typedef struct {
    TaskHandle_t xHandle;
    const char* pcTaskName;
    UBaseType_t xTaskNumber;
    eTaskState eCurrentState;
    UBaseType_t uxCurrentPriority;
    UBaseType_t uxBasePriority;
    uint32_t ulRunTimeCounter;
    StackType_t* pxStackBase;
    StackType_t* pxEndOfStack; /* highest word of the stack */
    /* The smallest amount of stack that was ever left free, so a value near 0 means the task
       almost ran out. */
    uint32_t usStackHighWaterMark; /* words */
} TaskStatus_t;

/* Suspended is 0 and not started is 1, so compare against these names: a plain truth test does not
   tell whether the scheduler runs. */
#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

#define tskIDLE_PRIORITY ((UBaseType_t)0)

/* Creates a task in caller-supplied memory. The returned handle is the address of task_buffer.
 * When the scheduler runs and the new task has a higher priority, it runs before this returns. */
TaskHandle_t xTaskCreateStatic(
    TaskFunction_t function,
    const char* name,
    uint32_t stack_depth_words,
    void* parameters,
    UBaseType_t priority,
    StackType_t* stack_buffer,
    StaticTask_t* task_buffer);
void vTaskDelete(TaskHandle_t task);

void vTaskStartScheduler(void);
/* Calls nest, and each needs its own xTaskResumeAll. The caller must not block in between, since
   no other task can be switched in. */
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);
BaseType_t xTaskGetSchedulerState(void);

void vTaskDelay(TickType_t ticks);
void taskYIELD(void);
void vTaskSuspend(TaskHandle_t task);
void vTaskResume(TaskHandle_t task);

TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);

/* The tick and how often it has wrapped: the two halves of a tick count that does not wrap. */
typedef struct {
    /* One wrap stands for 2^32 ticks: an xOverflowCount of 1 with an xTimeOnEntering of 5 means
       tick 4294967301. */
    BaseType_t xOverflowCount;
    TickType_t xTimeOnEntering;
} TimeOut_t;
void vTaskSetTimeOutState(TimeOut_t* timeout);

TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
char* pcTaskGetName(TaskHandle_t task);
eTaskState eTaskGetState(TaskHandle_t task);
UBaseType_t uxTaskPriorityGet(TaskHandle_t task);
void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority);
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task);
UBaseType_t uxTaskGetNumberOfTasks(void);
UBaseType_t uxTaskGetSystemState(TaskStatus_t* status_array, UBaseType_t array_size, uint32_t* total_run_time);

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index);
void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value);

BaseType_t xTaskGenericNotify(
    TaskHandle_t task, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous_value);
BaseType_t xTaskGenericNotifyFromISR(
    TaskHandle_t task,
    UBaseType_t index,
    uint32_t value,
    eNotifyAction action,
    uint32_t* previous_value,
    BaseType_t* higher_priority_task_woken);
/* The clear_on_entry bits are cleared only when no notification is pending on entry; the
   clear_on_exit bits go after the value has been stored for the caller. */
BaseType_t xTaskGenericNotifyWait(
    UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value, TickType_t ticks);
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index);
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits_to_clear);

#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
#define xTaskNotifyAndQueryIndexed(t, i, v, a, p) xTaskGenericNotify((t), (i), (v), (a), (p))
#define xTaskNotifyIndexedFromISR(t, i, v, a, w) xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define xTaskNotifyAndQueryIndexedFromISR(t, i, v, a, p, w) \
    xTaskGenericNotifyFromISR((t), (i), (v), (a), (p), (w))
#define xTaskNotifyWaitIndexed(i, e, x, v, t) xTaskGenericNotifyWait((i), (e), (x), (v), (t))
#define xTaskNotifyStateClearIndexed(t, i) xTaskGenericNotifyStateClear((t), (i))
#define ulTaskNotifyValueClearIndexed(t, i, b) ulTaskGenericNotifyValueClear((t), (i), (b))

/* Memory of the kernel's own tasks, supplied by the application. */
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words);
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words);

#ifdef __cplusplus
}
#endif
