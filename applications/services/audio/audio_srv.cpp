/* "AudioSrv": the sample path (refills of the ping-pong buffer the interface plays in a circle),
 * the queue of one file and the amplifier's holders. Everything but the interface's callback
 * runs on this thread. */
#include <algorithm>
#include <cmath>
#include <cstring>

#include <tizo_hal.h>
#include <toolbox.h>

#include "audio_i.h"

#define TAG AUDIO_TAG

namespace {

void on_sai_event(TizoHalSaiEvent event, void* context) {
    /* Interrupt context: the refill happens on the service thread. Bit 1 asks for the first
     * half, bit 2 for the second; both at once means a whole half period was missed. */
    Audio* audio = static_cast<Audio*>(context);
    tizo_event_loop_set_custom_event(audio->event_loop, 1u << event);
}

void sai_stop(Audio* audio) {
    if(!audio->sai_running) return;
    TIZO_LOG_T(TAG, "sai stop");
    tizo_hal_sai_stop();
    audio->sai_running = false;
}

void amplifier_off_if_unheld(Audio* audio) {
    if(audio->enable_holders || audio->play_holdoff || !audio->amplifier_on) return;
    tizo_hal_sai_disable_amplifier();
    audio->amplifier_on = false;
}

void close_file(Audio* audio) {
    if(storage_file_is_open(audio->file)) storage_file_close(audio->file);
}

bool open_file(Audio* audio, const char* path) {
    if(storage_file_is_open(audio->file) && !storage_file_close(audio->file)) return false;
    if(storage_file_open(audio->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) return true;
    storage_file_close(audio->file);
    return false;
}

/* Reads the next samples into one half (or the whole buffer), scales them and silences the rest
 * of it. Returns the samples read. */
size_t fill(Audio* audio, AudioBufferIndex index) {
    int16_t* start = index == AudioBufferIndexPong ? audio->buffer + AUDIO_HALF_SAMPLES : audio->buffer;
    size_t wanted = index == AudioBufferIndexBoth ? AUDIO_BUFFER_SAMPLES : AUDIO_HALF_SAMPLES;
    size_t got = storage_file_read(audio->file, start, wanted * sizeof(int16_t)) / sizeof(int16_t);
    size_t done = 0;
    for(int half = 0; half < 2; half++) {
        if(!(index & (1u << half))) continue;
        int16_t* samples = audio->buffer + half * AUDIO_HALF_SAMPLES;
        size_t count = got > done ? std::min<size_t>(got - done, AUDIO_HALF_SAMPLES) : 0;
        audio->half_audible[half] =
            audio_scale_samples(samples, count, audio->volume, &audio->fade_timer, audio->fade_direction);
        memset(samples + count, 0, (AUDIO_HALF_SAMPLES - count) * sizeof(int16_t));
        done += count;
    }
    return got;
}

/* Starts the queued file from the top of the buffer with a fresh fade-in; true when it plays. */
bool load_queued(Audio* audio) {
    TIZO_LOG_D(TAG, "loading queued file");
    sai_stop(audio);
    audio->fade_timer = 0;
    audio->fade_direction = AudioFadeDirectionIn;
    audio->file_ended = false;
    audio->half_audible[0] = audio->half_audible[1] = false;
    bool started = false;
    if(!tizo_string_empty(audio->queued_file)) {
        const char* path = tizo_string_get_cstr(audio->queued_file);
        if(!open_file(audio, path)) {
            TIZO_LOG_E(TAG, "Failed to open file: %s", path);
        } else if(fill(audio, AudioBufferIndexBoth) == 0) {
            TIZO_LOG_E(TAG, "Failed to load file data: %s", path);
            close_file(audio);
        } else {
            TIZO_LOG_T(TAG, "sai start");
            tizo_hal_sai_start();
            audio->sai_running = true;
            started = true;
        }
    }
    tizo_string_reset(audio->queued_file);
    if(!started) amplifier_off_if_unheld(audio);
    return started;
}

void finish_sound(Audio* audio) {
    sai_stop(audio);
    close_file(audio);
    load_queued(audio);
}

/* The interface has played the halves in events. Each is refilled while the other plays. A sound
 * that is over (its file ran out, or its fade-out reached silence) ends only once the half
 * holding its last samples has been played too: that half is still ahead of the interface when
 * the other one is reported. */
void on_halves_played(uint32_t events, void* context) {
    Audio* audio = static_cast<Audio*>(context);
    events &= AudioBufferIndexBoth;
    /* A report that was on its way when the sound stopped. */
    if(!audio->sai_running || !events) return;
    bool faded_out = audio->fade_direction == AudioFadeDirectionOut && audio->fade_timer == 0;
    if(faded_out || audio->file_ended) {
        for(int half = 0; half < 2; half++) {
            if(!(events & (1u << half))) continue;
            audio->half_audible[half] = false;
            memset(audio->buffer + half * AUDIO_HALF_SAMPLES, 0, AUDIO_HALF_SAMPLES * sizeof(int16_t));
        }
        if(audio->half_audible[0] || audio->half_audible[1]) return;
        if(faded_out) TIZO_LOG_D(TAG, "fade out finished");
        finish_sound(audio);
        return;
    }
    /* Both halves due: the whole buffer is stale, so all of it gets the next samples. */
    if(events == AudioBufferIndexBoth) TIZO_LOG_W(TAG, "Possible SAI underrun");
    if(fill(audio, (AudioBufferIndex)events) > 0) return;
    audio->file_ended = true;
    if(!audio->half_audible[0] && !audio->half_audible[1]) finish_sound(audio);
}

void on_holdoff(void* context) {
    Audio* audio = static_cast<Audio*>(context);
    TIZO_LOG_T(TAG, "holdoff fired");
    tizo_event_loop_timer_free(audio->play_holdoff);
    audio->play_holdoff = nullptr;
    load_queued(audio);
}

/* A file that waits in the queue (behind a fade-out or the amplifier's settling) is looked at
 * now, so that one that cannot play is refused to the caller instead of failing unseen later. */
bool playable(Audio* audio, const char* path) {
    FileInfo info = {};
    if(storage_common_stat(audio->storage, path, &info) != FSE_OK || file_info_is_dir(&info)) {
        TIZO_LOG_E(TAG, "Failed to open file: %s", path);
        return false;
    }
    if(info.size == 0) {
        TIZO_LOG_E(TAG, "Failed to load file data: %s", path);
        return false;
    }
    return true;
}

bool handle_play_file(Audio* audio, const AudioMessage* message) {
    tizo_check(message->path);
    if(audio->enable_holders == 0) tizo_crash("Call audio_enable() before audio_play_file()");
    if((audio->sai_running || audio->play_holdoff) && !playable(audio, message->path)) return false;
    tizo_string_set_str(audio->queued_file, message->path);
    if(audio->sai_running) {
        /* The queued file starts once the fade-out has finished. */
        audio->fade_direction = AudioFadeDirectionOut;
        return true;
    }
    if(audio->play_holdoff) return true;
    return load_queued(audio);
}

bool handle_stop(Audio* audio) {
    if(audio->sai_running) audio->fade_direction = AudioFadeDirectionOut;
    tizo_string_reset(audio->queued_file);
    return true;
}

bool handle_set_volume(Audio* audio, const AudioMessage* message) {
    float volume = message->volume;
    if(!audio_volume_sanitize(&volume, "caller")) return true;
    audio->volume = volume;
    audio->volume_set = true;
    const bool saved = saver_save(audio->volume_saver);
    AudioEvent event = {AudioEventVolumeUpdate};
    tizo_pubsub_publish(audio->event_pubsub, &event);
    return saved;
}

bool handle_step_volume(Audio* audio, const AudioMessage* message) {
    const int32_t percent =
        std::clamp((int32_t)audio_volume_percent_on_grid(audio->volume, message->volume_step.grid) + message->volume_step.step,
                   (int32_t)0, (int32_t)100);
    AudioMessage set = *message;
    set.volume = (float)percent * 0.01f;
    return handle_set_volume(audio, &set);
}

bool write_volume(void* context) {
    Audio* audio = static_cast<Audio*>(context);
    return json_config_write_single_number(AUDIO_VOLUME_PATH, AUDIO_VOLUME_KEY, audio->volume) == JsonConfigStatusOk;
}

bool handle_enable(Audio* audio) {
    /* The amplifier may still be on for the end of a sound after its last holder left: it is
     * powered (and settles) only when it is off. */
    if(audio->enable_holders++ == 0 && !audio->amplifier_on) {
        tizo_hal_sai_enable_amplifier();
        audio->amplifier_on = true;
        audio->play_holdoff =
            tizo_event_loop_timer_alloc(audio->event_loop, on_holdoff, TizoEventLoopTimerTypeOnce, audio);
        tizo_event_loop_timer_start(audio->play_holdoff, AUDIO_HOLDOFF_MS);
    }
    return true;
}

bool handle_disable(Audio* audio) {
    if(audio->enable_holders == 0) {
        TIZO_LOG_W(TAG, "audio_disable() without audio_enable()");
    } else {
        audio->enable_holders--;
    }
    /* A sound that is playing keeps the amplifier to its end; so does the settling time. */
    if(audio->sai_running) return true;
    amplifier_off_if_unheld(audio);
    return true;
}

void on_message(void* object, void* context) {
    UNUSED(object);
    Audio* audio = static_cast<Audio*>(context);
    AudioMessage message;
    if(tizo_message_queue_get(audio->message_queue, &message, 0) != TizoStatusOk) return;
    bool result = true;
    switch(message.type) {
    case AudioMessageTypePlayFile: result = handle_play_file(audio, &message); break;
    case AudioMessageTypeStop: result = handle_stop(audio); break;
    case AudioMessageTypeSetVolume: result = handle_set_volume(audio, &message); break;
    case AudioMessageTypeStepVolume: result = handle_step_volume(audio, &message); break;
    case AudioMessageTypeGetVolume:
        tizo_check(message.volume_out);
        *message.volume_out = audio->volume;
        break;
    case AudioMessageTypeEnable: result = handle_enable(audio); break;
    case AudioMessageTypeDisable: result = handle_disable(audio); break;
    default: tizo_crash("Invalid message type");
    }
    if(message.result) *message.result = result;
    if(message.lock) api_lock_unlock(message.lock);
}

/* The volume from its file; false (with the default) when the file could not be read. */
bool load_volume(float* volume) {
    const float fallback = 1.0f;
    *volume = fallback;
    const bool read =
        json_config_read_single_number(AUDIO_VOLUME_PATH, AUDIO_VOLUME_KEY, volume, &fallback) != JsonConfigStatusError;
    if(!audio_volume_sanitize(volume, AUDIO_VOLUME_PATH)) *volume = fallback;
    return read;
}

/* The file, once the card that could not read it at start-up answers: a volume set since stays. */
bool read_volume(void* context) {
    Audio* audio = static_cast<Audio*>(context);
    if(audio->volume_set) return true;
    float volume = 0.0f;
    if(!load_volume(&volume)) return false;
    audio->volume = volume;
    AudioEvent event = {AudioEventVolumeUpdate};
    tizo_pubsub_publish(audio->event_pubsub, &event);
    return true;
}

} // namespace

extern "C" {

bool audio_scale_samples(int16_t* samples, size_t count, float volume, int32_t* fade_timer, AudioFadeDirection direction) {
    const float level = std::min(volume, 1.0f) / (float)AUDIO_FADE_FULL;
    const int32_t step = direction == AudioFadeDirectionIn ? AUDIO_FADE_IN_STEP : -AUDIO_FADE_OUT_STEP;
    int32_t fade = *fade_timer;
    /* After a finished fade-out the samples are silence, not part of the sound. */
    bool audible = count > 0 && (direction == AudioFadeDirectionIn || fade > 0);
    for(size_t i = 0; i < count; i++) {
        float gain = (float)fade * level;
        samples[i] = (int16_t)lroundf((float)samples[i] * gain);
        fade = std::clamp(fade + step, (int32_t)0, (int32_t)AUDIO_FADE_FULL);
    }
    *fade_timer = fade;
    return audible;
}

uint8_t audio_volume_percent(float volume) {
    const float percent = std::round(volume * 100.0f);
    return percent <= 0.0f ? 0 : percent >= 100.0f ? 100 : (uint8_t)percent;
}

bool audio_volume_sanitize(float* volume, const char* source) {
    if(std::isnan(*volume)) {
        TIZO_LOG_W(TAG, "Volume from %s is not a number; ignored", source);
        return false;
    }
    if(*volume < 0.0f || *volume > 1.0f) {
        float clamped = std::clamp(*volume, 0.0f, 1.0f);
        TIZO_LOG_W(TAG, "Volume %.2f from %s is outside 0..1; using %.2f", (double)*volume, source, (double)clamped);
        *volume = clamped;
    }
    return true;
}

int32_t audio_srv(void* context) {
    UNUSED(context);
    Audio* audio = static_cast<Audio*>(tizo_calloc(1, sizeof(Audio)));
    audio->event_loop = tizo_event_loop_alloc();
    audio->message_queue = tizo_message_queue_alloc(AUDIO_QUEUE_DEPTH, sizeof(AudioMessage));
    audio->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    audio->file = storage_file_alloc(audio->storage);
    const bool volume_read = load_volume(&audio->volume);
    audio->fade_direction = AudioFadeDirectionIn;
    tizo_event_loop_subscribe_message_queue(audio->event_loop, audio->message_queue, TizoEventLoopEventIn, on_message, audio);
    tizo_event_loop_set_custom_event_callback(audio->event_loop, on_halves_played, audio);
    tizo_hal_sai_set_buffer(audio->buffer, AUDIO_BUFFER_SAMPLES);
    tizo_hal_sai_set_callback(on_sai_event, audio);
    audio->event_pubsub = tizo_pubsub_alloc();
    audio->queued_file = tizo_string_alloc();
    audio->volume_saver = saver_alloc(audio->event_loop, TAG, "the volume", write_volume, audio);
    if(!volume_read) saver_read_later(audio->volume_saver, read_volume);
    tizo_record_create(RECORD_AUDIO, audio);
    tizo_event_loop_run(audio->event_loop);
    tizo_crash("AudioSrv: event loop ended");
}

} // extern "C"
