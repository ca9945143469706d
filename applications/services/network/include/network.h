/* Network start-up: the TCP/IP stack is started once for the whole system by a start-up hook,
 * which then creates the record RECORD_NETWORK (no object: its existence means the stack runs).
 * Every network user opens the record first, which blocks until then, and brackets its use of
 * sockets or of a network-library manager with network_init_current_thread and
 * network_deinit_current_thread on the thread that uses them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NETWORK "network"

/* What tizo_record_open(RECORD_NETWORK) returns; always NULL. */
typedef void Network;

/* Start-up hook (on its "Hook thread"): starts the stack and waits for it, sets up the network
 * library, creates the record. */
void network_on_system_start(void);

/* The calling thread's per-thread state of the stack's sequential API; network is ignored. */
void network_init_current_thread(Network* network);
void network_deinit_current_thread(Network* network);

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

/* netstat's view of the stack, a small table so that the text it prints can be tested with
 * fakes: on the board it reads the stack's own lists and pools, on the host this process's
 * sockets as the computer's stack lists them. The target gives it once, before the command can
 * run (the calls are made under the stack's core lock); without one netstat prints nothing. */
void network_set_netstat_stack(const NetstatStack* stack);

#ifdef __cplusplus
}
#endif
