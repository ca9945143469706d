/* netstat's view of the stack on the host target, which its main gives the network service. */
#pragma once

#include <network.h>

extern const NetstatStack host_netstat_stack;
