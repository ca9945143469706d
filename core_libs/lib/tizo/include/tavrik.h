/* System start-up on the "Init" thread. */
#pragma once

#include <version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The body of "Init": the hardware layer, the system, then the reaper for ever. */
int32_t init_task(void* context);
/* Banner, boot mode, every service and start-up hook, "Startup complete". */
void tavrik_init(void);
/* One thread per row of the firmware's service table, in order and without waiting, then one
 * per start-up hook ("Init" only). */
void tavrik_init_services(void);
/* Logs the version banner of one record under a target label. */
void tavrik_print_version(const char* target, const Version* version);

#ifdef __cplusplus
}
#endif
