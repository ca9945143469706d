/* The control word "heap": the firmware heap's figures, with the lowest free figure since a mark
 * the caller sets, so that a harness can tell how close one input took the heap to its end; and a
 * hold of the heap, as the rest of the firmware would take it, so that a harness can see what the
 * device does with its own files while the heap is low. */
#include "heap_control.h"

#include <FreeRTOS.h>
#include <timers.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <host_control.h>
#include <host_kernel.h>
#include <core/memmgr_harness.h>
#include <tizo.h>

namespace {

/* The blocks the hold keeps, each holding the address of the one taken before it; only the timer
 * task touches them. */
void* g_held = nullptr;

/* On the timer task (a control handler may not allocate): gives back the hold, then, unless
 * leave is UINT32_MAX, takes blocks (the largest free one at a time: the heap is in pieces) until
 * leave bytes are free beyond the reserve. */
void hold(void*, uint32_t leave) {
    while(g_held) {
        void* before = *static_cast<void**>(g_held);
        tizo_free(g_held);
        g_held = before;
    }
    if(leave == UINT32_MAX) return;
    const size_t keep = memmgr_budget_reserve() + leave;
    for(;;) {
        const size_t free = memmgr_get_free_heap();
        const size_t largest = memmgr_heap_get_max_free_block();
        if(free <= keep + 64 || largest < 64) return;
        const size_t take = std::min(free - keep, largest) - 16;
        void** block = static_cast<void**>(tizo_malloc(take));
        *block = g_held;
        g_held = block;
    }
}

bool pend_hold(uint32_t leave, HostControlReply* reply) {
    host_isr_enter(2);
    BaseType_t woken = pdFALSE;
    const BaseType_t queued = xTimerPendFunctionCallFromISR(hold, nullptr, leave, &woken);
    portYIELD_FROM_ISR(woken);
    host_isr_exit();
    if(queued != pdPASS) host_control_reply(reply, "the timer task's queue is full; try again");
    return queued == pdPASS;
}

bool heap_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    const bool mark = argc == 2 && strcmp(argv[1], "mark") == 0;
    const bool release = argc == 2 && strcmp(argv[1], "release") == 0;
    char* end = nullptr;
    const unsigned long leave = argc == 3 && strcmp(argv[1], "hold") == 0 ? strtoul(argv[2], &end, 10) : 0;
    const bool holding = end && *end == 0 && end != argv[2] && leave < UINT32_MAX;
    if(argc > 3 || (argc == 2 && !mark && !release) || (argc == 3 && !holding)) {
        host_control_reply(reply, "usage: heap [mark | hold BYTES | release]");
        return false;
    }
    if((holding || release) && !pend_hold(holding ? (uint32_t)leave : UINT32_MAX, reply)) return false;
    if(mark) memmgr_harness_low_water_mark();
    host_control_reply(reply, "free %zu total %zu minimum %zu low-water %zu", memmgr_get_free_heap(),
        memmgr_get_total_heap(), memmgr_get_minimum_free_heap(), memmgr_harness_low_water());
    return true;
}

} // namespace

void heap_control_register(void) {
    host_control_register("heap",
        "[mark | hold BYTES | release]: free, total and lowest free heap bytes, and the lowest free since the last mark "
        "(mark: from now); hold: the heap taken until BYTES are free beyond its reserve, as by the firmware itself "
        "(release: given back)",
        heap_command, nullptr);
}
