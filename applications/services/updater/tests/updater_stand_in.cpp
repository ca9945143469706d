/*
 * Builds an Updater by hand and publishes it under RECORD_UPDATER, so that code above the service
 * finds its state cells, mutex, semaphore and queue with no thread acting on them. A test
 * allocates it first, plays the service by writing the update and check states, and reads back
 * what the code under test left: the semaphore's count and the queued messages. The Updater lies
 * inside StandIn, so a pointer got from the record ends with stand_in_free.
 */
#include "updater_stand_in.h"

#include "updater_i.h"

namespace updater_test {

struct StandIn {
    Updater updater;
};

StandIn* stand_in_alloc(void) {
    StandIn* stand_in = static_cast<StandIn*>(tizo_calloc(1, sizeof(StandIn)));
    Updater* updater = &stand_in->updater;
    // Pauses are read as this semaphore's count, so it starts at 0 with the largest 32-bit limit.
    updater->autoupdate_semaphore = tizo_semaphore_alloc(0xFFFFFFFFu, 0);
    updater->update_state = tizo_state_alloc(sizeof(UpdaterUpdateState));
    UpdaterUpdateState initial = {};
    initial.event = UpdaterUpdateEventNone;
    initial.action = UpdaterUpdateActionNone;
    tizo_state_set(updater->update_state, &initial);
    updater->check_state = tizo_state_alloc(sizeof(UpdaterCheckState));
    const UpdaterCheckState check = {UpdaterCheckResultNone, UpdaterCheckEventNone, ""};
    tizo_state_set(updater->check_state, &check);
    updater->check_info_mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    for(TizoString** text : {&updater->check_version, &updater->check_url, &updater->check_id, &updater->check_sha256,
            &updater->check_changelog}) {
        *text = tizo_string_alloc();
    }
    updater->download_queue = tizo_message_queue_alloc(3, sizeof(DownloadQueueMessage));
    // Published last: whoever opens the record finds cells that already hold their first values.
    tizo_record_create(RECORD_UPDATER, updater);
    return stand_in;
}

void stand_in_free(StandIn* stand_in) {
    // The record goes first, so that nobody can open it while its parts are being freed.
    tizo_record_destroy(RECORD_UPDATER);
    tizo_message_queue_free(stand_in->updater.download_queue);
    tizo_semaphore_free(stand_in->updater.autoupdate_semaphore);
    Updater* updater = &stand_in->updater;
    for(TizoString* text : {updater->check_version, updater->check_url, updater->check_id, updater->check_sha256,
            updater->check_changelog}) {
        tizo_string_free(text);
    }
    tizo_mutex_free(updater->check_info_mutex);
    tizo_free(stand_in);
}

uint32_t pauses(const StandIn* stand_in) {
    return tizo_semaphore_get_count(stand_in->updater.autoupdate_semaphore);
}

UpdaterUpdateState* state_acquire(StandIn* stand_in) {
    return static_cast<UpdaterUpdateState*>(tizo_state_acquire(stand_in->updater.update_state));
}

void state_release(StandIn* stand_in) {
    tizo_state_release(stand_in->updater.update_state);
}

void set_check(StandIn* stand_in, UpdaterCheckResult result, UpdaterCheckEvent event, const char* version) {
    Updater* updater = &stand_in->updater;
    // Written before the state, so a subscriber woken by Available reads the new version; other
    // results leave the old text.
    if(result == UpdaterCheckResultAvailable) {
        tizo_mutex_acquire(updater->check_info_mutex, TizoWaitForever);
        tizo_string_set_str(updater->check_version, version);
        tizo_mutex_release(updater->check_info_mutex);
    }
    UpdaterCheckState state = {result, event, ""};
    tizo_state_set(updater->check_state, &state);
}

uint32_t download_requests(const StandIn* stand_in) {
    return tizo_message_queue_get_count(stand_in->updater.download_queue);
}

bool take_download_request(StandIn* stand_in, bool* is_abort) {
    // The timeout of 0 makes this a poll; on an empty queue *is_abort keeps its value.
    DownloadQueueMessage message = {};
    if(tizo_message_queue_get(stand_in->updater.download_queue, &message, 0) != TizoStatusOk) return false;
    *is_abort = message.is_abort_request;
    return true;
}

} // namespace updater_test
