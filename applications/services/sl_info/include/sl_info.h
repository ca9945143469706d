/* Co-processor information: the text properties the co-processor pushes once after start
 * (firmware version, MAC addresses, security settings), collected into a table published as the
 * record "sl_info". Look-ups answer NotReady until the last property has arrived; the table
 * never changes after that. Each start of the co-processor sends its properties anew, whose table
 * replaces the one before, which is freed: readers get copies, or texts valid during a call. */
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

/* Whether the table is in, and when not, whether it is worth waiting for. */
typedef enum {
    SlInfoReadinessReady = 0,
    /* Not yet: the link is being taken up or has just come up, and the co-processor sends its
     * properties right after. A caller answers "starting, try again" rather than without them. */
    SlInfoReadinessComing = 1,
    /* Not in and not on its way: the link's first take-up failed, or the co-processor has been
     * in sync for long without sending it. A caller goes on without the values. */
    SlInfoReadinessAway = 2,
} SlInfoReadiness;

/* Start-up hook: allocates the table, creates the record, then opens intercom channel 9, which
 * blocks the hook thread until the link is in sync. */
void sl_info_on_system_start(void);

/* Waits up to timeout_ms while the table is coming (a poll of a few milliseconds); answers at
 * once when it is in or away. Threads only. */
SlInfoReadiness sl_info_wait_ready(SlInfo* instance, uint32_t timeout_ms);

/* Room for the longest value with its terminator. */
#define SL_INFO_VALUE_SIZE 130

/* The value of the first property with exactly this key, copied into value (size bytes, cut to
 * fit, always terminated). Any thread; never blocks. */
SlInfoStatus sl_info_get_value(SlInfo* instance, const char* key, char* value, size_t size);

typedef void (*SlInfoValuesCallback)(const char* key, const char* value, bool is_last, void* context);
/* Calls back once per property in arrival order, the texts valid during the call only. Any
 * thread; never blocks (the callback holds back the freeing of a replaced table, never the
 * co-processor's link). */
SlInfoStatus sl_info_get_values(SlInfo* instance, SlInfoValuesCallback callback, void* context);

#ifdef __cplusplus
}
#endif
