/* The updater's public calls: each builds a message for "UpdaterSvc" and, when it waits, blocks on
 * its api lock until the service has run the step. Also the session file's composition, which
 * asks the co-processor for its running radio stack. */
#include <cstdlib>
#include <cstring>
#include <string>

#include <core/mutex_guard.h>
#include <power.h>
#include <tizo_hal_nvm.h>
#include <toolbox.h>
#include <version.h>

#include "updater_i.h"

#define TAG UPDATER_TAG

namespace {

const char* const kStatusTexts[] = {
    "Success",
    "Battery level too low",
    "Operation already in progress",
    "Failed to download update bundle",
    "Download aborted",
    "SHA256 checksum verification failed",
    "Failed to create staging directory",
    "Failed to open tar file",
    "Failed to unpack tar file",
    "Manifest not found",
    "Failed to validate manifest",
    "Bundle security mismatch",
    "Failed to save session config",
    "Failed to write pointer file",
    "Unknown error",
    "Not enough free space for the update bundle",
    "Update bundle download took too long",
};

TizoString* text_or_null(const char* text) {
    return text ? tizo_string_alloc_set_str(text) : nullptr;
}

bool session_is_open(Updater* updater) {
    return tizo_semaphore_get_count(updater->update_lock) == 0;
}

UpdaterStatus send(Updater* updater, UpdaterMessage message, bool wait) {
    UpdaterStatus status = UpdaterStatusOk;
    if(wait) {
        message.api_lock = api_lock_alloc_locked();
        message.result_status = &status;
    }
    tizo_check(tizo_message_queue_put(updater->message_queue, &message, TizoWaitForever) == TizoStatusOk);
    if(wait) api_lock_wait_unlock_and_free(message.api_lock);
    return status;
}

UpdaterStatus send_step(Updater* updater, MessageType type, const char* first, const char* second, TizoString* out, bool wait,
    bool force = false, bool wipe_external = false) {
    tizo_check(updater);
    if(!session_is_open(updater)) tizo_crash("Updater step outside an update session");
    UpdaterMessage message = {};
    message.type = type;
    message.first = text_or_null(first);
    message.second = text_or_null(second);
    message.manifest_out = out;
    message.force = force;
    message.wipe_external = wipe_external;
    return send(updater, message, wait);
}

/* Dotted numbers, an optional leading "v"; false for anything else. */
bool parse_release(const char* text, uint32_t parts[8], size_t* count) {
    if(*text == 'v' || *text == 'V') text++;
    *count = 0;
    for(;;) {
        if(*text < '0' || *text > '9' || *count == 8) return false;
        char* end = nullptr;
        const unsigned long value = strtoul(text, &end, 10);
        if(value > 0xFFFFFFFFul || end - text > 10) return false;
        parts[(*count)++] = (uint32_t)value;
        text = end;
        if(*text == '\0') return true;
        if(*text != '.') return false;
        text++;
    }
}


int32_t nwp_version_thread(void* context) {
    PipeSide* side = static_cast<PipeSide*>(context);
    updater_platform.coproc_console(side, "device_info");
    /* Breaking the pipe tells the reader the answer is complete. */
    pipe_free(side);
    return 0;
}

void on_nwp_thread_state(TizoThread* thread, TizoThreadState state, void* context) {
    UNUSED(context);
    if(state == TizoThreadStateStopped) tizo_thread_free(thread);
}

/* The running radio stack's version from the co-processor console's "device_info", or false.
 * Bounded: a console that stops answering ends the read at the deadline. */
bool read_running_radio_version(TizoString* version) {
    PipeSideBundle pipe = pipe_alloc(128, 1);
    TizoThread* thread = tizo_thread_alloc_ex("updater_nwp_version_cli", 512, nwp_version_thread, pipe.bobs_side);
    tizo_thread_set_state_callback(thread, on_nwp_thread_state);
    tizo_thread_start(thread);
    const uint32_t deadline = tizo_get_tick() + UPDATER_NWP_VERSION_TIMEOUT_MS;
    std::string answer;
    bool broken = false;
    while((int32_t)(tizo_get_tick() - deadline) < 0) {
        const size_t available = pipe_bytes_available(pipe.alices_side);
        if(available == 0) {
            if(pipe_state(pipe.alices_side) == PipeStateBroken) {
                broken = true;
                break;
            }
            tizo_delay_ms(5);
            continue;
        }
        char piece[128];
        const size_t got = pipe_receive(pipe.alices_side, piece, available < sizeof(piece) ? available : sizeof(piece));
        /* Only the one line is needed; the rest of a long answer is read and dropped. */
        if(answer.size() < 4096) answer.append(piece, got);
    }
    pipe_free(pipe.alices_side);
    if(!broken) {
        TIZO_LOG_W(TAG, "The co-processor console did not answer in time");
        return false;
    }
    const size_t key = answer.find("sl_nwp_firmware");
    if(key == std::string::npos) return false;
    const size_t separator = answer.find(": ", key);
    if(separator == std::string::npos) return false;
    const size_t start = separator + 2;
    const size_t end = answer.find_first_of("\r\n", start);
    if(end == std::string::npos) return false;
    tizo_string_set_str(version, answer.substr(start, end - start).c_str());
    return true;
}

bool read_image_radio_version(Storage* storage, const char* path, TizoString* version) {
    File* file = storage_file_alloc(storage);
    UpdaterRpsFwVersion fw;
    UpdaterRpsExtFwVersion ext;
    const bool ok = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING) && updater_rps_read_version(file, &fw, &ext);
    storage_file_close(file);
    storage_file_free(file);
    if(ok) updater_rps_format_version(&fw, &ext, version);
    return ok;
}

} // namespace

