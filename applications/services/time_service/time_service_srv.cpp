/* "TimeSrv": the settings, the synchronisation schedule and its triggers, and the update thread
 * that runs one SNTP exchange. */
#include <cinttypes>
#include <cstring>

#include <network.h>
#include <tizo_hal_rtc.h>

#include "time_service_i.h"

#ifndef TIME_DEFAULT_SERVER
// Used only when the build has not defined an address of its own. It becomes the default of
// server_address, whose field holds TIME_SERVER_ADDRESS_SIZE.
#define TIME_DEFAULT_SERVER "udp://127.0.0.1:123"
#endif

namespace {

/* Settings. */

struct Range {
    // Both ends belong to the range: with kBootDelay, 60 and 600 pass, 59 and 601 do not.
    int min;
    int max;
};

// These limits are in seconds, as schedule multiplies by 1000 for the timer: 1 to 10 minutes after
// start-up, 2 to 48 hours between good exchanges, 5 to 60 minutes after a failed one.
const Range kBootDelay = {60, 600};
const Range kBackgroundInterval = {7200, 172800};
const Range kRetryInterval = {300, 3600};

// The range comes from the context of the setting's entry in kMembers. An integer entry that uses
// this check must therefore carry a Range; a null context would be dereferenced.
bool in_range(const SettingProviderSetting* setting, int value) {
    const Range* range = static_cast<const Range*>(setting->context);
    return value >= range->min && value <= range->max;
}

bool zone_serialize(const SettingProviderSetting* setting, const void* value, TizoString* out) {
    UNUSED(setting);
    const utz_zone_t* zone = static_cast<const utz_zone_t*>(value);
    // A zone without a name is stored under the default zone's name, so a null pointer never
    // reaches the string.
    tizo_string_set_str(out, zone->name ? zone->name : utz_zone_default.name);
    return true;
}

bool zone_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    UNUSED(setting);
    // The zone is stored as a name and looked up again here; the result of the lookup decides
    // whether the text is accepted.
    return utz_get_zone_by_name(text, static_cast<utz_zone_t*>(value));
}

const SettingProviderBoolInterface kEnabled = {true};
const SettingProviderStringInterface kServer = {nullptr, TIME_DEFAULT_SERVER, TIME_SERVER_ADDRESS_SIZE};
const SettingProviderCustomInterface kZone = {nullptr, zone_serialize, zone_deserialize, &utz_zone_default, sizeof(utz_zone_t)};
// The defaults lie within the ranges above: 5 minutes, 3 hours and 10 minutes. Keep them there
// when changing either side, or the defaults would fail in_range.
const SettingProviderIntInterface kBootDelayInt = {in_range, 300};
const SettingProviderIntInterface kBackgroundInt = {in_range, 10800};
const SettingProviderIntInterface kRetryInt = {in_range, 600};
const char* const kFormatNames[] = {"24h", "12h"};
const TimeSettingTimeFormat kDefaultFormat = TimeSettingTimeFormat24h;
const SettingProviderEnumInterface kFormat = {kFormatNames, COUNT_OF(kFormatNames), 1, &kDefaultFormat};

// Each entry ties a key to its place in TimeSettingsV1. The third value is the context: the three
// integers pass their Range there, which in_range casts back without a check of its type.
const SettingProviderSetting kMembers[] = {
    {"is_enabled", &kEnabled, nullptr, offsetof(TimeSettingsV1, is_enabled), SettingProviderSettingTypeBool},
    {"server_address", &kServer, nullptr, offsetof(TimeSettingsV1, server_address), SettingProviderSettingTypeString},
    {"timezone", &kZone, nullptr, offsetof(TimeSettingsV1, timezone), SettingProviderSettingTypeCustom},
    {"boot_delay", &kBootDelayInt, &kBootDelay, offsetof(TimeSettingsV1, boot_delay), SettingProviderSettingTypeInt},
    {"background_sync_interval", &kBackgroundInt, &kBackgroundInterval, offsetof(TimeSettingsV1, background_sync_interval),
        SettingProviderSettingTypeInt},
    {"retry_sync_interval", &kRetryInt, &kRetryInterval, offsetof(TimeSettingsV1, retry_sync_interval),
        SettingProviderSettingTypeInt},
    {"time_format", &kFormat, nullptr, offsetof(TimeSettingsV1, time_format), SettingProviderSettingTypeEnum},
};
const SettingProviderStructInterface kSettings = {nullptr, kMembers, COUNT_OF(kMembers)};

/* Synchronisation. */

