/* The supervisor "Supervisor": watches for what the owner must see or act on whatever runs — a
 * missing, low or critical battery, a damaged or missing eMMC volume, a failed co-processor link
 * — and shows it full screen on both displays above everything else (the GUI's System layer).
 * Some warnings hold all key input; those about storage offer formatting with OK. It powers the
 * device off after 30 s of critical battery and reboots it after a link error, except shortly
 * after start, with the debug flag set, after a failed synchronisation, or while the
 * co-processor is being flashed. It publishes no record. */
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
