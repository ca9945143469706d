/* Semaphores and mutexes of the host kernel (mutexes inherit priority). */
#pragma once

#include "queue.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares semaphores and mutexes on top of the queue handle type, so the compiler does not tell a
   semaphore from a message queue. A mutex belongs to the task that took it, which is why the
   holder queries return task handles. */
typedef QueueHandle_t SemaphoreHandle_t;

SemaphoreHandle_t xSemaphoreCreateBinaryStatic(StaticSemaphore_t* buffer); /* created empty */
SemaphoreHandle_t xSemaphoreCreateCountingStatic(
    UBaseType_t max_count, UBaseType_t initial_count, StaticSemaphore_t* buffer);
SemaphoreHandle_t xSemaphoreCreateMutexStatic(StaticSemaphore_t* buffer);
SemaphoreHandle_t xSemaphoreCreateRecursiveMutexStatic(StaticSemaphore_t* buffer);
void vSemaphoreDelete(SemaphoreHandle_t semaphore);

BaseType_t xSemaphoreTake(SemaphoreHandle_t semaphore, TickType_t ticks);
BaseType_t xSemaphoreGive(SemaphoreHandle_t semaphore);
/* Takes by the holder nest: after 3 successful takes the mutex is free for others only at the
   third xSemaphoreGiveRecursive. */
BaseType_t xSemaphoreTakeRecursive(SemaphoreHandle_t mutex, TickType_t ticks);
BaseType_t xSemaphoreGiveRecursive(SemaphoreHandle_t mutex);
BaseType_t xSemaphoreTakeFromISR(SemaphoreHandle_t semaphore, BaseType_t* woken);
BaseType_t xSemaphoreGiveFromISR(SemaphoreHandle_t semaphore, BaseType_t* woken);
UBaseType_t uxSemaphoreGetCount(SemaphoreHandle_t semaphore);
TaskHandle_t xSemaphoreGetMutexHolder(SemaphoreHandle_t mutex);
TaskHandle_t xSemaphoreGetMutexHolderFromISR(SemaphoreHandle_t mutex);

#ifdef __cplusplus
}
#endif
