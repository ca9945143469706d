/* The public calls: each builds a message for "AudioSrv"; the waiting ones block on their api
 * lock until the service has written the result. */
#include "audio_i.h"

namespace {

// Blocks without limit while all AUDIO_QUEUE_DEPTH slots are taken, so the callers that use it see
// a full queue as a delay and not as an error.
void put(Audio* audio, const AudioMessage& message) {
    tizo_check(tizo_message_queue_put(audio->message_queue, &message, TizoWaitForever) == TizoStatusOk);
}

// The result lives in this stack frame. That holds because on_message writes it before it releases
// the lock, and this function returns only after that. Called from a subscriber on "AudioSrv" it
// would block the very thread that has to release the lock.
bool send_and_wait(Audio* audio, AudioMessage message) {
    tizo_check(audio);
    bool result = false;
    message.lock = api_lock_alloc_locked();
    message.result = &result;
    put(audio, message);
    api_lock_wait_unlock_and_free(message.lock);
    return result;
}

AudioMessage message_of(AudioMessageType type) {
    AudioMessage message = {};
    message.type = type;
    return message;
}

} // namespace

extern "C" {

void audio_enable(Audio* audio) {
    send_and_wait(audio, message_of(AudioMessageTypeEnable));
}

void audio_disable(Audio* audio) {
    send_and_wait(audio, message_of(AudioMessageTypeDisable));
}

bool audio_play_file(Audio* audio, const char* path) {
    tizo_check(path);
    AudioMessage message = message_of(AudioMessageTypePlayFile);
    // The message carries only the pointer, so the caller's text has to stay in place until the
    // request is handled; blocking ensures that.
    message.path = path;
    return send_and_wait(audio, message);
}

void audio_stop(Audio* audio) {
    tizo_check(audio);
    put(audio, message_of(AudioMessageTypeStop));
}

void audio_set_volume(Audio* audio, float volume) {
    tizo_check(audio);
    // Clamping here means the service's own check of the same value finds it in range and logs no
    // second warning.
    if(!audio_volume_sanitize(&volume, "caller")) return;
    AudioMessage message = message_of(AudioMessageTypeSetVolume);
    message.volume = volume;
    put(audio, message);
}

bool audio_set_volume_saved(Audio* audio, float volume, uint32_t timeout_ms) {
    tizo_check(audio);
    if(!audio_volume_sanitize(&volume, "caller")) return false;
    AudioMessage message = message_of(AudioMessageTypeSetVolume);
    message.volume = volume;
    // Begun before the message is queued, because the service can handle it and save before this
    // thread reaches saver_wait.
    saver_wait_begin(audio->volume_saver);
    if(tizo_message_queue_put(audio->message_queue, &message, timeout_ms) != TizoStatusOk) return false;
    return saver_wait(audio->volume_saver, timeout_ms);
}

bool audio_step_volume_saved(Audio* audio, int32_t step, uint8_t grid, uint32_t timeout_ms) {
    // The grid is a divisor in audio_volume_percent_on_grid, so 0 must not get through.
    tizo_check(audio && grid >= 1 && grid <= 100);
    AudioMessage message = message_of(AudioMessageTypeStepVolume);
    message.volume_step.step = step;
    message.volume_step.grid = grid;
    saver_wait_begin(audio->volume_saver);
    if(tizo_message_queue_put(audio->message_queue, &message, timeout_ms) != TizoStatusOk) return false;
    return saver_wait(audio->volume_saver, timeout_ms);
}

float audio_get_volume(Audio* audio) {
    float volume = 0.0f;
    AudioMessage message = message_of(AudioMessageTypeGetVolume);
    message.volume_out = &volume;
    send_and_wait(audio, message);
    return volume;
}

TizoPubSub* audio_get_pubsub(Audio* audio) {
    tizo_check(audio);
    return audio->event_pubsub;
}

} // extern "C"
