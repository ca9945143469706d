/* netstat's view of the stack, through a small table so that the text it prints can be tested
 * with fakes. On the board the table reads the stack's own lists and pools under its core lock;
 * on the host (network_host_stack.cpp) the connections are this process's sockets as the
 * computer's stack reports them, and the pools are the stack's with what the host can count. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cli.h>
#include <tizo.h>

/* One TCP connection; addresses in host order, state in the stack's numbering (0..10). */
typedef struct {
    uint8_t state;
    uint32_t local_ip;
    uint16_t local_port;
    uint32_t remote_ip;
    uint16_t remote_port;
    unsigned long recv_q;
    unsigned long send_q;
} NetstatTcp;

typedef struct {
    uint32_t local_ip;
    uint16_t local_port;
    uint32_t remote_ip;
    uint16_t remote_port;
} NetstatUdp;

typedef struct {
    const char* name;
    unsigned used;
    unsigned total;
    unsigned max;
    unsigned short err;
} NetstatPool;

typedef struct {
    /* Each fills up to max entries and returns how many it has (possibly more than max). */
    size_t (*tcp)(NetstatTcp* out, size_t max);
    size_t (*udp)(NetstatUdp* out, size_t max);
    size_t (*pools)(NetstatPool* out, size_t max);
} NetstatStack;

/* The stack of this target. */
extern const NetstatStack netstat_stack;

#define NETSTAT_TCP_STATE_LISTEN 1
/* The connection table and the pool table as netstat prints them. */
void netstat_format_connections(const NetstatStack* stack, TizoString* out);
void netstat_format_pools(const NetstatStack* stack, TizoString* out);

/* The command "netstat" [-c|--continuous] [-s|--stats] [-h|--help] (the device's command table). */
extern "C" void netstat_cli_command(PipeSide* pipe, TizoString* args, void* context);
