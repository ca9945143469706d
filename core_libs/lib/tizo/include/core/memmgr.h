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

/* Input-sized memory: the guard. Everything done for outside input (a request body's JSON tree, a
 * card file's document, a network receive buffer, an image, font or animation decoded for a
 * canvas, and the caches of what was decoded) is taken through the guard, which fails cleanly
 * instead of crashing: a guarded request gets NULL when it would take its budget past the
 * budget's limit (the input is too large), or when the heap cannot serve it and still keep the
 * reserve the firmware needs for itself, even after the caches of decoded content gave back what
 * they could (the heap is short now: the same input may well fit later). What the input may take
 * is therefore what the heap can spare at each moment, within its budget's limit. Figures are
 * whole blocks, headers included. A budget is used by one thread at a time. The firmware's own
 * work (its services, threads, records and the fixed buffers they keep) is not guarded: it is
 * sized by the firmware, and running out of it is a fault, a crash. */
typedef struct MemmgrBudget {
    size_t limit; /* the most the budget's blocks may hold at once: one input's ceiling */
    size_t used; /* held now */
    size_t peak; /* the most held at once */
    size_t refused; /* requests refused, for either reason */
    size_t too_large; /* of them, those that would have taken a budget past its limit */
    size_t not_now; /* of them, those within every limit that the heap could not spare now */
    struct MemmgrBudget* outer; /* the budget in force before this one (memmgr_budget_begin) */
} MemmgrBudget;

/* The free bytes no guarded request takes: a sixteenth of the heap. */
size_t memmgr_budget_reserve(void);
/* The most one outside input (a body, a file) may take: an eighth of the heap. */
size_t memmgr_budget_input_limit(void);

/* An empty budget of limit bytes. */
void memmgr_budget_init(MemmgrBudget* budget, size_t limit);
/* A zeroed block charged to budget and to every budget it is nested in, or NULL (counted as
 * refused in each, as too large or not now) as above. budget NULL: only the reserve applies.
 * Size 0 crashes. */
void* memmgr_budget_alloc(MemmgrBudget* budget, size_t size);
/* Gives a block back and takes its size off budget and the budgets it is nested in (never below
 * nothing: a block allocated before the budget began counts as one of its own). NULL does
 * nothing. */
void memmgr_budget_free(MemmgrBudget* budget, void* pointer);

/* For allocators that take no context (a parser's hooks): from begin to end, budget is in force
 * on the calling thread, nested in the one in force before it, and the hooks below charge it.
 * end must close the innermost budget of the thread (a crash otherwise). On a thread outside the
 * scheduler (a host harness's) nothing is in force. */
void memmgr_budget_begin(MemmgrBudget* budget, size_t limit);
void memmgr_budget_end(MemmgrBudget* budget);
/* The calling thread's budget in force, or NULL. */
MemmgrBudget* memmgr_budget_in_force(void);
/* Under the budget in force: memmgr_budget_alloc and _free. Without one: tizo_malloc (which
 * never returns NULL) and tizo_free. For hooks whose library cannot take a NULL outside a
 * budget. */
void* memmgr_budget_hook_alloc(size_t size);
void memmgr_budget_hook_free(void* pointer);

/* The guard for allocators that cope with NULL (a decoder, a cache, a receive buffer): under the
 * budget in force on the thread when there is one, else under the reserve alone; NULL on a
 * refusal, never a crash. free takes NULL; realloc is always a new block (NULL, with the old one
 * kept, on a refusal). Size 0 crashes. */
void* memmgr_guard_alloc(size_t size);
void* memmgr_guard_realloc(void* pointer, size_t size);
void memmgr_guard_free(void* pointer);
/* Whether a guarded request of size would be granted now (the caches asked to give way when it
 * would not), for a container that grows by itself and must be refused before it asks; nothing
 * is held for it, so the caller asks again before each step. */
bool memmgr_guard_can_take(size_t size);

/* A cache of decoded content gives way first: when a guarded request would be refused for want of
 * free heap, every reclaimer is called (on the requesting thread, never with the heap locked) to
 * give back what is not in use, and the request tried again. A reclaimer must not block (it skips
 * what another thread holds) nor allocate. At most 8; remove before the context goes. */
typedef void (*MemmgrReclaimer)(void* context);
void memmgr_guard_add_reclaimer(MemmgrReclaimer reclaimer, void* context);
void memmgr_guard_remove_reclaimer(MemmgrReclaimer reclaimer, void* context);

/* Per-thread accounting: from enable on, the heap notes the blocks the thread allocates, and
 * counts those still allocated. Enabling twice, or disabling a thread not traced, crashes. */
void memmgr_heap_enable_thread_trace(void* thread_id);
void memmgr_heap_disable_thread_trace(void* thread_id);
/* Bytes still allocated by a traced thread, or 0xFFFFFFFF when it is not traced. */
size_t memmgr_heap_get_thread_memory(void* thread_id);

#ifdef __cplusplus
}
#endif