int32_t update_thread(void* context) {
    // Runs on a thread of its own, so the service keeps answering messages while the exchange
    // waits for the network. It works with a copy of the settings, and a server address changed
    // meanwhile counts from the next exchange.
    Time* time = static_cast<Time*>(context);
    TIZO_LOG_D(TIME_UPDATE_TAG, "Thread started");
    TimeSettingsV1 settings;
    time_get_settings(time, &settings);
    Network* network = static_cast<Network*>(tizo_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    uint64_t unix_ms = 0;
    TimeSntpResult result = time_sntp_query(settings.server_address, &unix_ms);
    /* The service sets the clock when it takes the report, so that automatic time turned off
     * meanwhile keeps the time the user set. */
    time->received_ms = unix_ms;
    // Taken right after the query, so that the network teardown below and the wait for the event
    // loop count as elapsed time when on_custom_event corrects the clock.
    time->received_tick = tizo_get_tick();
    network_deinit_current_thread(network);
    tizo_record_close(RECORD_NETWORK);
    // Comes after received_ms and received_tick are written, because the service reads both once
    // it sees the event. From then on another update may start, so this thread must not touch them
    // again.
    tizo_event_loop_set_custom_event(time->event_loop, result == TimeSntpResultOk ? TIME_EVENT_SYNC_OK : TIME_EVENT_SYNC_FAILED);
    TIZO_LOG_D(TIME_UPDATE_TAG, "Stopping thread...");
    return 0;
}

void on_update_thread_state(TizoThread* thread, TizoThreadState state, void* context) {
    UNUSED(context);
    if(state != TizoThreadStateStopped) return;
    TIZO_LOG_D(TIME_UPDATE_TAG, "Thread stopped");
    // Nobody joins the update thread, so it is released here, once it has stopped.
    tizo_thread_free(thread);
}

void start_update(Time* time) {
    // One exchange at a time: a trigger that comes during another is dropped, not queued.
    // on_custom_event clears the flag when the result arrives, which keeps received_ms and
    // received_tick with a single writer.
    if(time->is_time_update_ongoing) return;
    time->is_time_update_ongoing = true;
    // Remembered to tell two cases apart when the answer comes: automatic time turned off during
    // the exchange, where the answer is dropped, and an exchange begun with it off by a Wi-Fi
    // connection, where it is taken.
    time->update_began_enabled = time->settings.is_enabled;
    time->syncs_started++;
    TIZO_LOG_D(TIME_UPDATE_TAG, "Starting thread...");
    TizoThread* thread = tizo_thread_alloc_ex("TimeUpdate", 2048, update_thread, time);
    tizo_thread_set_state_callback(thread, on_update_thread_state);
    tizo_thread_start(thread);
}

// The timer fires once per start. The next run is set by schedule when the result of this exchange
// is known, so the interval counts from the result.
void on_timer(void* context) {
    Time* time = static_cast<Time*>(context);
    TIZO_LOG_T(TIME_TAG, "updating: background timer fired");
    start_update(time);
}

void sync_now(void* context) {
    start_update(static_cast<Time*>(context));
}

void schedule(Time* time, int seconds) {
    // With automatic time off nothing is started. The cast comes before the multiplication; the
    // longest interval, 172800 s, gives 172800000 ms, which fits 32 bits.
    if(time->settings.is_enabled) tizo_event_loop_timer_start(time->timer, (uint32_t)seconds * 1000U);
}

// Several events may arrive in one call. Results are handled before the Wi-Fi connection, because
// they clear is_time_update_ongoing; the other way round, start_update would drop the connection's
// exchange.
void on_custom_event(uint32_t events, void* context) {
    Time* time = static_cast<Time*>(context);
    // Neither the clock, the status nor the timer is touched here; the timer was stopped when the
    // setting was turned off.
    if((events & TIME_EVENT_SYNC_OK) && time->update_began_enabled && !time->settings.is_enabled) {
        TIZO_LOG_I(TIME_TAG, "SNTP time not taken: automatic time was turned off meanwhile");
        time->is_time_update_ongoing = false;
    } else if(events & TIME_EVENT_SYNC_OK) {
        // Adds the time since the reply arrived. At 1000 ticks a second, 40 ticks give 40 ms;
        // widening to 64 bits first keeps the product from overflowing.
        const uint64_t waited_ms = (uint64_t)(tizo_get_tick() - time->received_tick) * 1000 / tizo_kernel_get_tick_frequency();
        time_adjust_rtc(time->received_ms + waited_ms);
        TIZO_LOG_D(TIME_TAG, "SNTP time update successful");
        time->is_time_update_ongoing = false;
        schedule(time, time->settings.background_sync_interval);
        time->status = TimeStatusInSync;
    }
    if(events & TIME_EVENT_SYNC_FAILED) {
        TIZO_LOG_E(TIME_TAG, "SNTP time update failed");
        time->is_time_update_ongoing = false;
        // The clock stays as it is, and the next attempt uses the retry interval instead of the
        // background one.
        schedule(time, time->settings.retry_sync_interval);
        time->status = TimeStatusRetry;
    }
    /* Each connection synchronises once, automatic time on or off; only the schedule that
     * follows depends on it (schedule). */
    if(events & TIME_EVENT_WIFI_CONNECTED) start_update(time);
}

/* On "WifiSrv", with the cell locked: only notes the change and wakes the service. */
void on_wifi_state(const void* item, void* context) {
    Time* time = static_cast<Time*>(context);
    WifiState state = static_cast<const WifiInfo*>(item)->state;
    // Other fields of the Wi-Fi information may change while the state stays the same. Only a
    // change of state goes on, so staying connected does not trigger further exchanges.
    if(state == time->last_state) return;
    time->last_state = state;
    if(state == WifiStateConnected) {
        TIZO_LOG_T(TIME_TAG, "updating: wi-fi connected");
        // start_update works on fields without a lock, so it is left to the service's own thread.
        tizo_event_loop_set_custom_event(time->event_loop, TIME_EVENT_WIFI_CONNECTED);
    }
}

/* Messages. */

bool handle_get_settings(Time* time, void* data) {
    *static_cast<TimeSettingsV1*>(data) = time->settings;
    return true;
}

// Called by the saver. It writes the settings as they are at that moment, so a write that comes
// late stores the newest values.
bool write_settings(void* context) {
    const Time* time = static_cast<const Time*>(context);
    SettingProvider* provider = setting_provider_alloc(TIME_SETTINGS_PATH, TIME_SETTINGS_VERSION, nullptr, 0);
    const bool saved = setting_provider_save(provider, &time_settings_v1, &time->settings);
    setting_provider_free(provider);
    return saved;
}

/* The file, once the card that could not read it at start-up answers: what was changed since
 * stays, the rest comes from the file, and the schedule follows. */
bool read_settings(void* context) {
    Time* time = static_cast<Time*>(context);
    SettingProvider* provider = setting_provider_alloc(TIME_SETTINGS_PATH, TIME_SETTINGS_VERSION, nullptr, 0);
    const bool read = setting_provider_load_over(provider, &time_settings_v1, &time->settings, nullptr);
    setting_provider_free(provider);
    // Without a successful read nothing is published and the timer keeps running.
    if(!read) return false;
    tizo_state_set(time->state, &time->settings);
    // The boot delay may have been started from settings that had automatic time on; the file may
    // turn it off.
    if(!time->settings.is_enabled) tizo_event_loop_timer_stop(time->timer);
    return true;
}

/* Settings that break the rules change nothing; good ones are in force at once, and reach the
 * file once storage takes them. */
bool handle_set_settings(Time* time, void* data) {
    const TimeSettingsV1* settings = static_cast<const TimeSettingsV1*>(data);
    // Checked before anything is assigned, so a refused set leaves settings, file, subscribers and
    // timer alone.
    if(!setting_provider_internal_validate(&time_settings_v1, settings)) return false;
    time->settings = *settings;
    const bool saved = saver_save(time->saver);
    tizo_state_set(time->state, &time->settings);
    if(time->settings.is_enabled) {
        // Any accepted change synchronises while automatic time is on, even one of the time format
        // alone.
        tizo_event_loop_pend_callback(time->event_loop, sync_now, time);
    } else {
        // An exchange already running is not stopped; on_custom_event decides what becomes of its
        // answer.
        tizo_event_loop_timer_stop(time->timer);
    }
    // False here does not mean refused: the settings are in force and published, and only the save
    // did not report success.
    return saved;
}

bool handle_get_local_time(Time* time, void* data) {
    DateTimeMs now;
    tizo_hal_rtc_get_datetime(&now);
    LocalTime* local = static_cast<LocalTime*>(data);
    // The clock runs in UTC. The offset is worked out for this moment and returned with the local
    // time, so the caller can convert back.
    utz_get_current_offset(&time->settings.timezone, &now.dt, &local->offset);
    local->dt = utz_udatetime_add(now.dt, local->offset);
    return true;
}

typedef bool (*Handler)(Time* time, void* data);
// Indexed by the message type, so the order must match the type's values, and a new type needs its
// handler at the same position.
const Handler kHandlers[] = {handle_get_settings, handle_set_settings, handle_get_local_time};

void on_message(void* object, void* context) {
    UNUSED(object);
    Time* time = static_cast<Time*>(context);
    TimeMessage message;
    // Empties the queue without waiting, so control returns to the event loop as soon as no
    // message is left.
    while(tizo_message_queue_get(time->message_queue, &message, 0) == TizoStatusOk) {
        tizo_check((size_t)message.type < COUNT_OF(kHandlers));
        bool result = kHandlers[message.type](time, message.data);
        if(message.result) *message.result = result;
        // Last, because the sender waits on this lock, and the data and result pointers are its
        // own; after the unlock they must not be used.
        api_lock_unlock(message.api_lock);
    }
}

} // namespace

