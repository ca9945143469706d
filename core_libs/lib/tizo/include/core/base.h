/* Basic types of the core runtime: status codes and time-out values. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Failures are negative, so a status returned as uint32_t has its top bit set: -2 becomes
   0xFFFFFFFE. */
typedef enum {
    TizoStatusOk = 0,
    TizoStatusError = -1,
    TizoStatusErrorTimeout = -2,
    TizoStatusErrorResource = -3,
    TizoStatusErrorParameter = -4,
    TizoStatusErrorNoMemory = -5,
    TizoStatusErrorISR = -6,
} TizoStatus;

typedef uint32_t TizoWait;
#define TizoWaitForever ((TizoWait)0xFFFFFFFFUL)

#ifndef COUNT_OF
/* Works on true arrays only; on a pointer, sizeof gives the pointer's size and the count is wrong. */
#define COUNT_OF(x) (sizeof(x) / sizeof((x)[0]))
#endif

#ifndef UNUSED
#define UNUSED(x) (void)(x)
#endif

#ifdef __cplusplus
}
#endif
