/* Co-processor information: the text properties the co-processor pushes once after start
 * (firmware version, MAC addresses, security settings), collected into a table published as the
 * record "sl_info". Look-ups answer NotReady until the last property has arrived; the table
 * never changes after that, and its texts live for the life of the system. */
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SlInfoStatusOk = 0,
    SlInfoStatusNotReady = 1,
    SlInfoStatusNotFound = 2,
} SlInfoStatus;

typedef struct SlInfo SlInfo;

/* Start-up hook: allocates the table, creates the record, then opens intercom channel 9, which
 * blocks the hook thread until the link is in sync. */
void sl_info_on_system_start(void);

/* The value of the first property with exactly this key. Any thread; never blocks. */
SlInfoStatus sl_info_get_value(SlInfo* instance, const char* key, const char** value);

typedef void (*SlInfoValuesCallback)(const char* key, const char* value, bool is_last, void* context);
/* Calls back once per property in arrival order. Any thread; never blocks. */
SlInfoStatus sl_info_get_values(SlInfo* instance, SlInfoValuesCallback callback, void* context);

#ifdef __cplusplus
}
#endif
