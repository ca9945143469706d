/* Private parts of the time service: the instance, its messages and the SNTP exchange. */
#pragma once

#include <saver.h>
#include <setting_provider.h>
#include <tizo.h>
#include <wifi.h>

#include "time_service.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_TAG "TimeSvc"
#define TIME_UPDATE_TAG "TimeUpdate"
#define TIME_SETTINGS_PATH "/data/settings.json"
#define TIME_SETTINGS_VERSION 1
#define TIME_QUEUE_DEPTH 4

#define TIME_EVENT_SYNC_OK (1U << 0)
#define TIME_EVENT_SYNC_FAILED (1U << 1)
#define TIME_EVENT_WIFI_CONNECTED (1U << 2)

/* The whole exchange, and one request's wait for its reply. */
#define TIME_SNTP_TIMEOUT_MS 30000
#define TIME_SNTP_EXCHANGE_MS 3000
#define TIME_SNTP_POLL_MS 1000

typedef enum {
    TimeStatusBoot = 0,
    TimeStatusInSync = 1,
    TimeStatusRetry = 2,
} TimeStatus;

typedef enum {
    TimeMessageTypeGetSettings = 0,
    TimeMessageTypeSetSettings = 1,
    TimeMessageTypeGetLocalTime = 2,
} TimeMessageType;

typedef struct {
    TimeMessageType type;
    TizoApiLock api_lock;
    bool* result;
    void* data;
} TimeMessage;

struct Time {
    TizoEventLoop* event_loop;
    TizoEventLoopTimer* timer;
    TizoMessageQueue* message_queue;
    TizoState* state;
    TimeSettingsV1 settings;
    Saver* saver;
    TimeStatus status;
    bool is_time_update_ongoing;
    /* Whether automatic time was on when the exchange under way began: one begun with it on
     * and finished after it was turned off is not taken, one a connection began with it off is. */
    bool update_began_enabled;
    Wifi* wifi;
    WifiState last_state;
    uint32_t syncs_started;
    /* The time the update thread received, and the tick it came at: written by the thread
     * before it reports success, read by "TimeSrv" when it takes the report. */
    uint64_t received_ms;
    uint32_t received_tick;
};

extern const SettingProviderSetting time_settings_v1;

typedef enum {
    TimeSntpResultOk = 0,
    TimeSntpResultError = 1, /* bad address, no route, refused */
    TimeSntpResultTimeout = 2,
} TimeSntpResult;

/* One SNTP exchange with the server of a "udp://HOST:PORT" URL: a request, then the first reply
 * that passes the checks (server mode, stratum 1..15, clock synchronised, a time within
 * 2000..2099) within TIME_SNTP_EXCHANGE_MS, tried until TIME_SNTP_TIMEOUT_MS. The reply's
 * transmit time as Unix milliseconds. Error texts go to the log. Threads that called
 * network_init_current_thread. */
TimeSntpResult time_sntp_query(const char* url, uint64_t* unix_ms);
/* A 48-byte (or longer) reply checked as above; false for anything a clock must not be set from. */
bool time_sntp_parse_reply(const uint8_t* data, size_t size, uint64_t* unix_ms);

/* Sets the clock and logs the exact time and the adjustment; a moment the clock cannot hold is
 * logged and not taken. On "TimeSrv". */
void time_adjust_rtc(uint64_t unix_ms);

#ifdef __cplusplus
}
#endif
