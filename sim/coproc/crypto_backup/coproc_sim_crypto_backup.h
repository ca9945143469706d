/* The co-processor's user-data area on channel 6: 20480 bytes kept in "user_data.bin" of its
 * state folder (a fixed pattern at the first start). It answers the firmware's NwpInit, NwpDeinit,
 * UserDataWipe and Write requests with Ask, and a Read with Ask followed by the area as 512-byte
 * chunks. Its console makes it refuse (Nack), stay silent, or stall a read part of the way. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COPROC_SIM_CRYPTO_BACKUP_AREA_SIZE 20480

void coproc_sim_crypto_backup_add(CoprocSim* sim);

/* Copies the area into area (COPROC_SIM_CRYPTO_BACKUP_AREA_SIZE bytes); false without the service. */
bool coproc_sim_crypto_backup_get_area(const CoprocSim* sim, uint8_t* area);

#ifdef __cplusplus
}
#endif
