/* The one heap. Every block is zeroed when handed out and when given back; allocation never
 * returns NULL (exhaustion and zero-size requests crash). Threads only, never interrupts.
 * On the board these are the C library's malloc family; on the host the firmware calls them by
 * these names so that the C and C++ runtimes keep their own allocator. */
#pragma once

#include <stddef.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The caller owns the block, to be given back with tizo_free. */
void* tizo_malloc(size_t size);
/* NULL does nothing; a pointer outside the heap, or to a block not allocated, crashes. */
void tizo_free(void* pointer);
/* A count * size that does not fit a size_t crashes. */
void* tizo_calloc(size_t count, size_t size);
/* Always a new block: the old one's bytes copied as far as they fit, the old block freed. Size 0
 * frees pointer and returns NULL. */
void* tizo_realloc(void* pointer, size_t size);
/* A copy of text (not NULL) on the heap. */
char* tizo_strdup(const char* text);

/* Bytes free now, in all, and the fewest free so far. */
size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);
/* The largest free block, header included. */
size_t memmgr_heap_get_max_free_block(void);
/* One line "A %p S %lu\r\n" per free block to the calling thread's standard output. */
void memmgr_heap_printf_free_blocks(void);

/* Memory that is never given back: the pool when it can serve, else the heap. */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

/* Per-thread accounting: from enable on, the heap notes the blocks the thread allocates, and
 * counts those still allocated. Enabling twice, or disabling a thread not traced, crashes. */
void memmgr_heap_enable_thread_trace(void* thread_id);
void memmgr_heap_disable_thread_trace(void* thread_id);
/* Bytes still allocated by a traced thread, or 0xFFFFFFFF when it is not traced. */
size_t memmgr_heap_get_thread_memory(void* thread_id);

#ifdef __cplusplus
}
#endif
