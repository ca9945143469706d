/* netstat's text, from the stack's view that the target gives (NetstatStack in network.h). */
#pragma once

#include <cli.h>
#include <tizo.h>

#include "network.h"

#define NETSTAT_TCP_STATE_LISTEN 1
/* The connection table and the pool table as netstat prints them. */
void netstat_format_connections(const NetstatStack* stack, TizoString* out);
void netstat_format_pools(const NetstatStack* stack, TizoString* out);

/* The command "netstat" [-c|--continuous] [-s|--stats] [-h|--help] (the device's command table). */
extern "C" void netstat_cli_command_entry(PipeSide* pipe, TizoString* args, void* context);
