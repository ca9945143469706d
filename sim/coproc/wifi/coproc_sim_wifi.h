/* The co-processor's Wi-Fi on channels 1 and 2: the radio and its supplicant in a simulated world
 * of access points that a person or a test puts in range with the console word "wifi" (kept in
 * "wifi_aps.txt" of the state folder).
 *
 * Channel 1 answers the firmware's 100-byte requests (Init, Scan, Connect, Disconnect) with
 * 1016-byte responses after a short radio delay, answers a request of type 4 with the report of
 * its link (BackendInfo, as it would send it unasked), and reports the link on its own:
 * up after a join, lost when the access point goes away, then up again if it comes back within
 * its own reconnection window, or down once that window is over.
 *
 * Channel 2 carries Ethernet frames. The host target has no air to bridge them to: the firmware's
 * sockets are the computer's own, so the frames only model the interface. One kind is answered:
 * the address lease that stands in for DHCP on the host. A lease frame is an Ethernet frame of
 * ethertype 0x88B5 whose payload is "TVLS", an operation byte (1 request from the firmware,
 * 2 grant from the access point) and, in a grant, address, mask and gateway (4 bytes each, network
 * order). Every other frame is counted and dropped. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COPROC_SIM_WIFI_LEASE_ETHERTYPE 0x88B5

typedef struct {
    uint32_t requests[5]; /* received, by type: Init, Scan, Connect, Disconnect, BackendInfo (a query) */
    uint32_t ignored_requests; /* malformed, or received while muted */
    uint32_t frames_received; /* channel 2, lease requests included */
    uint32_t last_frame_size;
    uint8_t last_frame_first_byte;
    uint32_t leases_granted;
    bool initialised;
    bool connected; /* joined, or trying to get back to the network it lost */
    char ssid[33]; /* the network joined (or being rejoined) */
    char last_passphrase[64]; /* the pass-phrase of the last Connect, for tests of the wire */
} CoprocSimWifiInfo;

void coproc_sim_wifi_add(CoprocSim* sim);
/* False when the service was not added. */
bool coproc_sim_wifi_get(CoprocSim* sim, CoprocSimWifiInfo* out);

#ifdef __cplusplus
}
#endif
