/*
 * Turns calls on the timer into messages for the thread that serves its api_queue, so the work is
 * done there and not on the caller's thread. A call checks its arguments, builds a zeroed message,
 * fills in the part for its type and queues it. Commands and plain setters return once the message
 * is queued, possibly before it has been handled; getters and the two setters that report back
 * attach a lock and sleep until it is released. Only the pubsub getter bypasses the queue and
 * reads a field of the timer directly.
 */
#include <cstring>

#include "mivo_timer_i.h"

namespace {

// The zeroing leaves the pointers a caller does not set, such as lock, is_taken and result, null,
// so a message that wants no answer carries no place for one.
MivoTimerApiMessage message_of(MivoTimerApiMessageType type) {
    MivoTimerApiMessage message;
    memset(&message, 0, sizeof(message));
    message.type = type;
    return message;
}

// Waits without limit for room in a full queue, so even the calls that want no answer can block
// here. A put that fails stops at the check, so a command is not lost silently.
void send(MivoTimer* timer, MivoTimerApiMessage* message) {
    tizo_check(tizo_message_queue_put(timer->api_queue, message, TizoWaitForever) == TizoStatusOk);
}

// The lock is created locked and travels in the message; the caller sleeps until the handler opens
// it. This keeps the caller's pointers in the message valid while they are in use. Calling it on
// the thread that serves the queue would make that thread wait for itself.
void send_and_wait(MivoTimer* timer, MivoTimerApiMessage* message) {
    message->lock = api_lock_alloc_locked();
    send(timer, message);
    api_lock_wait_unlock_and_free(message->lock);
}

// Checked on the caller's thread, so a bad id shows up at the call that passed it.
void check_profile_id(MivoTimerProfileId profile_id) {
    tizo_check(profile_id < MivoTimerProfileIdMax);
}

} // namespace

extern "C" {

void mivo_timer_start(MivoTimer* timer, MivoTimerProfileId profile_id) {
    tizo_check(timer);
    check_profile_id(profile_id);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeStart);
    message.data.start.profile_id = profile_id;
    send(timer, &message);
}

void mivo_timer_stop(MivoTimer* timer) {
    tizo_check(timer);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeStop);
    send(timer, &message);
}

void mivo_timer_toggle(MivoTimer* timer) {
    tizo_check(timer);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeToggle);
    send(timer, &message);
}

void mivo_timer_skip(MivoTimer* timer) {
    tizo_check(timer);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeSkip);
    send(timer, &message);
}

void mivo_timer_finalize(MivoTimer* timer) {
    tizo_check(timer);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeFinalize);
    send(timer, &message);
}

void mivo_timer_add_time(MivoTimer* timer, int32_t time_minutes) {
    tizo_check(timer);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeAddTime);
    message.data.add_time.time_minutes = time_minutes;
    send(timer, &message);
}

void mivo_timer_get_run_info(MivoTimer* timer, MivoTimerRunInfo* run_info) {
    tizo_check(timer && run_info);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeGetRunInfo);
    message.data.get_run_info.run_info = run_info;
    send_and_wait(timer, &message);
}

void mivo_timer_get_snapshot(MivoTimer* timer, MivoTimerSnapshot* snapshot) {
    tizo_check(timer && snapshot);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeGetSnapshot);
    message.data.get_snapshot.snapshot = snapshot;
    send_and_wait(timer, &message);
}

// The record is copied into the message, which keeps no pointer to the caller's own. With is_taken
// and lock left null, the caller does not learn whether the snapshot was accepted.
void mivo_timer_set_snapshot(MivoTimer* timer, const MivoTimerSnapshot* snapshot) {
    tizo_check(timer && snapshot);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeSetSnapshot);
    message.data.set_snapshot.snapshot = *snapshot;
    send(timer, &message);
}

void mivo_timer_get_profile(MivoTimer* timer, MivoTimerProfileId profile_id, MivoTimerProfile* profile) {
    tizo_check(timer && profile);
    check_profile_id(profile_id);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeGetProfile);
    message.data.get_profile.profile_id = profile_id;
    message.data.get_profile.profile = profile;
    send_and_wait(timer, &message);
}

void mivo_timer_set_profile(MivoTimer* timer, MivoTimerProfileId profile_id, const MivoTimerProfile* profile) {
    tizo_check(timer && profile);
    check_profile_id(profile_id);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeSetProfile);
    message.data.set_profile.profile_id = profile_id;
    message.data.set_profile.profile = *profile;
    send(timer, &message);
}

// The service answers through a pointer to a local variable, which holds only because
// send_and_wait does not return before the message is handled. It starts as false, so an answer
// that is never written reads as not taken.
bool mivo_timer_set_snapshot_taken(MivoTimer* timer, const MivoTimerSnapshot* snapshot) {
    tizo_check(timer && snapshot);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeSetSnapshot);
    message.data.set_snapshot.snapshot = *snapshot;
    bool is_taken = false;
    message.data.set_snapshot.is_taken = &is_taken;
    send_and_wait(timer, &message);
    return is_taken;
}

bool mivo_timer_set_profile_saved(MivoTimer* timer, MivoTimerProfileId profile_id, const MivoTimerProfile* profile,
    uint32_t timeout_ms, MivoTimerSetProfileResult* result) {
    tizo_check(timer && profile && result);
    check_profile_id(profile_id);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeSetProfile);
    message.data.set_profile.profile_id = profile_id;
    message.data.set_profile.profile = *profile;
    message.data.set_profile.result = result;
    // The wait is begun before the message goes out, so that a save finishing before this thread
    // reaches saver_wait still belongs to it. timeout_ms limits only saver_wait; queuing and
    // handling before it have no limit.
    saver_wait_begin(timer->saver);
    send_and_wait(timer, &message);
    return saver_wait(timer->saver, timeout_ms);
}

void mivo_timer_get_preset(MivoTimer* timer, MivoTimerProfileId profile_id, MivoTimerPreset* preset) {
    tizo_check(timer && preset);
    check_profile_id(profile_id);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeGetPreset);
    message.data.get_preset.profile_id = profile_id;
    message.data.get_preset.preset = preset;
    send_and_wait(timer, &message);
}

void mivo_timer_set_preset(MivoTimer* timer, MivoTimerProfileId profile_id, const MivoTimerPreset* preset) {
    tizo_check(timer && preset);
    check_profile_id(profile_id);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeSetPreset);
    message.data.set_preset.profile_id = profile_id;
    message.data.set_preset.preset = *preset;
    send(timer, &message);
}

void mivo_timer_handle_matter(MivoTimer* timer, MatterSwitchState switch_state) {
    tizo_check(timer);
    MivoTimerApiMessage message = message_of(MivoTimerApiMessageTypeHandleMatter);
    message.data.handle_matter.switch_state = switch_state;
    send(timer, &message);
}

TizoPubSub* mivo_timer_get_pubsub(MivoTimer* timer) {
    tizo_check(timer);
    return timer->event_pubsub;
}

} // extern "C"
