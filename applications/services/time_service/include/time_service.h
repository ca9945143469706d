/* The time service: keeps the real-time clock in UTC, synchronised over SNTP on a short-lived
 * thread, and owns the time settings (automatic time, server, zone, schedule, 12/24-hour format).
 * "TimeSrv" publishes the record "time"; it follows the Wi-Fi state to synchronise on each
 * connection while automatic time is on. With automatic time off no exchange runs: a time set by
 * hand is kept. */
#pragma once

#include <core/base.h>
#include <core/state.h>
#include <datetime.h>
#include <utz.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_SERVER_ADDRESS_SIZE 64

typedef enum : uint8_t {
    TimeSettingTimeFormat24h = 0,
    TimeSettingTimeFormat12h = 1,
} TimeSettingTimeFormat;

typedef struct {
    bool is_enabled;
    char server_address[TIME_SERVER_ADDRESS_SIZE]; /* "udp://HOST:PORT" */
    utz_zone_t timezone;
    int boot_delay; /* seconds, 60..600 */
    int background_sync_interval; /* seconds, 7200..172800 */
    int retry_sync_interval; /* seconds, 300..3600 */
    TimeSettingTimeFormat time_format;
} TimeSettingsV1;

typedef struct Time Time;

/* Blocking, on the caller's thread; served on "TimeSrv" in queue order. */
void time_get_settings(Time* instance, TimeSettingsV1* settings);
/* Settings that break the rules are refused (false, nothing changes); others are in force at
 * once and saved: false also when the save failed (the service saves them again until storage
 * takes them). Enabled: a synchronisation starts at once; disabled: the pending one is
 * cancelled. */
bool time_set_settings(Time* instance, const TimeSettingsV1* settings);
/* The clock as local date-time in the zone, with the offset valid at this instant. */
LocalTime time_get_local_time(Time* instance);
/* The clock as Unix milliseconds; no service involved. */
uint64_t time_get_timestamp_ms(void);
/* The cell of TimeSettingsV1; subscribers get every saved change. */
TizoState* time_get_settings_state(Time* instance);

/* Service entry of "TimeSrv". */
int32_t time_srv(void* context);

#ifdef __cplusplus
}
#endif
