/* The audio service's sample path, which its refills run on every half of the buffer: open to
 * its bench. audio_scale_samples touches nothing but its arguments: any thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_BUFFER_SAMPLES 4096
#define AUDIO_HALF_SAMPLES (AUDIO_BUFFER_SAMPLES / 2)
/* Full gain in fade steps: a fade-in climbs 100 a sample (45 samples), a fade-out falls 10 a
 * sample (441 samples, 10 ms). */
#define AUDIO_FADE_FULL 4410
#define AUDIO_FADE_IN_STEP 100
#define AUDIO_FADE_OUT_STEP 10

typedef enum {
    AudioFadeDirectionIn = 0,
    AudioFadeDirectionOut = 1,
} AudioFadeDirection;

/* Scales count samples in place by the fade and the volume, stepping the fade a sample at a
 * time; true when any of them belongs to the sound (not after a finished fade-out). */
bool audio_scale_samples(int16_t* samples, size_t count, float volume, int32_t* fade_timer, AudioFadeDirection direction);

#ifdef __cplusplus
}
#endif
