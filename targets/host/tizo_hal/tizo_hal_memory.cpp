#include "tizo_hal_memory.h"

#include <core/check.h>

namespace {
alignas(8) uint8_t g_heap[TIZO_HAL_MEMORY_HEAP_SIZE];
const TizoHalMemoryRegion g_regions[] = {{g_heap, sizeof(g_heap)}};
} // namespace

const TizoHalMemoryRegion* tizo_hal_memory_get_region(size_t index) {
    tizo_check(index == 0);
    return &g_regions[0];
}

void* tizo_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

size_t tizo_hal_memory_get_free(void) {
    return 0;
}

size_t tizo_hal_memory_max_pool_block(void) {
    return 0;
}

TizoHalMemoryHeapTrackMode tizo_hal_memory_get_heap_track_mode(void) {
    return TizoHalMemoryHeapTrackModeNone;
}
