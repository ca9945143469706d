/* The board's memory layout: region 0 is the heap. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    size_t size;
} TizoHalMemoryRegion;

typedef enum {
    TizoHalMemoryHeapTrackModeNone = 0,
    TizoHalMemoryHeapTrackModeMain = 1,
    TizoHalMemoryHeapTrackModeTree = 2,
    TizoHalMemoryHeapTrackModeAll = 3,
} TizoHalMemoryHeapTrackMode;

/* About 2219.4 KiB if counted in bytes: a multiple of 8 but not of 16, so code that splits it into
   larger units has a remainder to handle. */
#define TIZO_HAL_MEMORY_HEAP_SIZE 2272696u

/* The descriptor is read-only to callers, but its start pointer is not const and still gives write
   access to the region's memory. */
const TizoHalMemoryRegion* tizo_hal_memory_get_region(size_t index);
void* tizo_hal_memory_alloc(size_t size);
size_t tizo_hal_memory_get_free(void);
size_t tizo_hal_memory_max_pool_block(void);
TizoHalMemoryHeapTrackMode tizo_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
