/* The heap's calls for a test harness and the fuzz targets, which start the runtime many times
 * in one process and look at what it leaves, and the host's control words. The firmware itself
 * never calls them. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the whole heap and zeroes it, for a fresh runtime: only while no thread of the previous
 * one runs (whatever they held is abandoned, tizo_port_heap_abandoned). */
void memmgr_harness_reset(void);

/* Calls back once per allocated block, in address order, with the scheduler suspended: the
 * callback must not use the firmware heap or any kernel call. A task only. The leak check's look
 * at every block the heap has handed out. */
void memmgr_harness_for_each_allocated(void (*callback)(const void* pointer, size_t size, void* context), void* context);

/* For a runtime kept for many runs of one body (a fuzzer's): the mark notes the blocks allocated
 * now, and the release frees every block allocated since that is still allocated, returning their
 * bytes. Only while nothing uses those blocks any more. A block that was allocated at the mark,
 * freed and handed out again at the same place counts as one of the mark's and stays. */
void memmgr_harness_mark(void);
size_t memmgr_harness_release_since_mark(void);

/* The fewest free bytes since the last call of low_water_mark (or since the heap began), for a
 * harness that asks what one input cost at its worst; unlike the minimum-ever figure it starts
 * again at each mark. Any thread, the control thread of the host included. */
void memmgr_harness_low_water_mark(void);
size_t memmgr_harness_low_water(void);

#ifdef __cplusplus
}
#endif
