/* Host only: a look at every block the heap has handed out, for the test harness's leak check. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls back once per allocated block, in address order, with the scheduler suspended: the
 * callback must not use the firmware heap or any kernel call. A task only. */
void memmgr_host_for_each_allocated(void (*callback)(const void* pointer, size_t size, void* context), void* context);

#ifdef __cplusplus
}
#endif
