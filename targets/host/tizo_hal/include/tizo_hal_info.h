/* The device information report: 31 key/value pairs about the firmware and the hardware, in a
 * fixed order, with the same keys on every device ("null" for what is absent). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* key and value are valid during the call only; last is true for the final pair. */
typedef void (*TizoHalInfoCallback)(const char* key, const char* value, bool last, void* context);

/* Keys are their parts joined by separator (callers use '_'; with '.' the first two keys read
 * "u5.firmware.commit.hash" and "u5.firmware.branch.name"). Runs on the caller's thread. */
void tizo_hal_info_get(TizoHalInfoCallback callback, char separator, void* context);
void tizo_hal_info_get_api_version(uint8_t* major, uint8_t* minor);

#ifdef __cplusplus
}
#endif
