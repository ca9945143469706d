/* The heap: first fit over an address-ordered free list with immediate merging of neighbours.
 * Mutual exclusion is by suspending the scheduler; the port's heap lock also keeps threads
 * outside the scheduler (a test harness on the host) from racing the running task. */
#include "memmgr.h"

#include <FreeRTOS.h>
#include <task.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "check.h"
#include "log.h"
#include "memmgr_harness.h"
#include "port.h"

namespace {

/* The board's block header: 8 bytes, the next free block and the size. On the host the link is
 * kept as an offset into the region so that the header, and every figure, is the board's. */
struct BlockLink {
    uint32_t next_free; /* offset of the next free block; kNone for an allocated block */
    uint32_t size; /* whole block, header included; the top bit marks an allocated block */
};
static_assert(sizeof(BlockLink) == 8, "block header");

constexpr size_t kHeader = sizeof(BlockLink);
constexpr size_t kAlignment = 8;
constexpr uint32_t kAllocatedBit = 0x80000000u;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kMinimumSplit = 16;

struct Heap {
    bool initialised = false;
    uint8_t* region_start = nullptr;
    size_t region_size = 0;
    uint32_t first_free = kNone; /* the start sentinel's link */
    uint32_t end = 0; /* offset of the end marker */
    size_t free_bytes = 0;
    size_t minimum_free = 0;
    size_t low_water = 0; /* the fewest free since the harness's last mark */
    uint32_t trace_nesting = 0;
    std::map<void*, std::map<void*, size_t>>* traces = nullptr;
};

Heap g_heap;


struct Exclusive {
    /* The scheduler goes first: suspending it is where a stopping kernel ends a task, and the
     * task must not end holding the lock. */
    Exclusive() {
        vTaskSuspendAll();
        tizo_port_heap_lock();
    }
    /* The lock goes first: resuming may switch tasks, and the next task to allocate must not
     * find it held by a task that is not running. */
    ~Exclusive() {
        tizo_port_heap_unlock();
        xTaskResumeAll();
    }
};

/* Where the target has a memory checker (on the host AddressSanitizer, ./tavrik test --sanitize)
 * the heap tells it which bytes its callers may touch: the size asked for while a block is
 * allocated, nothing inside a free block, and never a block header, so a write past a block
 * into the next one's header and a read before a block are reported where they happen. The
 * functions that walk the headers are left out of the checks (HEAP_OWN_CODE): the heap is the
 * one that knows whose bytes they are. */
#define HEAP_OWN_CODE __attribute__((no_sanitize_address))

void poison(const void* start, size_t size) {
    tizo_port_heap_poison(start, size);
}

void unpoison(const void* start, size_t size) {
    tizo_port_heap_unpoison(start, size);
}

HEAP_OWN_CODE BlockLink* at(uint32_t offset) {
    return reinterpret_cast<BlockLink*>(g_heap.region_start + offset);
}

uint32_t offset_of(const void* block) {
    return (uint32_t)(static_cast<const uint8_t*>(block) - g_heap.region_start);
}

/* Inserts a free block in address order, merging it with the free block right before it and the
 * one right after it (never with the end marker). */
HEAP_OWN_CODE void insert_free(uint32_t block) {
    uint32_t* link = &g_heap.first_free;
    uint32_t previous = kNone;
    while(*link < block) {
        previous = *link;
        link = &at(*link)->next_free;
    }
    uint32_t next = *link;
    if(previous != kNone && previous + at(previous)->size == block) {
        at(previous)->size += at(block)->size;
        block = previous;
    } else {
        *link = block;
    }
    if(block + at(block)->size == next && next != g_heap.end) {
        at(block)->size += at(next)->size;
        at(block)->next_free = at(next)->next_free;
    } else {
        at(block)->next_free = next;
    }
    poison(g_heap.region_start + block + kHeader, at(block)->size - kHeader);
}

HEAP_OWN_CODE void init_heap() {
    uintptr_t address = reinterpret_cast<uintptr_t>(tizo_port_heap_start());
    size_t size = tizo_port_heap_size();
    uintptr_t aligned = (address + kAlignment - 1) & ~(uintptr_t)(kAlignment - 1);
    size -= aligned - address;
    g_heap.region_start = reinterpret_cast<uint8_t*>(aligned);
    g_heap.region_size = size;
    poison(g_heap.region_start, g_heap.region_size);
    g_heap.end = (uint32_t)((size - kHeader) & ~(kAlignment - 1));
    at(g_heap.end)->size = 0;
    at(g_heap.end)->next_free = kNone;
    at(0)->size = g_heap.end;
    at(0)->next_free = g_heap.end;
    g_heap.first_free = 0;
    g_heap.free_bytes = g_heap.minimum_free = g_heap.low_water = g_heap.end;
    g_heap.traces = new std::map<void*, std::map<void*, size_t>>();
    g_heap.initialised = true;
}

void* current_thread() {
    if(!tizo_port_on_task() || xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return nullptr;
    return xTaskGetCurrentTaskHandle();
}

/* The calling thread's trace, or none when it is not traced or the trace itself allocates. */
std::map<void*, size_t>* current_trace() {
    void* thread = current_thread();
    if(!thread || g_heap.trace_nesting || !g_heap.traces) return nullptr;
    auto it = g_heap.traces->find(thread);
    return it == g_heap.traces->end() ? nullptr : &it->second;
}

void trace_alloc(void* pointer, size_t size) {
    std::map<void*, size_t>* trace = current_trace();
    if(!trace) return;
    g_heap.trace_nesting++;
    (*trace)[pointer] = size;
    g_heap.trace_nesting--;
}

void trace_free(void* pointer) {
    std::map<void*, size_t>* trace = current_trace();
    if(!trace) return;
    g_heap.trace_nesting++;
    trace->erase(pointer);
    g_heap.trace_nesting--;
}

/* A block of size bytes, or NULL when none fits or when taking it would leave fewer than
 * keep_free bytes free; *taken is its whole size. The caller zeroes it and decides what NULL
 * means. */
HEAP_OWN_CODE void* take_block(size_t size, size_t keep_free, size_t* taken) {
    if(tizo_port_in_isr()) tizo_crash("memmgt in ISR");
    void* result = nullptr;
    Exclusive guard;
    if(!g_heap.initialised) init_heap();
    if(size == 0 || size >= g_heap.region_size) return nullptr;
    size_t wanted = (size + kHeader + kAlignment - 1) & ~(kAlignment - 1);
    if(wanted > g_heap.free_bytes || g_heap.free_bytes - wanted < keep_free) return nullptr;
    uint32_t* link = &g_heap.first_free;
    while(*link != g_heap.end && at(*link)->size < wanted) link = &at(*link)->next_free;
    uint32_t block = *link;
    if(block == g_heap.end) return nullptr;
    BlockLink* b = at(block);
    *link = b->next_free;
    if(b->size - wanted > kMinimumSplit) {
        uint32_t rest = block + (uint32_t)wanted;
        at(rest)->size = b->size - (uint32_t)wanted;
        b->size = (uint32_t)wanted;
        insert_free(rest);
    }
    g_heap.free_bytes -= b->size;
    if(g_heap.free_bytes < g_heap.minimum_free) g_heap.minimum_free = g_heap.free_bytes;
    if(g_heap.free_bytes < g_heap.low_water) g_heap.low_water = g_heap.free_bytes;
    *taken = b->size;
    b->size |= kAllocatedBit;
    b->next_free = kNone;
    result = g_heap.region_start + block + kHeader;
    trace_alloc(result, size);
    return result;
}

void* hand_out(void* block, size_t size) {
    if(reinterpret_cast<uintptr_t>(block) & (kAlignment - 1)) tizo_crash("FreeRTOS Assert");
    unpoison(block, size);
    memset(block, 0, size);
    return block;
}

void* allocate(size_t size) {
    size_t taken = 0;
    void* result = take_block(size, 0, &taken);
    if(!result) tizo_crash(size == 0 ? "malloc(0)" : "out of memory");
    return hand_out(result, size);
}

/* Whether take_block would find a block of size with keep_free left. */
HEAP_OWN_CODE bool block_fits(size_t size, size_t keep_free) {
    Exclusive guard;
    if(!g_heap.initialised) init_heap();
    if(size == 0 || size >= g_heap.region_size) return false;
    size_t wanted = (size + kHeader + kAlignment - 1) & ~(kAlignment - 1);
    if(wanted > g_heap.free_bytes || g_heap.free_bytes - wanted < keep_free) return false;
    for(uint32_t b = g_heap.first_free; b != g_heap.end; b = at(b)->next_free) {
        if(at(b)->size >= wanted) return true;
    }
    return false;
}

/* Returns the whole size of the block given back (0 for NULL). */
HEAP_OWN_CODE size_t release(void* pointer) {
    if(!pointer) return 0;
    if(tizo_port_in_isr()) tizo_crash("memmgt in ISR");
    uint8_t* bytes = static_cast<uint8_t*>(pointer) - kHeader;
    BlockLink* block = reinterpret_cast<BlockLink*>(bytes);
    if(!g_heap.initialised || bytes < g_heap.region_start || bytes >= g_heap.region_start + g_heap.region_size) {
        tizo_crash("FreeRTOS Assert");
    }
    if(!(block->size & kAllocatedBit) || block->next_free != kNone) tizo_crash("FreeRTOS Assert");
    block->size &= ~kAllocatedBit;
    const size_t size = block->size;
    Exclusive guard;
    tizo_assert(block->size >= kHeader && block->size - kHeader < g_heap.region_size);
    g_heap.free_bytes += block->size;
    trace_free(pointer);
    unpoison(pointer, block->size - kHeader);
    memset(pointer, 0, block->size - kHeader);
    insert_free(offset_of(block));
    return size;
}

HEAP_OWN_CODE size_t usable_size(void* pointer) {
    BlockLink* block = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(pointer) - kHeader);
    return (block->size & ~kAllocatedBit) - kHeader;
}

/* The thread-local slot of the budget in force (0 is the TCP/IP glue's, 1 the thread's own). */
constexpr BaseType_t kBudgetSlot = 2;
static_assert(kBudgetSlot < configNUM_THREAD_LOCAL_STORAGE_POINTERS, "a slot for the budget in force");

bool on_running_task() {
    return tizo_port_on_task() && xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

std::vector<uint32_t>* g_mark = nullptr;

/* Every allocated block's offset, in address order. */
HEAP_OWN_CODE std::vector<uint32_t> allocated_blocks() {
    std::vector<uint32_t> blocks;
    for(uint32_t b = 0; b < g_heap.end;) {
        const uint32_t size = at(b)->size & ~kAllocatedBit;
        tizo_assert(size >= kHeader);
        if(at(b)->size & kAllocatedBit) blocks.push_back(b);
        b += size;
    }
    return blocks;
}

/* The caches that give way to a guarded request (memmgr_guard_add_reclaimer). */
struct Reclaimer {
    MemmgrReclaimer call;
    void* context;
};
constexpr size_t kReclaimers = 8;
Reclaimer g_reclaimers[kReclaimers];
/* A thread already asking the caches: another finds them being emptied and goes without. */
bool g_reclaiming = false;

/* Asks every cache to give back what it holds unused; whether any heap came back. Only on a task:
 * a cache takes its own lock to give way. */
bool reclaim() {
    if(!on_running_task()) return false;
    Reclaimer calls[kReclaimers];
    {
        Exclusive guard;
        if(g_reclaiming) return false;
        g_reclaiming = true;
        memcpy(calls, g_reclaimers, sizeof(calls));
    }
    const size_t before = g_heap.free_bytes;
    /* What the caches free was never charged to the requester's budget: they give it back with
     * no budget in force, or the requester's input would go past its ceiling by as much. */
    void* const in_force = pvTaskGetThreadLocalStoragePointer(nullptr, kBudgetSlot);
    vTaskSetThreadLocalStoragePointer(nullptr, kBudgetSlot, nullptr);
    for(const Reclaimer& r : calls) {
        if(r.call) r.call(r.context);
    }
    vTaskSetThreadLocalStoragePointer(nullptr, kBudgetSlot, in_force);
    Exclusive guard;
    g_reclaiming = false;
    return g_heap.free_bytes > before;
}

/* One line when the heap first turns an input away for want of room, then at most one every
 * REFUSAL_LOG_MS with how many more were turned away meanwhile, whoever asked: a shortage that
 * lasts must show without filling the log. */
constexpr uint32_t kRefusalLogMs = 10000;
struct Shortage {
    bool told = false;
    TickType_t last = 0;
    size_t untold = 0;
};
Shortage g_shortage;

void tell_shortage(size_t size) {
    if(!on_running_task()) return;
    const TickType_t now = xTaskGetTickCount();
    size_t untold = 0;
    {
        Exclusive guard;
        if(g_shortage.told && now - g_shortage.last < pdMS_TO_TICKS(kRefusalLogMs)) {
            g_shortage.untold++;
            return;
        }
        untold = g_shortage.untold;
        g_shortage = Shortage{true, now, 0};
    }
    TIZO_LOG_W("Heap", "Not now: %zu bytes for outside input refused, the heap keeping its reserve of %zu with %zu free (%zu more refused since the last such line)",
        size, memmgr_budget_reserve(), memmgr_get_free_heap(), untold);
}

} // namespace

extern "C" {

void* tizo_malloc(size_t size) {
    return allocate(size);
}

void tizo_free(void* pointer) {
    release(pointer);
}

void* tizo_calloc(size_t count, size_t size) {
    /* A product that wraps around would hand out a block far smaller than asked for. */
    if(size != 0 && count > (size_t)-1 / size) tizo_crash("out of memory");
    return allocate(count * size);
}

void* tizo_realloc(void* pointer, size_t size) {
    if(size == 0) {
        release(pointer);
        return nullptr;
    }
    void* block = allocate(size);
    if(pointer) {
        size_t old = usable_size(pointer);
        /* The whole old block is copied as far as the new one takes it, beyond the size it was
         * asked for (which the heap does not keep). */
        unpoison(pointer, old);
        memcpy(block, pointer, old < size ? old : size);
        release(pointer);
    }
    return block;
}

char* tizo_strdup(const char* text) {
    tizo_check(text);
    size_t length = strlen(text) + 1;
    char* copy = static_cast<char*>(allocate(length));
    memcpy(copy, text, length);
    return copy;
}

void* pvPortMalloc(size_t size) {
    return allocate(size);
}

void vPortFree(void* pointer) {
    release(pointer);
}

size_t memmgr_get_free_heap(void) {
    return g_heap.initialised ? g_heap.free_bytes : tizo_port_heap_size();
}

size_t memmgr_get_total_heap(void) {
    return tizo_port_heap_size();
}

size_t memmgr_get_minimum_free_heap(void) {
    return g_heap.initialised ? g_heap.minimum_free : tizo_port_heap_size();
}

size_t xPortGetFreeHeapSize(void) {
    return memmgr_get_free_heap();
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    return memmgr_get_minimum_free_heap();
}

size_t xPortGetTotalHeapSize(void) {
    return memmgr_get_total_heap();
}

HEAP_OWN_CODE size_t memmgr_heap_get_max_free_block(void) {
    Exclusive guard;
    if(!g_heap.initialised) init_heap();
    size_t largest = 0;
    for(uint32_t b = g_heap.first_free; b != g_heap.end; b = at(b)->next_free) {
        if(at(b)->size > largest) largest = at(b)->size;
    }
    return largest;
}

HEAP_OWN_CODE void memmgr_heap_printf_free_blocks(void) {
    Exclusive guard;
    if(!g_heap.initialised) init_heap();
    for(uint32_t b = g_heap.first_free; b != g_heap.end; b = at(b)->next_free) {
        printf("A %p S %lu\r\n", static_cast<void*>(at(b)), static_cast<unsigned long>(at(b)->size));
    }
}

void* memmgr_alloc_from_pool(size_t size) {
    void* pointer = tizo_port_pool_alloc(size);
    return pointer ? pointer : allocate(size);
}

size_t memmgr_pool_get_free(void) {
    return tizo_port_pool_free();
}

size_t memmgr_pool_get_max_block(void) {
    return tizo_port_pool_max_block();
}

size_t memmgr_budget_reserve(void) {
    return memmgr_get_total_heap() / 16;
}

size_t memmgr_budget_input_limit(void) {
    return memmgr_get_total_heap() / 8;
}

void memmgr_budget_init(MemmgrBudget* budget, size_t limit) {
    tizo_check(budget);
    *budget = MemmgrBudget{};
    budget->limit = limit;
}

void* memmgr_budget_alloc(MemmgrBudget* budget, size_t size) {
    if(size == 0) tizo_crash("malloc(0)");
    /* The whole block the request would take (a rest too small to split comes with it). */
    const size_t wanted = size < ((size_t)1 << 31) ? ((size + kHeader + kAlignment - 1) & ~(kAlignment - 1)) : SIZE_MAX;
    bool fits = wanted != SIZE_MAX;
    for(MemmgrBudget* b = budget; b && fits; b = b->outer) fits = b->used <= b->limit && wanted <= b->limit - b->used;
    size_t taken = 0;
    void* block = fits ? take_block(size, memmgr_budget_reserve(), &taken) : nullptr;
    if(fits && !block && reclaim()) block = take_block(size, memmgr_budget_reserve(), &taken);
    for(MemmgrBudget* b = budget; b; b = b->outer) {
        if(!block) {
            b->refused++;
            (fits ? b->not_now : b->too_large)++;
            continue;
        }
        b->used += taken;
        if(b->used > b->peak) b->peak = b->used;
    }
    if(!block && fits) tell_shortage(size);
    return block ? hand_out(block, size) : nullptr;
}

void memmgr_budget_free(MemmgrBudget* budget, void* pointer) {
    const size_t size = release(pointer);
    for(MemmgrBudget* b = budget; b; b = b->outer) b->used -= size < b->used ? size : b->used;
}

void memmgr_budget_begin(MemmgrBudget* budget, size_t limit) {
    memmgr_budget_init(budget, limit);
    if(!on_running_task()) return;
    budget->outer = memmgr_budget_in_force();
    vTaskSetThreadLocalStoragePointer(nullptr, kBudgetSlot, budget);
}

void memmgr_budget_end(MemmgrBudget* budget) {
    tizo_check(budget);
    if(!on_running_task()) return;
    tizo_check(memmgr_budget_in_force() == budget);
    vTaskSetThreadLocalStoragePointer(nullptr, kBudgetSlot, budget->outer);
}

MemmgrBudget* memmgr_budget_in_force(void) {
    if(!on_running_task()) return nullptr;
    return static_cast<MemmgrBudget*>(pvTaskGetThreadLocalStoragePointer(nullptr, kBudgetSlot));
}

void* memmgr_budget_hook_alloc(size_t size) {
    MemmgrBudget* budget = memmgr_budget_in_force();
    return budget ? memmgr_budget_alloc(budget, size) : allocate(size);
}

void memmgr_budget_hook_free(void* pointer) {
    MemmgrBudget* budget = memmgr_budget_in_force();
    if(budget) memmgr_budget_free(budget, pointer);
    else release(pointer);
}

void* memmgr_guard_alloc(size_t size) {
    return memmgr_budget_alloc(memmgr_budget_in_force(), size);
}

void* memmgr_guard_realloc(void* pointer, size_t size) {
    if(size == 0) tizo_crash("malloc(0)");
    void* block = memmgr_guard_alloc(size);
    if(block && pointer) {
        size_t old = usable_size(pointer);
        unpoison(pointer, old);
        memcpy(block, pointer, old < size ? old : size);
        memmgr_guard_free(pointer);
    }
    return block;
}

void memmgr_guard_free(void* pointer) {
    memmgr_budget_hook_free(pointer);
}

bool memmgr_guard_can_take(size_t size) {
    if(size == 0 || size >= ((size_t)1 << 31)) return false;
    const size_t wanted = (size + kHeader + kAlignment - 1) & ~(kAlignment - 1);
    for(MemmgrBudget* b = memmgr_budget_in_force(); b; b = b->outer) {
        if(b->used > b->limit || wanted > b->limit - b->used) return false;
    }
    if(block_fits(size, memmgr_budget_reserve())) return true;
    return reclaim() && block_fits(size, memmgr_budget_reserve());
}

void memmgr_guard_add_reclaimer(MemmgrReclaimer reclaimer, void* context) {
    tizo_check(reclaimer);
    Exclusive guard;
    for(Reclaimer& r : g_reclaimers) {
        if(!r.call) {
            r = Reclaimer{reclaimer, context};
            return;
        }
    }
    tizo_crash("too many reclaimers");
}

void memmgr_guard_remove_reclaimer(MemmgrReclaimer reclaimer, void* context) {
    Exclusive guard;
    for(Reclaimer& r : g_reclaimers) {
        if(r.call == reclaimer && r.context == context) r = Reclaimer{};
    }
}

void memmgr_heap_enable_thread_trace(void* thread_id) {
    Exclusive guard;
    if(!g_heap.initialised) init_heap();
    g_heap.trace_nesting++;
    tizo_check(g_heap.traces->find(thread_id) == g_heap.traces->end());
    (*g_heap.traces)[thread_id];
    g_heap.trace_nesting--;
}

void memmgr_heap_disable_thread_trace(void* thread_id) {
    Exclusive guard;
    tizo_check(g_heap.traces);
    g_heap.trace_nesting++;
    auto it = g_heap.traces->find(thread_id);
    tizo_check(it != g_heap.traces->end());
    g_heap.traces->erase(it);
    g_heap.trace_nesting--;
}

HEAP_OWN_CODE size_t memmgr_heap_get_thread_memory(void* thread_id) {
    Exclusive guard;
    if(!g_heap.traces) return (size_t)0xFFFFFFFF;
    g_heap.trace_nesting++;
    size_t total = (size_t)0xFFFFFFFF;
    auto it = g_heap.traces->find(thread_id);
    if(it != g_heap.traces->end()) {
        total = 0;
        for(auto& [pointer, size] : it->second) {
            BlockLink* block = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(pointer) - kHeader);
            if((block->size & kAllocatedBit) && block->next_free == kNone) total += size;
        }
    }
    g_heap.trace_nesting--;
    return total;
}

HEAP_OWN_CODE void memmgr_harness_for_each_allocated(
    void (*callback)(const void* pointer, size_t size, void* context), void* context) {
    Exclusive guard;
    if(!g_heap.initialised) return;
    for(uint32_t b = 0; b < g_heap.end;) {
        const uint32_t size = at(b)->size & ~kAllocatedBit;
        tizo_assert(size >= kHeader);
        if(at(b)->size & kAllocatedBit) callback(g_heap.region_start + b + kHeader, size - kHeader, context);
        b += size;
    }
}

void memmgr_harness_mark(void) {
    Exclusive guard;
    if(!g_heap.initialised) init_heap();
    delete g_mark;
    g_mark = new std::vector<uint32_t>(allocated_blocks());
}

size_t memmgr_harness_release_since_mark(void) {
    std::vector<void*> left;
    {
        Exclusive guard;
        tizo_check(g_mark);
        for(uint32_t b : allocated_blocks()) {
            if(!std::binary_search(g_mark->begin(), g_mark->end(), b)) left.push_back(g_heap.region_start + b + kHeader);
        }
    }
    size_t bytes = 0;
    for(void* pointer : left) {
        bytes += usable_size(pointer);
        release(pointer);
    }
    return bytes;
}

void memmgr_harness_low_water_mark(void) {
    tizo_port_heap_lock();
    g_heap.low_water = g_heap.initialised ? g_heap.free_bytes : tizo_port_heap_size();
    tizo_port_heap_unlock();
}

size_t memmgr_harness_low_water(void) {
    return g_heap.initialised ? g_heap.low_water : tizo_port_heap_size();
}

void memmgr_harness_reset(void) {
    /* Every thread of the previous board is gone, whatever it held. */
    tizo_port_heap_lock_reset();
    tizo_port_heap_lock();
    delete g_heap.traces;
    delete g_mark;
    g_mark = nullptr;
    g_heap = Heap{};
    for(Reclaimer& r : g_reclaimers) r = Reclaimer{};
    g_reclaiming = false;
    g_shortage = Shortage{};
    /* A fresh board: the region is zero, as the free blocks of a running heap always are. What
     * the previous board's objects held on the C++ heap is abandoned with them. */
    void* start = tizo_port_heap_start();
    const size_t size = tizo_port_heap_size();
    tizo_port_heap_abandoned(start, size);
    unpoison(start, size);
    memset(start, 0, size);
    tizo_port_heap_unlock();
}

} // extern "C"