extern "C" {

const char* updater_get_status_string(UpdaterStatus status) {
    return (size_t)status < COUNT_OF(kStatusTexts) ? kStatusTexts[status] : "Unknown error code";
}

const char* updater_get_active_version(void) {
    /* The record, not the build's own text: the board may run an image an update installed. */
    const Version* running = version_get();
    const char* text = version_get_version(running);
    return (!text || text[0] == '\0' || text[0] == 'r') ? version_get_githash(running) : text;
}

bool updater_active_version_is_githash(void) {
    const Version* running = version_get();
    const char* text = version_get_version(running);
    return !text || text[0] == 'r' || version_is_githash(running);
}

bool updater_version_is_newer(const char* offered, const char* running, bool running_is_githash) {
    uint32_t a[8], b[8];
    size_t na = 0, nb = 0;
    if(!offered || !running || !parse_release(offered, a, &na)) return false;
    /* A development build names itself by its git hash, which says nothing of its age, even
     * when it reads as a number: any release offered to it is taken as newer, or such a device
     * would never update by itself. */
    if(running_is_githash || !parse_release(running, b, &nb)) return true;
    for(size_t i = 0; i < (na > nb ? na : nb); i++) {
        const uint32_t x = i < na ? a[i] : 0;
        const uint32_t y = i < nb ? b[i] : 0;
        if(x != y) return x > y;
    }
    return false;
}

UpdaterSessionConfig updater_session_config_compose(Updater* updater, UpdateManifest* manifest, bool force) {
    UpdaterSessionConfig session = {};
    session.do_update_u5_firmware = !tizo_string_empty(updater_manifest_get_path(manifest, UpdateManifestPathDfu));
    session.do_update_917_firmware = !tizo_string_empty(updater_manifest_get_path(manifest, UpdateManifestPath917));
    session.do_update_resources = !tizo_string_empty(updater_manifest_get_path(manifest, UpdateManifestPathResources));
    const TizoString* radio = updater_manifest_get_path(manifest, UpdateManifestPath917Radio);
    if(!tizo_string_empty(radio) && force) {
        session.do_update_917_radio_stack = true;
    } else if(!tizo_string_empty(radio)) {
        TizoString* running = tizo_string_alloc();
        TizoString* image = tizo_string_alloc();
        /* Flashing the radio stack is slow: it is skipped only when both versions are known and
         * equal. */
        session.do_update_917_radio_stack = !read_running_radio_version(running) ||
                                            !read_image_radio_version(updater->storage, tizo_string_get_cstr(radio), image) ||
                                            !tizo_string_equal(running, image);
        TIZO_LOG_D(TAG, "Radio stack: running '%s', bundle '%s'", tizo_string_get_cstr(running), tizo_string_get_cstr(image));
        tizo_string_free(image);
        tizo_string_free(running);
    }
    return session;
}

UpdaterStatus updater_get_allowance_status(Updater* updater) {
    tizo_check(updater);
    if(updater_platform.battery_charge(updater) >= UPDATER_BATTERY_MIN_PERCENT) return UpdaterStatusOk;
    if(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug) && updater_platform.usb_connected(updater)) return UpdaterStatusOk;
    return UpdaterStatusBatteryLow;
}

