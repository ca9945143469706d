/* Private parts of the audio service: the instance, the messages and the sample path. */
#pragma once

#include <saver.h>
#include <storage.h>
#include <tizo.h>

#include "audio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_TAG "Audio"
#define AUDIO_QUEUE_DEPTH 8
#define AUDIO_BUFFER_SAMPLES 4096
#define AUDIO_HALF_SAMPLES (AUDIO_BUFFER_SAMPLES / 2)
/* Full gain in fade steps: a fade-in climbs 100 a sample (45 samples), a fade-out falls 10 a
 * sample (441 samples, 10 ms). */
#define AUDIO_FADE_FULL 4410
#define AUDIO_FADE_IN_STEP 100
#define AUDIO_FADE_OUT_STEP 10
#define AUDIO_HOLDOFF_MS 100
#define AUDIO_VOLUME_PATH "/data/audio.json"
#define AUDIO_VOLUME_KEY "volume"

typedef enum {
    AudioFadeDirectionIn = 0,
    AudioFadeDirectionOut = 1,
} AudioFadeDirection;

/* Custom event bits of the service's loop, as the interface reports the halves played. */
typedef enum {
    AudioBufferIndexPing = 1, /* the first half */
    AudioBufferIndexPong = 2, /* the second half */
    AudioBufferIndexBoth = 3,
} AudioBufferIndex;

typedef enum {
    AudioMessageTypePlayFile = 0,
    AudioMessageTypeStop = 1,
    AudioMessageTypeSetVolume = 2,
    AudioMessageTypeGetVolume = 3,
    AudioMessageTypeEnable = 4,
    AudioMessageTypeDisable = 5,
} AudioMessageType;

typedef struct {
    AudioMessageType type;
    TizoApiLock lock; /* or NULL */
    bool* result; /* or NULL */
    union {
        const char* path;
        float volume;
        float* volume_out;
    };
} AudioMessage;

struct Audio {
    TizoEventLoop* event_loop;
    TizoMessageQueue* message_queue;
    Storage* storage;
    File* file;
    TizoPubSub* event_pubsub;
    int16_t buffer[AUDIO_BUFFER_SAMPLES];
    float volume;
    bool sai_running;
    int32_t fade_timer;
    AudioFadeDirection fade_direction;
    TizoString* queued_file;
    TizoEventLoopTimer* play_holdoff;
    uint32_t enable_holders;
    /* Whether the amplifier is powered: it can outlast its holders to the end of a sound. */
    bool amplifier_on;
    /* Each half that holds samples still to be heard (ping, pong); the sound ends only once
     * they have been played, so neither the tail of a file nor a fade-out is cut off. */
    bool half_audible[2];
    /* The file gave no more data. */
    bool file_ended;
    /* The volume's file: what is set is in force at once and reaches the file once storage
     * takes it. */
    Saver* volume_saver;
};

/* Scales count samples in place by the fade and the volume, stepping the fade a sample at a
 * time; true when any of them belongs to the sound (not after a finished fade-out). */
bool audio_scale_samples(int16_t* samples, size_t count, float volume, int32_t* fade_timer, AudioFadeDirection direction);
/* A volume from a caller or the file, brought into 0..1 (logged when it was outside); false for
 * one that is not a number. */
bool audio_volume_sanitize(float* volume, const char* source);

#ifdef __cplusplus
}
#endif
