/* The record registry: services publish their instance under a name; opening a record that does
 * not exist yet waits until it is created (this orders the start of the system). The data stays
 * its creator's. Threads only. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh, empty registry (from tizo_init). */
void tizo_record_init(void);
/* Publishes data under name and wakes those waiting to open it; a name that has data already
 * crashes. */
void tizo_record_create(const char* name, void* data);
/* Blocks until the record exists; for ever when it is never created. Each open counts a holder
 * until its tizo_record_close. */
void* tizo_record_open(const char* name);
/* The record when it has been created (close it as after tizo_record_open), else NULL at once:
 * for records that come and go, where a check and then an open could wait for ever on one that
 * went away in between. */
void* tizo_record_try_open(const char* name);
/* Lets go of one hold; a name never opened or created crashes. */
void tizo_record_close(const char* name);
/* False, changing nothing, while holders remain; a name never opened or created crashes. */
bool tizo_record_destroy(const char* name);
/* True once created, until destroyed. */
bool tizo_record_exists(const char* name);

#ifdef __cplusplus
}
#endif
