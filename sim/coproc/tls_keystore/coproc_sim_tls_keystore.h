/* The co-processor's TLS key store on channel 7: two ECDSA P-256 keys with their certificates,
 * the device's (issued by the intermediate) and the intermediate's (self-signed here, so that a
 * test peer can take it as its authority), made at the first start and kept in the state folder
 * ("tls/"). It hands out the DER certificates and signs digests with the keys; the keys never
 * leave it. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

void coproc_sim_tls_keystore_add(CoprocSim* sim);

#ifdef __cplusplus
}
#endif
