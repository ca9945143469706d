/* The control word "heap": the firmware heap's figures, with the lowest free figure since a mark
 * the caller sets, so that a harness can tell how close one input took the heap to its end. */
#include "heap_control.h"

#include <cstring>

#include <host_control.h>
#include <core/memmgr_harness.h>
#include <tizo.h>

namespace {

bool heap_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    const bool mark = argc == 2 && strcmp(argv[1], "mark") == 0;
    if(argc > 2 || (argc == 2 && !mark)) {
        host_control_reply(reply, "usage: heap [mark]");
        return false;
    }
    if(mark) memmgr_harness_low_water_mark();
    host_control_reply(reply, "free %zu total %zu minimum %zu low-water %zu", memmgr_get_free_heap(),
        memmgr_get_total_heap(), memmgr_get_minimum_free_heap(), memmgr_harness_low_water());
    return true;
}

} // namespace

void heap_control_register(void) {
    host_control_register("heap",
        "[mark]: free, total and lowest free heap bytes, and the lowest free since the last mark (mark: from now)",
        heap_command, nullptr);
}
