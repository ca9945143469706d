/* Host only: the heap's hooks for the test harness and the fuzz targets. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls back once per allocated block, in address order, with the scheduler suspended: the
 * callback must not use the firmware heap or any kernel call. A task only. The leak check's look
 * at every block the heap has handed out. */
void memmgr_host_for_each_allocated(void (*callback)(const void* pointer, size_t size, void* context), void* context);

/* For a runtime kept for many runs of one body (a fuzzer's): the mark notes the blocks allocated
 * now, and the release frees every block allocated since that is still allocated, returning their
 * bytes. Only while nothing uses those blocks any more. A block that was allocated at the mark,
 * freed and handed out again at the same place counts as one of the mark's and stays. */
void memmgr_host_mark(void);
size_t memmgr_host_release_since_mark(void);

#ifdef __cplusplus
}
#endif