extern "C" {

const SettingProviderSetting time_settings_v1 = {nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};

void time_adjust_rtc(uint64_t unix_ms) {
    // Read before the clock is set, for the logged difference.
    uint64_t old_ms = tizo_hal_rtc_get_timestamp_ms();
    DateTimeMs exact = datetime_timestamp_ms_to_datetime(unix_ms);
    /* The reply was in range when it came; the wait since may carry it past 2099. */
    if(!tizo_hal_rtc_holds(&exact)) {
        TIZO_LOG_E(TIME_UPDATE_TAG, "Time outside the clock's years 2000-2099 not taken");
        return;
    }
    tizo_hal_rtc_set_datetime(&exact);
    TIZO_LOG_I(TIME_UPDATE_TAG, "Exact UTC time: %04hu-%02hhu-%02hhu %02hhu:%02hhu:%02hhu.%03hu", exact.dt.date.year,
        exact.dt.date.month, exact.dt.date.dayofmonth, exact.dt.time.hour, exact.dt.time.minute, exact.dt.time.second,
        exact.millis);
    bool forward = unix_ms >= old_ms;
    // The values are unsigned, so the smaller is taken from the larger and the sign is printed
    // apart: from 5000 to 3750 ms gives "-1.250".
    unsigned long long difference = forward ? unix_ms - old_ms : old_ms - unix_ms;
    TIZO_LOG_I(TIME_UPDATE_TAG, "RTC time adjusted by %c%llu.%03llu seconds", forward ? '+' : '-', difference / 1000,
        difference % 1000);
}

static Time* time_alloc(void) {
    Time* time = static_cast<Time*>(tizo_malloc(sizeof(Time)));
    // Flags and counters start at zero, so no update counts as running.
    memset(time, 0, sizeof(*time));
    time->status = TimeStatusBoot;
    time->event_loop = tizo_event_loop_alloc();
    time->message_queue = tizo_message_queue_alloc(TIME_QUEUE_DEPTH, sizeof(TimeMessage));
    tizo_event_loop_subscribe_message_queue(time->event_loop, time->message_queue, TizoEventLoopEventIn, on_message, time);
    time->timer = tizo_event_loop_timer_alloc(time->event_loop, on_timer, TizoEventLoopTimerTypeOnce, time);
    tizo_event_loop_set_custom_event_callback(time->event_loop, on_custom_event, time);

    time->saver = saver_alloc(time->event_loop, TIME_TAG, "the time settings", write_settings, time);
    SettingProvider* provider = setting_provider_alloc(TIME_SETTINGS_PATH, TIME_SETTINGS_VERSION, nullptr, 0);
    setting_provider_load(provider, &time_settings_v1, &time->settings);
    // If the file could not be read, the service starts with what it has, and the saver calls
    // read_settings later.
    if(setting_provider_file_unread(provider)) saver_read_later(time->saver, read_settings);
    setting_provider_free(provider);
    time->state = tizo_state_alloc(sizeof(TimeSettingsV1));
    // Filled before the record exists, so whoever opens the service finds the loaded settings.
    tizo_state_set(time->state, &time->settings);
    schedule(time, time->settings.boot_delay);

    time->wifi = static_cast<Wifi*>(tizo_record_open("wifi"));
    // From here on_wifi_state may run on another thread, so the event loop and its callback have
    // to be ready first.
    tizo_state_subscribe(wifi_get_state(time->wifi), on_wifi_state, time);
    return time;
}

int32_t time_srv(void* context) {
    UNUSED(context);
    TIZO_LOG_I(TIME_TAG, "Service starting...");
    Time* time = time_alloc();
    tizo_record_create("time", time);
    tizo_event_loop_run(time->event_loop);
    // The loop is meant to run forever; coming back from it is treated as a fatal error.
    tizo_crash("TimeSrv loop ended");
}

} // extern "C"
