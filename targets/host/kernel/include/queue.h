/* Message queues of the host kernel. */
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares queues of fixed-size items kept in caller-supplied storage; semphr.h reuses the same
   handle type for semaphores and mutexes. */
typedef struct QueueDefinition* QueueHandle_t;

/* storage must hold length * item_size bytes, so 4 items of 8 bytes need 32. It and queue_buffer
   must outlive the queue. */
QueueHandle_t xQueueCreateStatic(
    UBaseType_t length, UBaseType_t item_size, uint8_t* storage, StaticQueue_t* queue_buffer);
void vQueueDelete(QueueHandle_t queue);

BaseType_t xQueueSendToBack(QueueHandle_t queue, const void* item, TickType_t ticks);
BaseType_t xQueueReceive(QueueHandle_t queue, void* item, TickType_t ticks);
BaseType_t xQueueSendToBackFromISR(QueueHandle_t queue, const void* item, BaseType_t* woken);
BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void* item, BaseType_t* woken);
UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t queue);
BaseType_t xQueueReset(QueueHandle_t queue);

#define xQueueSend xQueueSendToBack
#define xQueueSendFromISR xQueueSendToBackFromISR

#ifdef __cplusplus
}
#endif
