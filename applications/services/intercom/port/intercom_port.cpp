/*
 * Holds the one installed port; installing overwrites it without a lock, and reading returns a
 * copy.
 */
#include "intercom_port.h"

namespace {
IntercomPort g_port = {nullptr, nullptr};
} // namespace

extern "C" {

void intercom_port_install(const IntercomPortOps* ops, void* port) {
    g_port.ops = ops;
    g_port.port = port;
}

IntercomPort intercom_port_get(void) {
    return g_port;
}

} // extern "C"
