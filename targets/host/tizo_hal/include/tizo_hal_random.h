/* The true random number generator, shared by every thread under its mutex; it runs only for
 * the duration of each use. Threads only. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clock from HSI48, the mutex, and the C library's generator seeded with one word. On "Init". */
void tizo_hal_random_init(void);
/* One word; generator errors are cleared in place and the read repeats until a good word. */
uint32_t tizo_hal_random_get(void);
/* len bytes: whole words in order, the last one in part. NULL or 0 is a crash. */
void tizo_hal_random_fill_buf(uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
