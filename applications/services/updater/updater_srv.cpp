/* "UpdaterSvc": the settings, the checks and the automatic update, and the installation steps,
 * each run on this thread in queue order. */
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cli_intercom.h>
#include <core/mutex_guard.h>
#include <power.h>
#include <tar_archive.h>
#include <time_service.h>
#include <tizo_hal_nvm.h>
#include <tizo_hal_power.h>
#include <toolbox.h>
#include <update_stage.h>
#include <version.h>

#include "updater_i.h"

#define TAG UPDATER_TAG

namespace {

/* The target's word (updater_set_default_server_reachable). */
std::atomic<bool> g_default_server_reachable{true};

/* Deep enough for two abort requests and the done message: aborts never take the last place, so
 * the done message, put from "Init" without waiting, always finds room. */
constexpr uint32_t kDownloadQueueDepth = 3;
// One bit for each outcome, so that an event set before the loop has handled the other does not
// overwrite it.
constexpr uint32_t kCustomEventCheckSuccess = 1u << 0;
constexpr uint32_t kCustomEventCheckFailure = 1u << 1;
/* How long a rule that reads the co-processor's information waits per look; the information itself
 * is given up on a few seconds after the start when it has not come. */
constexpr uint32_t kSlInfoSettleMs = 1000;

// Both bounds are themselves allowed values.
struct IntMinMaxValidationContext {
    int min;
    int max;
};

// Reads the range from the setting's context without a null check, so a row that uses this
// validator must carry one; the four integer rows of kMembers do.
bool int_in_range(const SettingProviderSetting* setting, int value) {
    const IntMinMaxValidationContext* range = static_cast<const IntMinMaxValidationContext*>(setting->context);
    return value >= range->min && value <= range->max;
}

// In milliseconds: from 1 minute to 20 minutes after the start.
const IntMinMaxValidationContext kStartupRange = {60000, 1200000};
// In milliseconds: 1 hour to 20 hours.
const IntMinMaxValidationContext kIntervalRange = {3600000, 72000000};
// Minutes since midnight, 00:00 to 23:59. A window that ends at midnight is written with end 0,
// not 1440: start 1320 and end 0 covers 22:00 to 23:59 through the wrap in updater_is_in_window.
const IntMinMaxValidationContext kMinuteRange = {0, 1439};
const SettingProviderStringInterface kCheckUrl = {nullptr, UPDATER_DEFAULT_CHECK_URL, UPDATER_CHECK_URL_SIZE};
const SettingProviderStringInterface kChannel = {nullptr, "release", UPDATER_CHECK_CHANNEL_ID_SIZE};
// Ten minutes by default, in the middle of the allowed range.
const SettingProviderIntInterface kStartup = {int_in_range, 600000};
// Five hours by default.
const SettingProviderIntInterface kInterval = {int_in_range, 18000000};
const SettingProviderBoolInterface kEnabled = {true};
// With kWindowEnd this makes the default window 02:00 up to, but not including, 05:00.
const SettingProviderIntInterface kWindowStart = {int_in_range, 120};
const SettingProviderIntInterface kWindowEnd = {int_in_range, 300};

// Each row ties a name in the settings file to a field by its offset and type. The type must match
// the field in UpdaterSettings, since the offset alone tells nothing about what lies there;
// changing a name leaves the value in existing files unread.
const SettingProviderSetting kMembers[] = {
    {"check_url", &kCheckUrl, nullptr, offsetof(UpdaterSettings, check_url), SettingProviderSettingTypeString},
    {"check_channel_id", &kChannel, nullptr, offsetof(UpdaterSettings, check_channel_id), SettingProviderSettingTypeString},
    {"check_startup_interval", &kStartup, &kStartupRange, offsetof(UpdaterSettings, check_startup_interval),
        SettingProviderSettingTypeInt},
    {"check_interval", &kInterval, &kIntervalRange, offsetof(UpdaterSettings, check_interval), SettingProviderSettingTypeInt},
    {"autoupdate_enabled", &kEnabled, nullptr, offsetof(UpdaterSettings, autoupdate_enabled), SettingProviderSettingTypeBool},
    {"autoupdate_interval_start", &kWindowStart, &kMinuteRange, offsetof(UpdaterSettings, autoupdate_interval_start),
        SettingProviderSettingTypeInt},
    {"autoupdate_interval_end", &kWindowEnd, &kMinuteRange, offsetof(UpdaterSettings, autoupdate_interval_end),
        SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kSettings = {nullptr, kMembers, COUNT_OF(kMembers)};

// Null and empty text both mean "use the default". The returned pointer lives no longer than text
// does.
const char* cstr_or(const TizoString* text, const char* fallback) {
    return text && !tizo_string_empty(text) ? tizo_string_get_cstr(text) : fallback;
}

/* Changes the update state in place; its subscribers hear of it once. */
template <typename Change>
void change_state(Updater* updater, Change change) {
    UpdaterUpdateState* state = static_cast<UpdaterUpdateState*>(tizo_state_acquire(updater->update_state));
    change(state);
    tizo_state_release(updater->update_state);
}

/* The default platform rows. */

uint8_t default_battery_charge(Updater* updater) {
    PowerInfo info;
    power_get_info(static_cast<Power*>(updater->power), &info);
    return info.charge;
}

bool default_usb_connected(Updater* updater) {
    return power_is_usb_connected(static_cast<Power*>(updater->power));
}

// Local time as minutes since midnight, the unit of the window settings: 02:30 gives 150.
int default_local_minutes(void) {
    Time* time = static_cast<Time*>(tizo_record_open("time"));
    const LocalTime now = time_get_local_time(time);
    tizo_record_close("time");
    return now.dt.time.hour * 60 + now.dt.time.minute;
}

// A service that has not published its record yet is reported as not ready, so callers handle both
// cases in one way.
SlInfoStatus default_sl_info_value(const char* key, char* value, size_t size) {
    if(!tizo_record_exists("sl_info")) return SlInfoStatusNotReady;
    SlInfo* info = static_cast<SlInfo*>(tizo_record_open("sl_info"));
    const SlInfoStatus status = sl_info_get_value(info, key, value, size);
    tizo_record_close("sl_info");
    return status;
}

// Waits in two stages: first for the record to appear, then for its information to arrive or be
// given up. The result is never "coming", so a caller can take it as final.
SlInfoReadiness default_sl_info_settled(void) {
    /* The record comes from a start-up hook, run just after the services. */
    SlInfo* info = nullptr;
    // Looks every 10 ms and gives up after 100 delays, when waited reaches 1000.
    for(uint32_t waited = 0; !(info = static_cast<SlInfo*>(tizo_record_try_open("sl_info"))); waited += 10) {
        if(waited >= kSlInfoSettleMs) return SlInfoReadinessAway;
        tizo_delay_ms(10);
    }
    SlInfoReadiness readiness = SlInfoReadinessComing;
    while(readiness == SlInfoReadinessComing) readiness = sl_info_wait_ready(info, kSlInfoSettleMs);
    tizo_record_close("sl_info");
    return readiness;
}

// Storage is shut down before the reset so that pending writes reach the volume. The record is
// left open, as nothing runs after the reset.
void default_shutdown_and_reset(void) {
    storage_common_shutdown(static_cast<Storage*>(tizo_record_open(RECORD_STORAGE)));
    tizo_hal_power_reset();
}

// Does nothing; it lets updater_restart_into_update call the hook without asking whether one is
// set.
void no_power_cut(const char* step) {
    UNUSED(step);
}

// False means the free space is unknown, and handle_download then sets no size limit.
bool default_ext_free_space(Updater* updater, uint64_t* bytes) {
    return storage_common_fs_info(updater->storage, STORAGE_EXT_PATH_PREFIX, nullptr, bytes, nullptr) == FSE_OK;
}

// The values are matched to the members of UpdaterPlatform by position, so a member added or moved
// there has to be added or moved here.
const UpdaterPlatform kDefaultPlatform = {default_battery_charge, default_usb_connected, default_local_minutes,
    default_sl_info_value, default_sl_info_settled, cli_command_sl_cli_send_command_get_response,
    default_shutdown_and_reset, no_power_cut, default_ext_free_space, UPDATE_CHECK_DEADLINE_MS,
    UPDATER_DOWNLOAD_DEADLINE_MS, UPDATER_AUTOUPDATE_PERIOD_MS, UPDATER_REFUSAL_HOLD_MS};

/* Download. */

void on_download_status(const FetchLoaderStatus* status, void* context) {
    change_state(static_cast<Updater*>(context), [status](UpdaterUpdateState* s) {
        s->event = UpdaterUpdateEventActionProgress;
        s->total_size = status->total_download_size;
        s->received_size = status->received_download_size;
        s->speed_bytes_per_sec = status->speed_bytes_per_sec;
    });
}

/* The client's texts: "Connecting to server..." as it starts, then its errors ("Error: ..."). */
void on_download_state(const TizoString* text, void* context) {
    // The text goes to the update state's detail, and an error among the texts is also marked as
    // the reason, so that dispatch does not replace it with the general status text when the step
    // ends.
    Updater* updater = static_cast<Updater*>(context);
    change_state(updater, [updater, text](UpdaterUpdateState* s) {
        s->event = UpdaterUpdateEventDetailChange;
        // strncpy adds no terminator when the text fills the whole length, so the next line writes
        // one in the extra place at the end.
        strncpy(s->detail, tizo_string_get_cstr(text), UPDATER_DETAIL_MAX_LENGTH);
        s->detail[UPDATER_DETAIL_MAX_LENGTH] = '\0';
        if(strncmp(s->detail, "Error", 5) == 0) updater->detail_is_reason = true;
    });
}

// Translates the loader's outcome and hands it to handle_download, which is waiting on the queue.
// An outcome that no case names stays an unknown failure.
void on_download_done(FetchLoaderDoneStatus done, void* context) {
    Updater* updater = static_cast<Updater*>(context);
    DownloadQueueMessage message = {false, UpdaterStatusUnknownFailure};
    switch(done) {
    case FetchLoaderDoneStatusSuccess: message.status = UpdaterStatusOk; break;
    case FetchLoaderDoneStatusFailure: message.status = UpdaterStatusDownloadFailure; break;
    case FetchLoaderDoneStatusAbort: message.status = UpdaterStatusDownloadAbort; break;
    case FetchLoaderDoneStatusTooLarge: message.status = UpdaterStatusDownloadNoSpace; break;
    }
    // handle_download has no other way to learn that the loader has finished, so a message that
    // cannot be put is treated as fatal instead of being dropped.
    tizo_check(tizo_message_queue_put(updater->download_queue, &message, 0) == TizoStatusOk);
}

// Occupies the service's thread until the loader has reported its end, so messages in the
// service's own queue wait meanwhile. That is why an abort arrives through download_queue, which
// this loop reads itself. The deadline ends the download the same way an abort does, and in both
// cases the loader is freed only after its done message.
UpdaterStatus handle_download(Updater* updater, UpdaterMessage* message) {
    const char* url = tizo_string_get_cstr(message->first);
    const char* path = cstr_or(message->second, UPDATER_BUNDLE_PATH);
    TIZO_LOG_D(TAG, "Downloading update bundle from %s into %s", url, path);
    // Numbers and text of an earlier download in the session would otherwise be shown until the
    // first progress report.
    change_state(updater, [](UpdaterUpdateState* s) {
        s->total_size = 0;
        s->received_size = 0;
        s->speed_bytes_per_sec = 0;
        s->detail[0] = '\0';
    });
    FetchLoader* loader = fetch_loader_alloc();
    fetch_loader_set_status_callback(loader, on_download_status, updater);
    fetch_loader_set_state_callback(loader, on_download_state, updater);
    fetch_loader_set_done_callback(loader, on_download_done, updater);
    /* A bundle that would fill the volume is refused by its announced length before a byte is
     * written, and one without a length is stopped at the same mark. */
    uint64_t free_bytes = 0;
    if(updater_platform.ext_free_space(updater, &free_bytes)) {
        // With 10 MiB free the limit is 8 MiB. With 2 MiB or less the unsigned subtraction would
        // give 0 or wrap to a huge number, so the limit becomes a single byte and practically any
        // bundle is refused.
        const uint64_t room = free_bytes > UPDATER_FREE_SPACE_MARGIN ? free_bytes - UPDATER_FREE_SPACE_MARGIN : 1;
        fetch_loader_set_size_limit(loader, room);
    }
    updater->download_loader = loader;
    UpdaterStatus status = UpdaterStatusDownloadFailure;
    bool late = false;
    // A loader that does not start is not waited for; status then keeps its first value, a
    // download failure.
    if(fetch_loader_run(loader, url, path)) {
        const uint32_t deadline = tizo_get_tick() + updater_platform.download_deadline_ms;
        for(;;) {
            DownloadQueueMessage queued;
            // The signed difference stays right when the tick counter wraps: with the deadline at
            // 5 and the tick at 0xFFFFFFFB, it gives 10 ms left.
            const int32_t left = (int32_t)(deadline - tizo_get_tick());
            if(late || left <= 0) {
                /* Past the deadline the done message comes within the loader's stop limit. */
                tizo_message_queue_get(updater->download_queue, &queued, TizoWaitForever);
            } else if(tizo_message_queue_get(updater->download_queue, &queued, (uint32_t)left) != TizoStatusOk) {
                // The wait ran out: the loader is told to end, and the next round waits for its
                // done message without a limit. Leaving at once would free the loader while it is
                // still at work.
                late = true;
                fetch_loader_forced_done(loader);
                continue;
            }
            if(!queued.is_abort_request) {
                // A download ended by the deadline counts as a timeout whatever the loader itself
                // calls its end.
                status = late ? UpdaterStatusDownloadTimeout : queued.status;
                break;
            }
            /* Ends the download (its file removed); the done message follows. */
            fetch_loader_forced_done(loader);
        }
    }
    // These two causes are found by limits set here, so the loader's last text may not explain
    // them. Their own text replaces it and is marked as the reason.
    if(status == UpdaterStatusDownloadTimeout || status == UpdaterStatusDownloadNoSpace) {
        const char* why = updater_get_status_string(status);
        change_state(updater, [updater, why](UpdaterUpdateState* s) {
            s->event = UpdaterUpdateEventDetailChange;
            snprintf(s->detail, sizeof(s->detail), "%s", why);
            updater->detail_is_reason = true;
        });
    }
    // Cleared before the loader is freed, so the field does not point to freed memory.
    updater->download_loader = nullptr;
    fetch_loader_free(loader);
    switch(status) {
    case UpdaterStatusOk: TIZO_LOG_D(TAG, "Update bundle downloaded successfully"); break;
    case UpdaterStatusDownloadFailure: TIZO_LOG_E(TAG, "Failed to download update bundle from %s into %s", url, path); break;
    case UpdaterStatusDownloadAbort: TIZO_LOG_D(TAG, "Update bundle download aborted"); break;
    case UpdaterStatusDownloadNoSpace: TIZO_LOG_E(TAG, "The update bundle from %s does not fit in the free space", url); break;
    case UpdaterStatusDownloadTimeout: TIZO_LOG_E(TAG, "The update bundle download from %s took too long", url); break;
    default: TIZO_LOG_D(TAG, "Update bundle download caused unknown failure"); break;
    }
    return status;
}

/* SHA-256. */

bool is_sha256_text(const char* text) {
    // A SHA-256 is 32 bytes, two hexadecimal digits each.
    if(strlen(text) != 64) return false;
    for(const char* c = text; *c; c++) {
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if(!isxdigit((unsigned char)*c)) return false;
    }
    return true;
}

// A missing hash becomes an empty text, which fails the length test. The tests run left to right,
// so a malformed hash is refused before the file is read, and the comparison sees a computed hash
// only when the calculation succeeded.
UpdaterStatus handle_verify_sha(Updater* updater, UpdaterMessage* message) {
    const char* path = cstr_or(message->first, UPDATER_BUNDLE_PATH);
    const char* expected = message->second ? tizo_string_get_cstr(message->second) : "";
    TIZO_LOG_D(TAG, "Verifying SHA256 checksum of %s", path);
    TizoString* actual = tizo_string_alloc();
    File* file = storage_file_alloc(updater->storage);
    /* The text comes from the update directory in whatever case its publisher wrote it; an empty
     * or malformed one proves nothing and is refused like a wrong one. */
    const bool ok = is_sha256_text(expected) && sha256_string_calc_file(file, path, actual, nullptr) &&
                    strcasecmp(tizo_string_get_cstr(actual), expected) == 0;
    storage_file_free(file);
    tizo_string_free(actual);
    if(!ok) {
        TIZO_LOG_E(TAG, "SHA256 checksum verification failed for %s", path);
        return UpdaterStatusShaMismatch;
    }
    TIZO_LOG_D(TAG, "SHA256 checksum verified successfully");
    return UpdaterStatusOk;
}

/* Unpack. */

UpdaterStatus handle_unpack(Updater* updater, UpdaterMessage* message) {
    const char* bundle = cstr_or(message->first, UPDATER_BUNDLE_PATH);
    const char* staging = cstr_or(message->second, UPDATER_STAGING_PATH);
    TIZO_LOG_D(TAG, "Unpacking update bundle from %s into %s", bundle, staging);
    if(storage_dir_exists(updater->storage, staging)) {
        TIZO_LOG_D(TAG, "Cleaning up staging directory recursively...");
        storage_simply_remove_recursive(updater->storage, staging);
    }
    TIZO_LOG_D(TAG, "Creating staging directory...");
    // The second look catches a removal that did not succeed. Unpacking over the remains would
    // combine two bundles, so the step fails instead.
    if(storage_dir_exists(updater->storage, staging) || path_recursive_create_dir(updater->storage, staging) != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to create staging directory %s", staging);
        return UpdaterStatusUnpackCreateStagingDirectoryFailure;
    }
    TarArchive* archive = tar_archive_alloc(updater->storage);
    UpdaterStatus status = UpdaterStatusOk;
    if(!tar_archive_open(archive, bundle, TarOpenModeReadAuto)) {
        TIZO_LOG_E(TAG, "Failed to open %s as .tar archive", bundle);
        status = UpdaterStatusUnpackArchiveOpenFailure;
    } else if(!tar_archive_unpack_to(archive, staging, nullptr)) {
        TIZO_LOG_E(TAG, "Failed to unpack %s contents into %s", bundle, staging);
        status = UpdaterStatusUnpackArchiveUnpackFailure;
    }
    tar_archive_free(archive);
    if(status != UpdaterStatusOk) return status;
    // Filled in only on success, and only for a caller that asked: for a staging folder "/x" it
    // names update.json inside "/x".
    if(message->manifest_out) path_concat(staging, "update.json", message->manifest_out);
    TIZO_LOG_D(TAG, "Update bundle unpacked successfully");
    return UpdaterStatusOk;
}

/* Prepare. */

bool write_session_file(const UpdaterSessionConfig& session) {
    JsonConfig* config = json_config_alloc();
    const JsonConfigStatus opened = json_config_open(config, UPDATER_SESSION_FILE_PATH);
    // A missing file is the ordinary first case and is created; any other trouble with opening it
    // stops the write.
    bool ok = opened == JsonConfigStatusOk || opened == JsonConfigStatusMissing;
    if(ok) {
        json_config_write_bool(config, "do_update_u5_firmware", session.do_update_u5_firmware);
        json_config_write_bool(config, "do_update_917_firmware", session.do_update_917_firmware);
        json_config_write_bool(config, "do_update_917_radio_stack", session.do_update_917_radio_stack);
        json_config_write_bool(config, "do_update_resources", session.do_update_resources);
        json_config_write_bool(config, "do_format_external", session.do_format_external);
        /* A new installation: what a stage before it left here is not this one's. */
        json_config_write_str(config, UPDATE_SESSION_STAGE_STATE_KEY, UPDATE_STAGE_STATE_PREPARED);
        // Without the reset, starts and restarts counted for an earlier installation would use up
        // the new one's limit, and its result could be reported as this one's.
        json_config_write_int(config, UPDATE_SESSION_STAGE_ATTEMPTS_KEY, 0);
        json_config_write_int(config, UPDATE_SESSION_STAGE_RESTARTS_KEY, 0);
        json_config_write_str(config, UPDATE_SESSION_STAGE_DONE_KEY, "");
        json_config_write_str(config, UPDATE_SESSION_STAGE_RESULT_KEY, "");
    }
    // The free stands first so that it runs even when ok is false; it also reports whether the
    // changes were written.
    return json_config_free(config) != JsonConfigStatusError && ok;
}

UpdaterStatus handle_prepare(Updater* updater, UpdaterMessage* message) {
    return updater_prepare_now(updater, cstr_or(message->first, UPDATER_MANIFEST_PATH), message->force, message->wipe_external);
}

// The restart does not return on the device. Where it does return, no installation took place,
// hence the failure status.
UpdaterStatus handle_apply(Updater* updater, UpdaterMessage* message) {
    UNUSED(message);
    updater_restart_into_update(updater);
    return UpdaterStatusUnknownFailure;
}

/* Sessions, checks, settings. */

UpdaterStatus handle_session_start(Updater* updater, UpdaterMessage* message) {
    UNUSED(message);
    updater->applied = false;
    updater->staged = false;
    change_state(updater, [](UpdaterUpdateState* s) {
        memset(s, 0, sizeof(*s));
        s->event = UpdaterUpdateEventSessionStart;
        s->action = UpdaterUpdateActionNone;
        s->status = UpdaterStatusOk;
    });
    return UpdaterStatusOk;
}

// Removes the files first, then announces the end, and gives the session back last. In that order
// a new session cannot begin a download while the leftovers of this one are still being deleted.
UpdaterStatus handle_session_stop(Updater* updater, UpdaterMessage* message) {
    /* A session that did not restart into the update refused or failed it, or was stopped: none
     * of what it staged will be installed. */
    if(!updater->applied && updater->staged) updater_remove_leftovers(updater, false);
    change_state(updater, [](UpdaterUpdateState* s) { s->event = UpdaterUpdateEventSessionStop; });
    if(message->release_session) tizo_semaphore_release(updater->update_lock);
    return UpdaterStatusOk;
}

UpdaterStatus handle_check(Updater* updater, UpdaterMessage* message) {
    UNUSED(message);
    return updater_start_check(updater);
}

UpdaterStatus handle_get_settings(Updater* updater, UpdaterMessage* message) {
    updater_get_settings(updater, message->settings);
    return UpdaterStatusOk;
}

// Sets both timers from the settings in force. After a change of settings the next check comes
// after the start-up interval, not the longer one; a successful check then moves to
// check_interval. A periodic timer already running starts its period afresh.
void apply_timers(Updater* updater) {
    UpdaterSettings settings;
    updater_get_settings(updater, &settings);
    tizo_event_loop_timer_start(updater->check_timer, (uint32_t)settings.check_startup_interval);
    if(settings.autoupdate_enabled) {
        tizo_event_loop_timer_start(updater->autoupdate_timer, updater_platform.autoupdate_period_ms);
    } else {
        tizo_event_loop_timer_stop(updater->autoupdate_timer);
    }
}

// The message carries no settings: the values are read when it is handled, so several queued in a
// row each apply the latest ones.
UpdaterStatus handle_set_settings(Updater* updater, UpdaterMessage* message) {
    UNUSED(message);
    apply_timers(updater);
    return UpdaterStatusOk;
}

typedef UpdaterStatus (*Handler)(Updater* updater, UpdaterMessage* message);

// An action of None means that the message is not a step of an installation: dispatch then
// publishes no beginning and no end for it.
struct HandlerRow {
    Handler handler;
    UpdaterUpdateAction action;
};

// Indexed by MessageType, so the rows must stay in the order of that enumeration; a row out of
// place would run another message's handler.
const HandlerRow message_handlers[MessageTypeCount] = {
    {handle_session_start, UpdaterUpdateActionNone},
    {handle_session_stop, UpdaterUpdateActionNone},
    {handle_download, UpdaterUpdateActionDownload},
    {handle_verify_sha, UpdaterUpdateActionShaVerification},
    {handle_unpack, UpdaterUpdateActionUnpack},
    {handle_prepare, UpdaterUpdateActionInstallationPrepare},
    {handle_apply, UpdaterUpdateActionInstallationApply},
    {handle_check, UpdaterUpdateActionNone},
    {handle_get_settings, UpdaterUpdateActionNone},
    {handle_set_settings, UpdaterUpdateActionNone},
};

// Runs one message from start to finish: marks the session, publishes the beginning, calls the
// handler, publishes the outcome, frees the texts and wakes a waiting caller. It belongs on the
// service's thread; on_check_timer, which already runs there, calls it directly without the queue.
void dispatch(Updater* updater, UpdaterMessage* message) {
    // The type is used as an index just below, so a value outside the table must not get past
    // here.
    tizo_check((size_t)message->type < MessageTypeCount);
    const HandlerRow& row = message_handlers[message->type];
    // Set before the handler runs, because a step that fails halfway has already written files for
    // the session's stop to remove. The hash check only reads, and the apply stages nothing.
    if(row.action == UpdaterUpdateActionDownload || row.action == UpdaterUpdateActionUnpack ||
       row.action == UpdaterUpdateActionInstallationPrepare) {
        updater->staged = true;
    }
    if(row.action != UpdaterUpdateActionNone) {
        change_state(updater, [updater, &row](UpdaterUpdateState* s) {
            s->event = UpdaterUpdateEventActionBegin;
            s->status = UpdaterStatusMivo;
            s->action = row.action;
            // Cleared with the beginning of each step, so a reason left by an earlier one does not
            // hide this step's failure.
            updater->detail_is_reason = false;
        });
    }
    const UpdaterStatus status = row.handler(updater, message);
    if(row.action != UpdaterUpdateActionNone) {
        // The outcome and its explanation are published under one hold, so a subscriber does not
        // see a failure with the previous text.
        change_state(updater, [updater, status](UpdaterUpdateState* s) {
            s->event = UpdaterUpdateEventActionDone;
            s->status = status;
            /* What the download client said last ("Connecting to server...") is no word on a
             * step that failed after it: the detail says the failure. */
            if(status != UpdaterStatusOk && !updater->detail_is_reason) {
                snprintf(s->detail, sizeof(s->detail), "%s", updater_get_status_string(status));
            }
        });
    }
    // The handler may use these texts while it runs but must not keep pointers into them.
    if(message->first) tizo_string_free(message->first);
    if(message->second) tizo_string_free(message->second);
    if(message->api_lock) {
        // The result goes first: once unlocked, the caller may return, and the place it gave for
        // the result goes with it.
        if(message->result_status) *message->result_status = status;
        api_lock_unlock(message->api_lock);
    }
}

// Empties the queue without waiting, so one wake-up serves several messages.
void on_message(void* object, void* context) {
    UNUSED(object);
    Updater* updater = static_cast<Updater*>(context);
    UpdaterMessage message;
    while(tizo_message_queue_get(updater->message_queue, &message, 0) == TizoStatusOk) dispatch(updater, &message);
}

/* Refused bundles. */

/* What is wrong with the bundle itself, so that fetching it again would fail the same way; a
 * failed download, a full volume or a storage fault may pass another time. */
bool is_bundle_fault(UpdaterStatus status) {
    switch(status) {
    case UpdaterStatusShaMismatch:
    case UpdaterStatusUnpackArchiveOpenFailure:
    case UpdaterStatusUnpackArchiveUnpackFailure:
    case UpdaterStatusInstallationPrepareManifestNotFound:
    case UpdaterStatusInstallationPrepareManifestInvalid:
    case UpdaterStatusInstallationPrepareSecurityMismatch: return true;
    default: return false;
    }
}

/* Under check_info_mutex: the refused offer is the one the directory at directory makes now. */
bool refusal_is_offered(const Updater* updater, const char* directory) {
    return updater->refused && tizo_string_equal_str(updater->refused_directory, directory) &&
           tizo_string_equal(updater->refused_version, updater->check_version) &&
           tizo_string_equal(updater->refused_url, updater->check_url) &&
           tizo_string_equal(updater->refused_sha256, updater->check_sha256);
}

/* Under check_info_mutex: the check detail that says why the offer is not taken. */
void refusal_detail(const Updater* updater, char* out, size_t size) {
    snprintf(out, size, "%s refused: %s; tried again once another is offered or after a day",
        tizo_string_get_cstr(updater->refused_version), updater_get_status_string(updater->refused_status));
}

// Changes the text alone; the result and the event of the last check stay as they are.
void set_check_detail(Updater* updater, const char* detail) {
    UpdaterCheckState* state = static_cast<UpdaterCheckState*>(tizo_state_acquire(updater->check_state));
    snprintf(state->detail, sizeof(state->detail), "%s", detail);
    tizo_state_release(updater->check_state);
}

/* After an installation failed for a fault of its bundle: when it was the directory's offer, the
 * offer is refused from now on. */
void refuse_offer(Updater* updater, const char* url, const char* sha256, UpdaterStatus status) {
    UpdaterSettings settings;
    // Read before check_info_mutex is taken, so the two mutexes are not held together.
    updater_get_settings(updater, &settings);
    char detail[UPDATER_DETAIL_MAX_LENGTH + 1];
    std::string version;
    {
        TizoMutexGuard guard(updater->check_info_mutex);
        if(!tizo_string_equal_str(updater->check_url, url) || !tizo_string_equal_str(updater->check_sha256, sha256)) return;
        updater->refused = true;
        updater->refused_status = status;
        updater->refused_at = tizo_get_tick();
        tizo_string_set_str(updater->refused_directory, settings.check_url);
        tizo_string_set(updater->refused_version, updater->check_version);
        tizo_string_set(updater->refused_url, updater->check_url);
        tizo_string_set(updater->refused_sha256, updater->check_sha256);
        // The texts are made while the lock keeps the offer steady; the log and the state change
        // then use the copies after its release.
        refusal_detail(updater, detail, sizeof(detail));
        version = tizo_string_get_cstr(updater->refused_version);
    }
    TIZO_LOG_W(TAG, "Bundle of %s refused (%s): not fetched again until the directory offers another or a day has passed",
        version.c_str(), updater_get_status_string(status));
    set_check_detail(updater, detail);
}

/* Whether the automatic update leaves the offer in force: refused, and the hold not yet over.
 * Another offer, or the hold's end, lifts the refusal. */
bool offer_is_refused(Updater* updater, const char* directory) {
    bool lifted = false;
    bool held = false;
    {
        TizoMutexGuard guard(updater->check_info_mutex);
        if(!updater->refused) return false;
        if(!refusal_is_offered(updater, directory) ||
            tizo_time_since(tizo_get_tick(), updater->refused_at) >= updater_platform.refusal_hold_ms) {
            updater->refused = false;
            lifted = true;
        } else {
            held = true;
            TIZO_LOG_D(TAG, "Autoupdate: skipped, %s failed its checks (%s)", tizo_string_get_cstr(updater->refused_version),
                updater_get_status_string(updater->refused_status));
        }
    }
    // Done after the lock is released, so subscribers are not informed while the offer is locked.
    if(lifted) set_check_detail(updater, "");
    return held;
}

/* Checks. */

void on_check_done(bool success, const UpdaterCheckerInfo* info, void* context) {
    Updater* updater = static_cast<Updater*>(context);
    UpdaterCheckResult result = UpdaterCheckResultFailure;
    if(success) {
        result = strcmp(info->version, updater_get_active_version()) == 0 ? UpdaterCheckResultNotAvailable
                                                                           : UpdaterCheckResultAvailable;
        // Without a new offer the old details stay in their fields; the published result says
        // whether they count.
        if(result == UpdaterCheckResultAvailable) {
            TizoMutexGuard guard(updater->check_info_mutex);
            tizo_string_set_str(updater->check_version, info->version);
            tizo_string_set_str(updater->check_url, info->url);
            tizo_string_set_str(updater->check_id, info->id);
            tizo_string_set_str(updater->check_sha256, info->sha256);
            tizo_string_set_str(updater->check_changelog, info->changelog);
        }
    }
    UpdaterCheckState state = {result, UpdaterCheckEventStop, ""};
    // The checker may give no reason, which becomes an empty text.
    if(!success) snprintf(state.detail, sizeof(state.detail), "%s", info->failure ? info->failure : "");
    if(success) {
        UpdaterSettings settings;
        updater_get_settings(updater, &settings);
        TizoMutexGuard guard(updater->check_info_mutex);
        /* The directory that offers another (or nothing newer) lifts a refusal at once. */
        if(result == UpdaterCheckResultAvailable && refusal_is_offered(updater, settings.check_url)) {
            refusal_detail(updater, state.detail, sizeof(state.detail));
        } else {
            updater->refused = false;
        }
    }
    // Result, event and detail are replaced together, so no reader sees the new result with the
    // old text.
    tizo_state_set(updater->check_state, &state);
    // The timers are the service loop's, so this callback only signals the outcome and
    // on_custom_event sets the next check.
    tizo_event_loop_set_custom_event(updater->event_loop, success ? kCustomEventCheckSuccess : kCustomEventCheckFailure);
}

// Success is looked at first, so it decides the interval when both bits have gathered.
void on_custom_event(uint32_t events, void* context) {
    Updater* updater = static_cast<Updater*>(context);
    if(events & kCustomEventCheckSuccess) {
        UpdaterSettings settings;
        updater_get_settings(updater, &settings);
        tizo_event_loop_timer_start(updater->check_timer, (uint32_t)settings.check_interval);
    } else if(events & kCustomEventCheckFailure) {
        // No interval is given, so the timer repeats the one it was last started with: a first
        // check that fails after ten minutes is tried again ten minutes later, while one that
        // fails after an earlier success waits the longer interval.
        tizo_event_loop_timer_restart(updater->check_timer);
    }
}

// Already on the service's thread, so the message is handled on the spot. It has no texts and no
// lock, since nobody waits for its result.
void on_check_timer(void* context) {
    Updater* updater = static_cast<Updater*>(context);
    UpdaterMessage message = {};
    message.type = MessageTypeCheckForUpdate;
    dispatch(updater, &message);
}

void on_autoupdate_timer(void* context) {
    updater_autoupdate_tick(static_cast<Updater*>(context));
}

// Has a thread of its own because each waiting call blocks until the service has handled its
// message; on "UpdaterSvc" that would be a wait for itself. The session must have been started
// beforehand, and this thread stops it at the end, whatever the outcome.
int32_t install_thread(void* context) {
    Updater* updater = static_cast<Updater*>(context);
    // These pointers reach into the updater's own texts, which hold still because a new
    // installation sets them only once it has the session.
    const char* url = tizo_string_get_cstr(updater->install_url);
    const char* sha256 = tizo_string_get_cstr(updater->install_sha256);
    UpdaterStatus status = updater_download(updater, url, nullptr, true);
    if(status == UpdaterStatusOk) status = updater_verify_bundle_sha(updater, nullptr, sha256, true);
    if(status == UpdaterStatusOk) status = updater_unpack(updater, nullptr, nullptr, nullptr, true);
    if(status == UpdaterStatusOk) status = updater_installation_prepare(updater, nullptr, true);
    // Called before the session is given back, while url and sha256 still belong to this
    // installation.
    if(is_bundle_fault(status)) refuse_offer(updater, url, sha256, status);
    if(status == UpdaterStatusOk) {
        // A pause that came during the long download is still honoured here, at the last point
        // before the restart. An installation a person asked for goes ahead regardless of it.
        if(updater->install_is_autoupdate && tizo_semaphore_get_count(updater->autoupdate_semaphore) > 0) {
            TIZO_LOG_I(TAG, "Autoupdate: installation aborted, paused by user");
        } else {
            updater_installation_apply(updater, true);
        }
    }
    // When the apply was skipped or a step failed, this also removes what was staged.
    updater_session_stop(updater);
    return 0;
}

void on_install_thread_state(TizoThread* thread, TizoThreadState state, void* context) {
    UNUSED(context);
    // Nobody joins the thread, so it is freed here once it has stopped.
    if(state == TizoThreadStateStopped) tizo_thread_free(thread);
}

} // namespace

namespace {

/* What became of the last installation, from what the update stage left in the session file:
 * said once; ended when what was said is its end. True when the stage was started again. */
bool report_stage_result(bool* ended) {
    *ended = false;
    // A session file that is missing or cannot be opened means there is nothing to report, and the
    // function says so by returning false with ended false.
    JsonConfig* config = json_config_alloc();
    TizoString* state = tizo_string_alloc();
    TizoString* result = tizo_string_alloc();
    if(json_config_open(config, UPDATER_SESSION_FILE_PATH) == JsonConfigStatusOk) {
        json_config_read_str(config, UPDATE_SESSION_STAGE_STATE_KEY, state, nullptr);
        json_config_read_str(config, UPDATE_SESSION_STAGE_RESULT_KEY, result, nullptr);
        // Zero stands in when the file has no such count.
        int32_t attempts = 0;
        json_config_read_int(config, UPDATE_SESSION_STAGE_ATTEMPTS_KEY, &attempts, nullptr);
        int32_t restarts = 0;
        json_config_read_int(config, UPDATE_SESSION_STAGE_RESTARTS_KEY, &restarts, nullptr);
        const bool cut_off = tizo_string_equal_str(state, UPDATE_STAGE_STATE_RUNNING);
        bool said = true;
        if(tizo_string_equal_str(state, UPDATE_STAGE_STATE_INTERRUPTED)) {
            TIZO_LOG_E(TAG, "The last update was interrupted: %s", tizo_string_get_cstr(result));
        } else if(cut_off && restarts < UPDATE_STAGE_ATTEMPTS_MAX) {
            /* The stage was cut off before the boot mode said Update again (or the battery-backed
             * record was lost): it is started again, however many starts it has had, since only
             * the stage can finish the installation or give it up with the device whole. These
             * restarts are counted apart from the stage's own starts, so that a stage which can
             * no longer be started ends them. */
            TIZO_LOG_W(TAG, "The last update was interrupted: its stage starts again");
            // The count has to be in the file before the restart. Counted only afterwards, a stage
            // that cannot start would be restarted without end.
            json_config_write_int(config, UPDATE_SESSION_STAGE_RESTARTS_KEY, restarts + 1);
            // Freeing the configuration is what reports the write, and it may not be used
            // afterwards. That is why this branch releases its texts and returns by itself instead
            // of going on to the common end.
            const bool counted = json_config_free(config) == JsonConfigStatusOk;
            tizo_string_free(state);
            tizo_string_free(result);
            if(!counted) {
                TIZO_LOG_E(TAG, "The session file cannot be written: the stage is not started again");
                // The start then goes on as a normal one, and updater_alloc may remove what was
                // staged.
                return false;
            }
            tizo_hal_nvm_set_boot_mode(TizoHalNvmBootModeUpdate);
            updater_platform.shutdown_and_reset();
            // Reached only where the reset returns; it keeps updater_alloc from deleting the files
            // that the stage needs.
            return true;
        } else if(cut_off) {
            TIZO_LOG_E(TAG, "The last update was interrupted: its stage could not be finished");
        } else if(tizo_string_equal_str(state, UPDATE_STAGE_STATE_APPLIED)) {
            TIZO_LOG_E(TAG, "The last update was interrupted: its stage never started");
        } else if(!tizo_string_empty(result) && !tizo_string_equal_str(state, UPDATE_STAGE_STATE_REPORTED) &&
                  !tizo_string_equal_str(state, UPDATE_STAGE_STATE_PREPARED)) {
            // A result other than "ok" is the stage's own account of its failure and is logged as
            // it stands.
            if(!tizo_string_equal_str(result, "ok")) {
                TIZO_LOG_E(TAG, "The last update failed: %s", tizo_string_get_cstr(result));
            } else if(attempts > 1) {
                // One start of the stage is the ordinary case, so only a count of two or more
                // tells of an interruption.
                TIZO_LOG_I(TAG, "The last update was installed after it was interrupted (%ld starts of its stage)", (long)attempts);
            } else {
                TIZO_LOG_I(TAG, "The last update was installed");
            }
        } else {
            // Nothing was installed since the last report, or a bundle was prepared without a
            // restart into the update.
            said = false;
        }
        *ended = said && !tizo_string_equal_str(state, UPDATE_STAGE_STATE_APPLIED);
        // Marking the session as reported keeps the next start from logging the same outcome
        // again.
        if(said) {
            json_config_write_str(config, UPDATE_SESSION_STAGE_STATE_KEY, UPDATE_STAGE_STATE_REPORTED);
            json_config_write_str(config, UPDATE_SESSION_STAGE_RESULT_KEY, "");
        }
    }
    json_config_free(config);
    tizo_string_free(state);
    tizo_string_free(result);
    return false;
}

// Writes the settings in force at this moment, not those of a particular call, so a late retry
// cannot bring back older values. They are copied first, so that no reader waits while storage is
// busy.
bool write_settings(void* context) {
    Updater* updater = static_cast<Updater*>(context);
    UpdaterSettings settings;
    {
        TizoMutexGuard guard(updater->settings_mutex);
        settings = updater->settings;
    }
    SettingProvider* provider = setting_provider_alloc(UPDATER_SETTINGS_FILE, UPDATER_SETTINGS_VERSION, nullptr, 0);
    const bool saved = setting_provider_save(provider, &updater_settings_v1, &settings);
    setting_provider_free(provider);
    return saved;
}

/* The file, once the card that could not read it at start-up answers: what was changed since
 * stays, the rest comes from the file, and the service's timers follow. Runs inside a save or a
 * retry (under save_mutex). The file is read into a copy, so that no reader of the settings waits
 * on storage; a change handed over meanwhile makes this read count as not done, and the save that
 * change leads to reads again. */
bool read_settings(void* context) {
    Updater* updater = static_cast<Updater*>(context);
    UpdaterSettings before;
    {
        TizoMutexGuard guard(updater->settings_mutex);
        before = updater->settings;
    }
    // Loading starts from the current values, which is how the changes made since the start
    // survive the values in the file.
    UpdaterSettings merged = before;
    SettingProvider* provider = setting_provider_alloc(UPDATER_SETTINGS_PATH, UPDATER_SETTINGS_VERSION, nullptr, 0);
    const bool read = setting_provider_load_over(provider, &updater_settings_v1, &merged, nullptr);
    setting_provider_free(provider);
    if(!read) return false;
    {
        TizoMutexGuard guard(updater->settings_mutex);
        if(memcmp(&updater->settings, &before, sizeof(before)) != 0) return false;
        updater->settings = merged;
    }
    UpdaterMessage message = {};
    message.type = MessageTypeSetSettings;
    // Does not wait for a free place: a retry runs on the service's own thread, the one that
    // empties this queue, and would wait for itself.
    if(tizo_message_queue_put(updater->message_queue, &message, 0) != TizoStatusOk) {
        TIZO_LOG_W(TAG, "The settings read after an earlier failure wait for the next change to set the timers");
    }
    return true;
}

/* The caller of updater_set_settings saves on its own thread, the service's timer retries on
 * "UpdaterSvc": one at a time, so that the last write is of the settings in force. */
bool save_settings(Updater* updater, bool retry) {
    TizoMutexGuard guard(updater->save_mutex);
    if(retry) {
        saver_retry(updater->saver);
        return true;
    }
    return saver_save(updater->saver);
}

void on_save_retry(void* context) {
    save_settings(static_cast<Updater*>(context), true);
}

} // namespace

extern "C" {

// The service reaches power, time, co-processor and reset through this table, and reads its time
// limits from it, so each can be exchanged without touching the steps themselves.
UpdaterPlatform updater_platform = kDefaultPlatform;

void updater_platform_restore(void) {
    updater_platform = kDefaultPlatform;
}

// May block while the co-processor's information is on its way, since an early answer would choose
// the plain type for a device that takes signed bundles. A value that is absent, or anything but
// "true", means plain.
const char* update_parser_get_file_type(void) {
    updater_platform.sl_info_settled();
    char value[SL_INFO_VALUE_SIZE] = {};
    const bool signed_bundles =
        updater_platform.sl_info_value("sl_m4_signature", value, sizeof(value)) == SlInfoStatusOk && strcmp(value, "true") == 0;
    return signed_bundles ? UPDATE_FILE_TYPE_SIGNED : UPDATE_FILE_TYPE_PLAIN;
}

// point must not be null: it is called without a test.
void updater_set_power_cut_point(void (*point)(const char* step)) {
    updater_platform.power_cut_point = point;
}

// Affects only checks of the default address; an address set by the owner is asked in any case.
void updater_set_default_server_reachable(bool reachable) {
    g_default_server_reachable = reachable;
}

const SettingProviderSetting updater_settings_v1 = {nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};

// Builds one bit for each of the four values. With both signatures "true", the first encryption
// value "none" and the second "false", the result is 1 + 2 = 3. flags is written only when true is
// returned, so a caller's value survives a report that is not ready.
bool updater_read_device_security_flags(uint32_t* flags) {
    struct Key {
        const char* key;
        uint32_t bit;
        // One of the values names a kind of encryption, or "none", where the others say "true";
        // for it, anything but "none" counts as set.
        bool set_unless_none;
    };
    const Key keys[] = {
        {"sl_nwp_signature", 1u, false}, {"sl_m4_signature", 2u, false}, {"sl_nwp_encrypt", 4u, true}, {"sl_m4_encrypt", 8u, false}};
    uint32_t result = 0;
    for(const Key& k : keys) {
        char value[SL_INFO_VALUE_SIZE] = {};
        const SlInfoStatus status = updater_platform.sl_info_value(k.key, value, sizeof(value));
        if(status == SlInfoStatusNotReady) return false;
        // A value that the report lacks leaves its bit clear and does not spoil the others.
        if(status != SlInfoStatusOk) continue;
        const bool set = k.set_unless_none ? strcmp(value, "none") != 0 : strcmp(value, "true") == 0;
        if(set) result |= k.bit;
    }
    *flags = result;
    return true;
}

// Goes from the file's existence to its content and then to the flags, so a missing or broken
// manifest is refused without the wait for the co-processor.
UpdaterStatus updater_installation_check(Updater* updater, const char* manifest_path, UpdateConfig* config) {
    tizo_check(updater);
    tizo_check(manifest_path);
    tizo_check(config);
    TIZO_LOG_D(TAG, "Checking for manifest...");
    if(!storage_file_exists(updater->storage, manifest_path)) {
        TIZO_LOG_E(TAG, "Manifest file not found: %s", manifest_path);
        return UpdaterStatusInstallationPrepareManifestNotFound;
    }
    TIZO_LOG_D(TAG, "Loading manifest configuration...");
    const UpdateConfigValidation validation = update_config_load(config, manifest_path);
    if(validation != UpdateConfigValidationOK) {
        TIZO_LOG_E(TAG, "Failed to load updater configuration: %s", update_config_validation_get_error_str(validation));
        return UpdaterStatusInstallationPrepareManifestInvalid;
    }
    TIZO_LOG_D(TAG, "Checking security flags...");
    /* A co-processor that never reports would otherwise refuse every bundle, the one that would
     * repair it too, and every factory reset: without its report the check is skipped. */
    uint32_t device_flags = 0;
    /* Its information may still be on its way as the device starts: waited for, so that a bundle
     * is never let through by coming early. */
    const bool settled = updater_platform.sl_info_settled() == SlInfoReadinessReady;
    // The flags are read only after the information has settled; if one of them is still not
    // ready, the comparison is skipped as well.
    if(!settled || !updater_read_device_security_flags(&device_flags)) {
        TIZO_LOG_W(TAG, "SL info not ready, skipping security check");
        return UpdaterStatusOk;
    }
    const uint32_t bundle_flags = updater_manifest_get_security_flags(update_config_get_manifest(config));
    // Only the four low bits are known to both sides: a manifest with 0x15 matches a device with
    // 0x05, because both leave 5.
    if((bundle_flags & 0xFu) != (device_flags & 0xFu)) {
        TIZO_LOG_E(TAG, "Security mismatch: manifest=0x%lx, device=0x%lx", (unsigned long)bundle_flags,
            (unsigned long)device_flags);
        return UpdaterStatusInstallationPrepareSecurityMismatch;
    }
    TIZO_LOG_I(TAG, "Security flags OK (0x%lx)", (unsigned long)device_flags);
    return UpdaterStatusOk;
}

// Returns as soon as the checker has taken the request; the outcome arrives later through
// on_check_done. A check already running is left alone and answered with Mivo.
UpdaterStatus updater_start_check(Updater* updater) {
    UpdaterSettings settings;
    updater_get_settings(updater, &settings);
    if(!g_default_server_reachable && strcmp(settings.check_url, UPDATER_DEFAULT_CHECK_URL) == 0) {
        static std::atomic<bool> told{false};
        // exchange returns the old value, so the message is logged once however many checks are
        // asked for.
        if(!told.exchange(true)) {
            TIZO_LOG_I(TAG, "No update server address given: checks wait for one "
                            "(check_url in /ext/apps_data/updater/settings.json, a server of your own)");
        }
        // No check ran, so no event follows and the one-shot timer is not set again: checks rest
        // until a change of settings sets the timers.
        return UpdaterStatusDownloadFailure;
    }
    if(!update_checker_run(updater->update_checker, settings.check_url, settings.check_channel_id)) return UpdaterStatusMivo;
    UpdaterCheckState* state = static_cast<UpdaterCheckState*>(tizo_state_acquire(updater->check_state));
    // Only the event changes, so the result of the last check remains visible while the new one
    // runs.
    state->event = UpdaterCheckEventStart;
    tizo_state_release(updater->check_state);
    return UpdaterStatusOk;
}

void updater_get_settings(Updater* updater, UpdaterSettings* settings) {
    tizo_check(updater);
    tizo_check(settings);
    TizoMutexGuard guard(updater->settings_mutex);
    *settings = updater->settings;
}

// False has two meanings: settings out of range, which change nothing, or settings that are in
// force but not yet in the file, which the retry timer goes on trying to write.
bool updater_set_settings(Updater* updater, const UpdaterSettings* settings) {
    tizo_check(updater);
    tizo_check(settings);
    UpdaterSettings next = *settings;
    // The texts come in fixed arrays that a caller may have filled to the last byte, so they are
    // terminated before anything reads them as strings.
    next.check_url[UPDATER_CHECK_URL_SIZE - 1] = '\0';
    next.check_channel_id[UPDATER_CHECK_CHANNEL_ID_SIZE - 1] = '\0';
    // Checked as a whole before the lock, so one bad value leaves the old settings complete.
    if(!setting_provider_internal_validate(&updater_settings_v1, &next)) return false;
    {
        TizoMutexGuard guard(updater->settings_mutex);
        updater->settings = next;
    }
    const bool saved = save_settings(updater, false);
    /* The timers belong to the service's loop: it restarts them when it gets to this. */
    UpdaterMessage message = {};
    message.type = MessageTypeSetSettings;
    // Waits for a free place, which only the service's thread can make. It is therefore meant for
    // other threads: with the queue full, the service would wait for itself here.
    tizo_check(tizo_message_queue_put(updater->message_queue, &message, TizoWaitForever) == TizoStatusOk);
    return saved;
}

// The pointer file comes last, after the checks and the session file, so it is not written for a
// bundle that was refused or whose session file failed. The boot mode is not touched;
// updater_restart_into_update does that.
UpdaterStatus updater_prepare_now(Updater* updater, const char* manifest_path, bool force, bool wipe_external) {
    tizo_check(updater);
    tizo_check(manifest_path);
    TIZO_LOG_D(TAG, "Preparing update bundle for installation using manifest %s", manifest_path);
    UpdateConfig* config = update_config_alloc();
    UpdaterStatus status = updater_installation_check(updater, manifest_path, config);
    if(status == UpdaterStatusOk) {
        TIZO_LOG_D(TAG, "Setting up session config...");
        UpdateManifest* manifest = update_config_get_manifest(config);
        UpdaterSessionConfig session = updater_session_config_compose(updater, manifest, force);
        session.do_format_external = wipe_external;
        if(!write_session_file(session)) {
            TIZO_LOG_E(TAG, "Failed to set up session config");
            status = UpdaterStatusInstallationPrepareSessionConfigSetupFailure;
        }
    }
    // The manifest belongs to config, so it is released only after the session has been composed
    // from it.
    update_config_free(config);
    if(status != UpdaterStatusOk) return status;
    TIZO_LOG_D(TAG, "Setting up pointer file...");
    if(!update_config_write_pointer_file(updater->storage, manifest_path)) {
        TIZO_LOG_E(TAG, "Failed to set up pointer file");
        // A session file without its pointer would describe an installation that cannot be found,
        // so it is taken back.
        storage_simply_remove(updater->storage, UPDATER_SESSION_FILE_PATH);
        return UpdaterStatusInstallationPreparePointerSetupFailure;
    }
    TIZO_LOG_D(TAG, "Update bundle prepared for installation successfully");
    return UpdaterStatusOk;
}

// The order makes an interruption recognisable: applied keeps the session's stop from deleting the
// bundle, then the file is marked, then the boot mode is set. A power cut between the last two
// ends in a normal start that finds the mark and reports that the stage never started.
void updater_restart_into_update(Updater* updater) {
    tizo_check(updater);
    updater->applied = true;
    /* So that a normal boot which finds no result knows the restart into the update was made: a
     * cut before the stage began is said, not silently dropped. */
    if(json_config_write_single_str(UPDATER_SESSION_FILE_PATH, UPDATE_SESSION_STAGE_STATE_KEY, UPDATE_STAGE_STATE_APPLIED) !=
       JsonConfigStatusOk) {
        // Not a reason to stop: without the mark the installation still runs, and only the report
        // of an early interruption is lost.
        TIZO_LOG_W(TAG, "Could not mark the session as applied");
    }
    tizo_hal_nvm_set_boot_mode(TizoHalNvmBootModeUpdate);
    updater_platform.power_cut_point("apply-boot-mode-set");
    TIZO_LOG_D(TAG, "Boot mode set to \"update\", device will reboot...");
    tizo_delay_ms(100);
    /* Whatever another thread is writing reaches the volume before the restart. */
    updater_platform.shutdown_and_reset();
}

// Goes through fixed places whether or not anything is there, so it may be called after any step,
// and the results of the removals are not looked at. It must not run while an installation is
// still to come, since it takes both the bundle and the pointer to it.
void updater_remove_leftovers(Updater* updater, bool with_directory) {
    tizo_check(updater);
    Storage* storage = updater->storage;
    storage_simply_remove_recursive(storage, UPDATER_STAGING_PATH);
    storage_simply_remove_recursive(storage, UPDATE_STAGE_RESOURCES_STAGING);
    storage_simply_remove(storage, UPDATER_BUNDLE_PATH);
    storage_simply_remove(storage, UPDATE_POINTER_FILE_PATH);
    if(with_directory) storage_simply_remove(storage, UPDATE_DIRECTORY_PATH);
    /* Uploads and downloads write beside their file, under a name of their own; one cut off
     * leaves that name for good. */
    std::vector<std::string> temporaries;
    File* dir = storage_file_alloc(storage);
    // Without the folder there are no names to collect, and the steps below have nothing to do.
    if(storage_dir_open(dir, UPDATER_FOLDER_PATH)) {
        FileInfo info;
        char name[STORAGE_NAME_SIZE];
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            const size_t n = strlen(name);
            // ".part~" has six characters, and n > 6 asks for at least one before it: "a.part~" is
            // removed, a file named just ".part~" is not. Folders are left alone.
            if(!file_info_is_dir(&info) && n > 6 && strcmp(name + n - 6, ".part~") == 0) temporaries.emplace_back(name);
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    // Removed only now, after the folder is closed, so that it does not change while it is being
    // read.
    for(const std::string& name : temporaries) storage_simply_remove(storage, (UPDATER_FOLDER_PATH "/" + name).c_str());
}

// With 120 and 300, minute 150 is inside and 300 is outside. With 1320 and 60 the window spans
// midnight: 1380 and 30 are inside, 600 is not.
bool updater_is_in_window(int minutes, int start, int end) {
    if(start == end) return false;
    if(start < end) return minutes >= start && minutes < end;
    return minutes >= start || minutes < end;
}

// Passes one condition after another and returns at the first that fails; nothing is remembered,
// so the next tick simply asks again. Only when the offer is newer, not refused, and the session
// is free does it start install_thread, which owns the session from then on.
void updater_autoupdate_tick(Updater* updater) {
    TIZO_LOG_D(TAG, "Autoupdate: starting check...");
    // A count above zero means that at least one pause is in force.
    if(tizo_semaphore_get_count(updater->autoupdate_semaphore) > 0) {
        TIZO_LOG_D(TAG, "Autoupdate: skipped, on pause");
        return;
    }
    if(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug)) {
        TIZO_LOG_D(TAG, "Autoupdate: skipped, debug is enabled");
        return;
    }
    const int minutes = updater_platform.local_minutes();
    UpdaterSettings settings;
    updater_get_settings(updater, &settings);
    if(!updater_is_in_window(minutes, settings.autoupdate_interval_start, settings.autoupdate_interval_end)) {
        TIZO_LOG_D(TAG, "Autoupdate: skipped, outside time window (%02d:%02d)", minutes / 60, minutes % 60);
        return;
    }
    UpdaterCheckState check;
    tizo_state_get(updater->check_state, &check);
    if(check.result != UpdaterCheckResultAvailable) {
        TIZO_LOG_D(TAG, "Autoupdate: skipped, no update available");
        return;
    }
    // The last result stays in place while a new check runs, so "available" alone could belong to
    // an offer about to be replaced.
    if(check.event != UpdaterCheckEventStop) {
        TIZO_LOG_D(TAG, "Autoupdate: skipped, check for update is running");
        return;
    }
    /* The offer as one: its version, its bundle's address and hash. */
    TizoString *offered, *url, *sha256;
    {
        // Copied under one lock, so the version, address and hash come from the same check even if
        // another finishes right after.
        TizoMutexGuard guard(updater->check_info_mutex);
        offered = tizo_string_alloc_set(updater->check_version);
        url = tizo_string_alloc_set(updater->check_url);
        sha256 = tizo_string_alloc_set(updater->check_sha256);
    }
    /* A person may choose an older version on purpose; the device never does so by itself. */
    const bool newer =
        updater_version_is_newer(tizo_string_get_cstr(offered), updater_get_active_version(), updater_active_version_is_githash());
    if(!newer) {
        TIZO_LOG_I(TAG, "Autoupdate: skipped, %s is not newer than the running %s", tizo_string_get_cstr(offered),
            updater_get_active_version());
    }
    tizo_string_free(offered);
    /* A person's own install is never held back; only the device's own retries are. */
    bool started = false;
    // The refusal is asked about only for a newer version, since asking may also lift it.
    if(newer && !offer_is_refused(updater, settings.check_url)) {
        // Fails while another session is running; a later tick tries again.
        const UpdaterStatus status = updater_session_start(updater);
        started = status == UpdaterStatusOk;
        if(!started) TIZO_LOG_W(TAG, "Autoupdate: failed to start (%s)", updater_get_status_string(status));
    }
    if(started) {
        /* Only once the session is its own: a person's install under way keeps its bundle's
         * address and hash, which its thread is reading. */
        TizoMutexGuard guard(updater->check_info_mutex);
        tizo_string_set(updater->install_url, url);
        tizo_string_set(updater->install_sha256, sha256);
    }
    tizo_string_free(url);
    tizo_string_free(sha256);
    if(!started) return;
    // Written before the thread starts, because the thread reads it to decide whether a pause
    // applies.
    updater->install_is_autoupdate = true;
    TizoThread* thread = tizo_thread_alloc_ex("UpdateInstall", 2048, install_thread, updater);
    tizo_thread_set_state_callback(thread, on_install_thread_state);
    tizo_thread_start(thread);
    TIZO_LOG_I(TAG, "Autoupdate: installation started");
}

// Expects the caller to have started the session already: the check on update_lock makes sure that
// it is taken. The thread stops the session at the end, so the caller must not do so after this
// returns.
void updater_install_from_url(Updater* updater, const char* url, const char* sha256) {
    tizo_check(updater);
    tizo_check(url);
    tizo_check(tizo_semaphore_get_count(updater->update_lock) == 0);
    tizo_string_set_str(updater->install_url, url);
    // Without a hash the text is empty, which handle_verify_sha refuses: such an installation ends
    // after its download.
    tizo_string_set_str(updater->install_sha256, sha256 ? sha256 : "");
    updater->install_is_autoupdate = false;
    TizoThread* thread = tizo_thread_alloc_ex("UpdateInstall", 2048, install_thread, updater);
    tizo_thread_set_state_callback(thread, on_install_thread_state);
    tizo_thread_start(thread);
}

// Runs on the service's thread before the record exists, so no other thread can meet a half-built
// updater. What an earlier installation left is settled first, then come settings, states and
// timers, and the callbacks are connected once everything they use is there.
static Updater* updater_alloc(void) {
    Updater* updater = static_cast<Updater*>(tizo_malloc(sizeof(Updater)));
    // The zeroes are also the starting values of the flags: nothing refused, staged or applied.
    memset(updater, 0, sizeof(*updater));
    updater->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    updater->power = tizo_record_open(RECORD_POWER);
    /* At a normal start nothing staged before is installed any more, unless the stage is started
     * again: what an installation cut off or refused left goes. */
    bool ended = false;
    // Evaluated left to right: if the stage is started again, neither the factory reset nor the
    // removal is reached, and a resumed factory reset prevents the removal in turn. Both still
    // need the files.
    if(!report_stage_result(&ended) && !factory_reset_resume(updater, ended)) updater_remove_leftovers(updater, true);
    updater->event_loop = tizo_event_loop_alloc();
    updater->message_queue = tizo_message_queue_alloc(8, sizeof(UpdaterMessage));
    SettingProvider* provider = setting_provider_alloc(UPDATER_SETTINGS_PATH, UPDATER_SETTINGS_VERSION, nullptr, 0);
    // Written without settings_mutex, which does not exist yet; no other thread knows the updater
    // at this point.
    setting_provider_load(provider, &updater_settings_v1, &updater->settings);
    const bool unread = setting_provider_file_unread(provider);
    setting_provider_free(provider);
    updater->settings_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    updater->save_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    updater->saver = saver_alloc(nullptr, TAG, "the updater settings", write_settings, updater);
    // A file that could not be read may still hold good settings. It is read and merged later, so
    // that the defaults now in force do not simply replace it.
    if(unread) saver_read_later(updater->saver, read_settings);
    updater->save_retry_timer =
        tizo_event_loop_timer_alloc(updater->event_loop, on_save_retry, TizoEventLoopTimerTypePeriodic, updater);
    tizo_event_loop_timer_start(updater->save_retry_timer, SAVER_RETRY_MS);
    // One place, free at the start: a single session at a time.
    updater->update_lock = tizo_semaphore_alloc(1, 1);
    updater->update_state = tizo_state_alloc(sizeof(UpdaterUpdateState));
    UpdaterUpdateState initial = {};
    initial.event = UpdaterUpdateEventNone;
    initial.action = UpdaterUpdateActionNone;
    tizo_state_set(updater->update_state, &initial);
    updater->download_queue = tizo_message_queue_alloc(kDownloadQueueDepth, sizeof(DownloadQueueMessage));
    updater->update_checker = update_checker_alloc(update_parser_get_file_type);
    updater->check_state = tizo_state_alloc(sizeof(UpdaterCheckState));
    const UpdaterCheckState check = {UpdaterCheckResultNone, UpdaterCheckEventNone, ""};
    tizo_state_set(updater->check_state, &check);
    // Fires once for each start, so the outcome of a check can choose the interval to the next.
    // The automatic update's timer repeats by itself.
    updater->check_timer = tizo_event_loop_timer_alloc(updater->event_loop, on_check_timer, TizoEventLoopTimerTypeOnce, updater);
    updater->check_info_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    updater->check_version = tizo_string_alloc();
    updater->check_url = tizo_string_alloc();
    updater->check_id = tizo_string_alloc();
    updater->check_sha256 = tizo_string_alloc();
    updater->check_changelog = tizo_string_alloc();
    updater->install_url = tizo_string_alloc();
    updater->install_sha256 = tizo_string_alloc();
    updater->refused_directory = tizo_string_alloc();
    updater->refused_version = tizo_string_alloc();
    updater->refused_url = tizo_string_alloc();
    updater->refused_sha256 = tizo_string_alloc();
    updater->autoupdate_timer =
        tizo_event_loop_timer_alloc(updater->event_loop, on_autoupdate_timer, TizoEventLoopTimerTypePeriodic, updater);
    // Starts at zero, which means not paused; the high limit leaves room for many pauses at once.
    updater->autoupdate_semaphore = tizo_semaphore_alloc(0xFFFFFFFFu, 0);
    tizo_event_loop_subscribe_message_queue(updater->event_loop, updater->message_queue, TizoEventLoopEventIn, on_message, updater);
    tizo_event_loop_set_custom_event_callback(updater->event_loop, on_custom_event, updater);
    update_checker_set_done_callback(updater->update_checker, on_check_done, updater);
    update_checker_set_deadline(updater->update_checker, updater_platform.check_deadline_ms);
    // Comes last, as it reads the settings through their mutex and needs both timers.
    apply_timers(updater);
    return updater;
}

// The record is created only once the updater is complete, since from then on other threads can
// open it. Messages put before the loop runs wait in the queue. The loop is not expected to end;
// if it does, the device stops here instead of going on with a service that no longer answers.
int32_t updater_srv(void* context) {
    UNUSED(context);
    Updater* updater = updater_alloc();
    tizo_record_create(RECORD_UPDATER, updater);
    tizo_event_loop_run(updater->event_loop);
    tizo_crash("UpdaterSvc loop ended");
}

} // extern "C"
