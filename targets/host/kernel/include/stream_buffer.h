/* Stream buffers of the host kernel: one writer, one reader, with a trigger level. */
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StreamBufferDef_t* StreamBufferHandle_t;

/* storage must hold size_bytes + 1 bytes; size_bytes of data fit. */
StreamBufferHandle_t xStreamBufferCreateStatic(
    size_t size_bytes, size_t trigger_level, uint8_t* storage, StaticStreamBuffer_t* buffer);
void vStreamBufferDelete(StreamBufferHandle_t buffer);
size_t xStreamBufferSend(StreamBufferHandle_t buffer, const void* data, size_t length, TickType_t ticks);
size_t xStreamBufferSendFromISR(StreamBufferHandle_t buffer, const void* data, size_t length, BaseType_t* woken);
size_t xStreamBufferReceive(StreamBufferHandle_t buffer, void* data, size_t length, TickType_t ticks);
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t buffer, void* data, size_t length, BaseType_t* woken);
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t buffer);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t buffer);
BaseType_t xStreamBufferReset(StreamBufferHandle_t buffer);

#ifdef __cplusplus
}
#endif
