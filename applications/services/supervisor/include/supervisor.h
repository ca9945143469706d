/* The supervisor "Supervisor": watches for what the owner must see or act on whatever runs — a
 * missing, low or critical battery, a damaged or missing eMMC volume, a failed co-processor link
 * — and shows it full screen on both displays above everything else (the GUI's System layer).
 * Some warnings hold all key input; those about storage offer formatting with OK. It powers the
 * device off after 30 s of critical battery. A link error never reboots the device (the link
 * takes itself up again): the link warning shows only while the link stays down, and goes once it
 * works again. It publishes no record. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service thread's body (service table entry); runs for ever. */
int32_t supervisor_start(void* context);

#ifdef __cplusplus
}
#endif
