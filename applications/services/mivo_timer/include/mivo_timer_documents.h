/* The Mivo timer's records in their outside forms: the profile and snapshot JSON documents that
 * travel to and from the cloud and the REST API, and the settings files that keep both profiles
 * across restarts ("/data/settings_mivo.json" and "/data/settings_custom.json", version 1). */
#pragma once

#include "mivo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_TIMER_SETTINGS_VERSION 1
#define MIVO_TIMER_SETTINGS_PATH_MIVO "/data/settings_mivo.json"
#define MIVO_TIMER_SETTINGS_PATH_CUSTOM "/data/settings_custom.json"

/* Fills settings from the profile's file. A file that is missing, incomplete or holds a profile
 * the engine would refuse (no timer configuration, no card id, values outside the validity rules)
 * is replaced by the built-in profile of that id, saved at once; an empty theme name alone takes
 * the built-in profile's theme. A file the medium failed to read gives the built-in profile and
 * false, and is left as it is. Call it on the Mivo timer service's thread: the file lives in the
 * calling application's folder. Blocks on storage. */
bool mivo_timer_settings_load(MivoTimerSettings* settings, MivoTimerProfileId profile_id);
/* Reads the file again into settings, which a load that could not read it filled with base and
 * the service may have changed since: the newer of the two profiles stays (a change is newer
 * than what it replaced), and the demo mode when it changed; the rest comes from the file, as
 * the load gives it. False, settings untouched, while the file still cannot be read. */
bool mivo_timer_settings_load_over(MivoTimerSettings* settings, const MivoTimerSettings* base, MivoTimerProfileId profile_id);
/* Writes the whole record to the profile's file; false when the write failed (the previous file
 * stays). Same thread rule as the load. */
bool mivo_timer_settings_save(const MivoTimerSettings* settings, MivoTimerProfileId profile_id);

/* Compact JSON text, allocated on the firmware heap; the caller frees it with tizo_free. */
char* mivo_timer_profile_serialize(const MivoTimerProfile* profile);
char* mivo_timer_snapshot_serialize(const MivoTimerSnapshot* snapshot);

/* Parse exactly length bytes of outside text. True only when every required key is present with
 * the right JSON type; then the record is filled (on false its content is undefined). Validity
 * of the values is the engine's separate check. Never crash on the text. */
bool mivo_timer_profile_deserialize(MivoTimerProfile* profile, const char* text, size_t length);
bool mivo_timer_snapshot_deserialize(MivoTimerSnapshot* snapshot, const char* text, size_t length);

#ifdef __cplusplus
}
#endif
