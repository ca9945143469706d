/* The graphics library's file system driver over the storage service: drive C, which also gets
 * every path without a drive prefix, so system paths such as "/ext/shared/fonts/x.font" reach
 * storage unchanged. Library file handles are storage File objects; every operation blocks its
 * caller on the storage service like any storage call. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the record "storage" (waits until it exists) and registers the driver for drive C, no
 * cache. Call once, after lv_init and before anything reads a file (the GUI service does). */
void lv_storage_driver_init(void);

#ifdef __cplusplus
}
#endif