UpdaterStatus updater_session_start(Updater* updater) {
    const UpdaterStatus allowed = updater_get_allowance_status(updater);
    if(allowed != UpdaterStatusOk) return allowed;
    if(tizo_semaphore_acquire(updater->update_lock, 0) != TizoStatusOk) return UpdaterStatusMivo;
    updater->restart_asked = false;
    UpdaterMessage message = {};
    message.type = MessageTypeSessionStart;
    send(updater, message, false);
    return UpdaterStatusOk;
}

void updater_session_stop(Updater* updater) {
    tizo_check(updater);
    UpdaterMessage message = {};
    message.type = MessageTypeSessionStop;
    /* A restart asked for without waiting may still be queued: another session taken now would
     * be ended by it. */
    message.release_session = updater->restart_asked;
    send(updater, message, false);
    if(!message.release_session) tizo_semaphore_release(updater->update_lock);
}

UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool wait) {
    tizo_check(url);
    /* An abort meant for an earlier download must not end this one. */
    DownloadQueueMessage stale;
    while(tizo_message_queue_get(updater->download_queue, &stale, 0) == TizoStatusOk) {
    }
    return send_step(updater, MessageTypeDownload, url, path, nullptr, wait);
}

void updater_abort_download(Updater* updater) {
    tizo_check(updater);
    const DownloadQueueMessage message = {true, UpdaterStatusDownloadAbort};
    if(tizo_message_queue_get_space(updater->download_queue) > 1) tizo_message_queue_put(updater->download_queue, &message, 0);
}

UpdaterStatus updater_verify_bundle_sha(Updater* updater, const char* bundle_path, const char* sha256, bool wait) {
    return send_step(updater, MessageTypeVerifyBundleSha, bundle_path, sha256 ? sha256 : "", nullptr, wait);
}

UpdaterStatus updater_unpack(
    Updater* updater, const char* bundle_path, const char* staging_path, TizoString* manifest_path, bool wait) {
    /* A result string is only filled for a caller that waits for it. */
    tizo_check(!manifest_path || wait);
    return send_step(updater, MessageTypeUnpack, bundle_path, staging_path, manifest_path, wait);
}

UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool wait) {
    return send_step(updater, MessageTypeInstallationPrepare, manifest_path, nullptr, nullptr, wait);
}

UpdaterStatus updater_installation_prepare_forced(Updater* updater, const char* manifest_path, bool wipe_external, bool wait) {
    return send_step(updater, MessageTypeInstallationPrepare, manifest_path, nullptr, nullptr, wait, true, wipe_external);
}

UpdaterStatus updater_installation_apply(Updater* updater, bool wait) {
    /* Waited for, it has been handled by the time it returns. */
    if(!wait) updater->restart_asked = true;
    return send_step(updater, MessageTypeInstallationApply, nullptr, nullptr, nullptr, wait);
}

UpdaterStatus updater_check_for_update(Updater* updater) {
    tizo_check(updater);
    return updater_start_check(updater);
}

TizoState* updater_get_check_state(Updater* updater) {
    tizo_check(updater);
    return updater->check_state;
}

TizoState* updater_get_update_state(Updater* updater) {
    tizo_check(updater);
    return updater->update_state;
}

void updater_get_check_info(Updater* updater, UpdateCheckInfo* info) {
    tizo_check(updater);
    tizo_check(info);
    TizoMutexGuard guard(updater->check_info_mutex);
    const struct {
        TizoString* out;
        const TizoString* in;
    } fields[] = {{info->version, updater->check_version}, {info->url, updater->check_url}, {info->id, updater->check_id},
        {info->sha256, updater->check_sha256}, {info->changelog, updater->check_changelog}};
    for(const auto& f : fields) {
        if(f.out && !tizo_string_empty(f.in)) tizo_string_set(f.out, f.in);
    }
}

void updater_pause_autoupdates(Updater* updater) {
    tizo_check(updater);
    tizo_semaphore_release(updater->autoupdate_semaphore);
}

void updater_resume_autoupdates(Updater* updater) {
    tizo_check(updater);
    tizo_semaphore_acquire(updater->autoupdate_semaphore, 0);
}

} // extern "C"
