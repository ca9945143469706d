#include "tizo_hal_memory.h"

#include <core/check.h>
#include <core/port.h>

/* The memory is the core port's, which the heap takes before this layer starts. */
const TizoHalMemoryRegion* tizo_hal_memory_get_region(size_t index) {
    tizo_check(index == 0);
    static const TizoHalMemoryRegion region = {tizo_port_heap_start(), tizo_port_heap_size()};
    return &region;
}

void* tizo_hal_memory_alloc(size_t size) {
    return tizo_port_pool_alloc(size);
}

size_t tizo_hal_memory_get_free(void) {
    return tizo_port_pool_free();
}

size_t tizo_hal_memory_max_pool_block(void) {
    return tizo_port_pool_max_block();
}

TizoHalMemoryHeapTrackMode tizo_hal_memory_get_heap_track_mode(void) {
    return static_cast<TizoHalMemoryHeapTrackMode>(tizo_port_heap_track());
}
