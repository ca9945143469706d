/* Memory of the graphics core: every allocation goes through hooks the system can point at
 * its own heap. A request of zero bytes never reaches the hooks. */
#pragma once

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* (*malloc_cb)(size_t size);
    void* (*realloc_cb)(void* ptr, size_t size);
    void (*free_cb)(void* ptr);
    /* The largest block malloc_cb could hand out now; NULL when the heap cannot tell. */
    size_t (*max_block_cb)(void);
    /* The heap's guard for what outside content sizes (a decoded image, a font's tables, a
     * file read whole): a block, or NULL where the heap keeps its reserve instead; and whether
     * such a block could be had now. NULL: the largest block less LV_MEM_RESERVE decides. */
    void* (*guarded_malloc_cb)(size_t size);
    bool (*guarded_can_take_cb)(size_t size);
} lv_mem_hooks_t;

/* What a block sized by outside input must leave in the heap's largest block, so that the
 * allocations after it still succeed. */
#define LV_MEM_RESERVE (64u * 1024u)
/* The bound for such a block when the heap cannot tell its largest block. */
#define LV_MEM_UNKNOWN_HEAP_LIMIT (256u * 1024u * 1024u)

/* Sets the allocator (copied); NULL restores malloc/realloc/free. Call before lv_init. */
void lv_mem_set_hooks(const lv_mem_hooks_t* hooks);

/* A failed allocation is logged and aborts: the library never continues without memory. */
void* lv_malloc(size_t size);
/* A block sized by outside content, or NULL when the heap cannot spare it now (the unused
 * decoded images given back first); given back with lv_free. */
void* lv_malloc_guarded(size_t size);
/* Whether a block of size bytes (sized by a file, an image, a glyph) can be had now with the
 * reserve left over, for containers that grow by themselves. Callers refuse what does not fit,
 * with a warning, before allocating: lv_malloc itself never fails softly. */
bool lv_mem_can_allocate(uint64_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_realloc(void* ptr, size_t new_size);
void lv_free(void* ptr);
char* lv_strdup(const char* src);

void* lv_memcpy(void* dst, const void* src, size_t len);
void lv_memzero(void* dst, size_t len);
char* lv_strncpy(char* dst, const char* src, size_t dst_size);

#ifdef __cplusplus
}
#endif
