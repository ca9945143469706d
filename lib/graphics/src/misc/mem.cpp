/*
 * Sends heap requests through replaceable hooks. Plain allocations abort when memory runs out, so
 * their callers need no null check; guarded ones return null, after first asking the image cache
 * to free what nobody draws. Requests of zero bytes share one static block, which the free and
 * realloc paths recognize and keep away from the hooks.
 */
#include "../lv_global_i.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

lv_mem_hooks_t hooks = {malloc, realloc, free, nullptr, nullptr, nullptr};

/* What gives back the decoded images nobody draws (the image cache, while it exists). */
size_t (*give_back)(void) = nullptr;

/* A zero-byte request returns this, so the system heap never sees a size of 0. */
uint8_t zero_block;

[[noreturn]] void out_of_memory(size_t size)
{
    LV_LOG_ERROR("out of memory (%zu bytes)", size);
    abort();
}

} // namespace

extern "C" {

// Blocks already handed out will be freed by the new free_cb, so hooks from a different heap
// belong before the first allocation. Null restores the C heap.
void lv_mem_set_hooks(const lv_mem_hooks_t* new_hooks)
{
    if(new_hooks == nullptr) {
        hooks = {malloc, realloc, free, nullptr, nullptr, nullptr};
        return;
    }
    LV_ASSERT(new_hooks->malloc_cb != nullptr && new_hooks->realloc_cb != nullptr && new_hooks->free_cb != nullptr);
    hooks = *new_hooks;
}

void* lv_malloc(size_t size)
{
    if(size == 0) return &zero_block;
    void* p = hooks.malloc_cb(size);
    if(p == nullptr) out_of_memory(size);
    return p;
}

namespace {

// Asks the most exact source there is: the guarded hook, else the biggest free block less a
// reserve, else a fixed limit. The 64-bit size lets a caller pass a product too big for size_t.
bool fits_now(uint64_t size)
{
    if(hooks.guarded_can_take_cb != nullptr) return size <= SIZE_MAX && hooks.guarded_can_take_cb((size_t)size);
    if(hooks.max_block_cb == nullptr) return size <= LV_MEM_UNKNOWN_HEAP_LIMIT;
    uint64_t biggest = hooks.max_block_cb();
    // The first test keeps the subtraction from wrapping when the biggest block is smaller than
    // the reserve.
    return biggest >= LV_MEM_RESERVE && size <= biggest - LV_MEM_RESERVE;
}

void* take_guarded(size_t size)
{
    if(hooks.guarded_malloc_cb != nullptr) return hooks.guarded_malloc_cb(size);
    return fits_now(size) ? lv_malloc(size) : nullptr;
}

} // namespace

// Can evict cached images as a side effect, even if the answer is still no.
bool lv_mem_can_allocate(uint64_t size)
{
    if(size == 0 || fits_now(size)) return true;
    /* Decoded images nobody draws go first. */
    return give_back != nullptr && give_back() > 0 && fits_now(size);
}

void* lv_malloc_guarded(size_t size)
{
    if(size == 0) return &zero_block;
    void* p = take_guarded(size);
    // Tries again only if the cache really gave something back.
    if(p == nullptr && give_back != nullptr && give_back() > 0) p = take_guarded(size);
    return p;
}

void lv_mem_set_give_back(size_t (*callback)(void))
{
    give_back = callback;
}

void* lv_malloc_zeroed(size_t size)
{
    void* p = lv_malloc(size);
    if(size) memset(p, 0, size);
    return p;
}

void* lv_realloc(void* ptr, size_t new_size)
{
    // The shared zero-size block is not from the heap, so growing it is a fresh allocation.
    if(ptr == nullptr || ptr == &zero_block) return lv_malloc(new_size);
    if(new_size == 0) {
        hooks.free_cb(ptr);
        return &zero_block;
    }
    void* p = hooks.realloc_cb(ptr, new_size);
    if(p == nullptr) out_of_memory(new_size);
    return p;
}

void lv_free(void* ptr)
{
    if(ptr == nullptr || ptr == &zero_block) return;
    hooks.free_cb(ptr);
}

char* lv_strdup(const char* src)
{
    if(src == nullptr) return nullptr;
    size_t len = strlen(src) + 1;
    char* dst = static_cast<char*>(lv_malloc(len));
    memcpy(dst, src, len);
    return dst;
}

void* lv_memcpy(void* dst, const void* src, size_t len)
{
    return memcpy(dst, src, len);
}

void lv_memzero(void* dst, size_t len)
{
    memset(dst, 0, len);
}

// Terminates the result unless dst_size is 0, and does not pad: "abcdef" into 4 bytes gives "abc".
char* lv_strncpy(char* dst, const char* src, size_t dst_size)
{
    if(dst_size == 0) return dst;
    size_t len = strlen(src);
    if(len >= dst_size) len = dst_size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

} // extern "C"
