/* Network start-up: the TCP/IP stack is started once for the whole system by a start-up hook,
 * which then creates the record RECORD_NETWORK (no object: its existence means the stack runs).
 * Every network user opens the record first, which blocks until then, and brackets its use of
 * sockets or of a network-library manager with network_init_current_thread and
 * network_deinit_current_thread on the thread that uses them. */
#pragma once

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

#ifdef __cplusplus
}
#endif
