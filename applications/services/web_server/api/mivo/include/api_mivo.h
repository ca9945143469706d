/* The Mivo timer area of the REST API (/api/mivo): the timer's snapshot and its two stored
 * profiles ("mivo" and "custom") read and replaced as the timer's JSON documents. The area's
 * routing and replies are the web server's; this module turns bodies into timer calls and the
 * timer's records into reply bodies.
 *
 * Runs on the web server's thread. Every call blocks until the Mivo timer service has taken or
 * answered it, so it must never be made from that service's own thread. */
#pragma once

#include <stddef.h>

#include <mivo_timer.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ApiMivoOk = 0,
    ApiMivoBadSnapshot, /* "Failed to parse snapshot" */
    ApiMivoBadProfile, /* "Failed to parse profile" */
    ApiMivoBadSlot, /* "Invalid profile slot name" */
    ApiMivoSaveFailed, /* "Failed to save the profile" (500) */
    ApiMivoStaleSnapshot, /* "Snapshot is not newer than the device's" (409) */
    ApiMivoStaleProfile, /* "Profile is not newer than the device's" (409) */
    ApiMivoInvalidProfile, /* "Invalid profile" */
} ApiMivoStatus;

/* The error text of a status (400 replies, 500 for ApiMivoSaveFailed, 409 for the stale ones);
 * "OK" for ApiMivoOk. */
const char* api_mivo_status_text(ApiMivoStatus status);

/* The profile id of a slot name, "mivo" or "custom" (whole names only). */
bool api_mivo_profile_slot(const char* name, MivoTimerProfileId* id);

/* The current snapshot as compact JSON on the firmware heap (tizo_free it). */
char* api_mivo_snapshot_get(MivoTimer* timer);
/* Parses exactly length bytes as a snapshot document and hands it to the timer, waiting to hear
 * whether the timer applied it: a snapshot it drops is ApiMivoStaleSnapshot. */
ApiMivoStatus api_mivo_snapshot_put(MivoTimer* timer, const char* body, size_t length);

/* The slot's stored profile as compact JSON in *json (tizo_free it), or ApiMivoBadSlot. */
ApiMivoStatus api_mivo_profile_get(MivoTimer* timer, const char* slot, char** json);
/* Parses a profile document and hands it to the timer for the slot (the slot is checked first);
 * one the timer drops is ApiMivoStaleProfile or ApiMivoInvalidProfile. */
ApiMivoStatus api_mivo_profile_put(MivoTimer* timer, const char* slot, const char* body, size_t length);

#ifdef __cplusplus
}
#endif
