/* Private parts of the audio service: the instance and the messages (its sample path is
 * audio_samples.h). */
#pragma once

#include <saver.h>
#include <storage.h>
#include <tizo.h>

#include "audio.h"
#include "audio_samples.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_TAG "Audio"
#define AUDIO_QUEUE_DEPTH 8
#define AUDIO_HOLDOFF_MS 100
#define AUDIO_VOLUME_PATH "/data/audio.json"
#define AUDIO_VOLUME_KEY "volume"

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
    AudioMessageTypeStepVolume = 6,
} AudioMessageType;

typedef struct {
    AudioMessageType type;
    TizoApiLock lock; /* or NULL */
    bool* result; /* or NULL */
    union {
        const char* path;
        float volume;
        float* volume_out;
        struct {
            int32_t step;
            uint8_t grid;
        } volume_step;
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
    /* A volume was set in this run (it stands over the file's when the file is read late). */
    bool volume_set;
};

/* A volume from a caller or the file, brought into 0..1 (logged when it was outside); false for
 * one that is not a number. */
bool audio_volume_sanitize(float* volume, const char* source);

#ifdef __cplusplus
}
#endif
