/* The audio service "AudioSrv" (record RECORD_AUDIO): plays short sound files through the serial
 * audio interface and the amplifier, one at a time, with one more queued to follow; applies the
 * volume and a short fade-in and fade-out; powers the amplifier while anyone holds it; keeps the
 * volume in "/data/audio.json".
 *
 * Sound file (".snd"): raw PCM, signed 16-bit little-endian, mono, made for 44100 samples per
 * second; every byte is sample data. The name's extension is not checked.
 *
 * Every call takes the instance from the record; a NULL instance is a crash. The waiting calls
 * block on their api lock until "AudioSrv" has handled the request. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_AUDIO "audio"

typedef struct Audio Audio;

typedef enum {
    AudioEventVolumeUpdate = 0, /* after every volume change */
} AudioEventType;

typedef struct {
    AudioEventType type;
} AudioEvent;

/* Service entry (the service table's row): allocates the service and runs it for ever. */
int32_t audio_srv(void* context);

/* Counts a holder of the amplifier; the first one powers it, and sounds wait 100 ms for it to
 * settle. Waits. */
void audio_enable(Audio* audio);
/* Drops a holder. With none left the amplifier goes off at once, or at the end of the sound
 * that is playing. A disable without an enable is logged and changes nothing. Waits. */
void audio_disable(Audio* audio);
/* Queues the file (replacing one already queued). A playing sound fades out over 10 ms and the
 * file follows; during the amplifier's settling time it waits for that. True when it was
 * queued, or (service idle) when it started; false when the file could not be opened or held
 * no data. Without a holder it is a crash. Waits. */
bool audio_play_file(Audio* audio, const char* path);
/* Fades the sound that is playing out and forgets the queued one. Returns once queued. */
void audio_stop(Audio* audio);
/* Volume 0..1; a value outside is clamped and one that is not a number ignored, both with a
 * warning. Written to "/data/audio.json"; AudioEventVolumeUpdate follows. Returns once
 * queued. */
void audio_set_volume(Audio* audio, float volume);
/* The same, then waiting up to timeout_ms for the volume's save: true once it is in the file;
 * false when the save failed (the volume is in force and the service saves it again until
 * storage takes it) or did not end in time. For callers that must report the save. */
bool audio_set_volume_saved(Audio* audio, float volume, uint32_t timeout_ms);
/* Moves the volume in force by step percent: from that volume in whole percent rounded up to a
 * multiple of grid (the steps a slider shows), clamped to 0..100. The step is taken on the
 * service's thread, so a volume set by another client since the caller last read it is stepped
 * from, never overwritten. Then waits as audio_set_volume_saved does. */
bool audio_step_volume_saved(Audio* audio, int32_t step, uint8_t grid, uint32_t timeout_ms);
/* Waits. */
float audio_get_volume(Audio* audio);
/* The volume in whole percent as every interface reports it: rounded to nearest, halves away
 * from zero, so that a percentage set as percent / 100 reads back as itself. */
uint8_t audio_volume_percent(float volume);
/* The volume in whole percent rounded up to a multiple of grid (1..100): 0.41 is 45 on a grid of
 * 5, 0.40 is 40. In float, as the service keeps it: 0.41f x 100 is 41, where double arithmetic
 * gives 40.99... */
static inline uint8_t audio_volume_percent_on_grid(float volume, uint8_t grid) {
    if(!(volume > 0.0f)) return 0;
    if(volume >= 1.0f) return 100;
    const unsigned whole = (unsigned)(volume * 100.0f);
    const unsigned up = (whole + grid - 1u) / grid * grid;
    return (uint8_t)(up > 100u ? 100u : up);
}
/* The channel of AudioEvent; subscribers run on "AudioSrv". */
TizoPubSub* audio_get_pubsub(Audio* audio);

#ifdef __cplusplus
}
#endif
