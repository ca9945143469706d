/* The update boot path: follows the pointer file to a staged update and starts its stage image.
 * Returns only when there is nothing to start. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void platform_boot_to_update(void);

#ifdef __cplusplus
}
#endif
