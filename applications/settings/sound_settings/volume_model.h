/* The volume in whole percent over the audio service's 0..1: read rounded up to the next
 * multiple of 5 (0.41 reads 45, 0.40 reads 40) and stepped from there by the service, which
 * stores percent x 0.01. The calls wait for the audio service; application threads only. */
#pragma once

#include <audio.h>
#include <core/tizo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VolumeModel VolumeModel;

/* Opens the record "audio" for its lifetime. */
VolumeModel* volume_model_alloc(void);
void volume_model_free(VolumeModel* model);
uint8_t volume_model_get(VolumeModel* model);
/* Moves the volume in force by steps percent (see audio_step_volume_saved). False when the
 * volume is in force but could not be saved (the service keeps trying). */
bool volume_model_step(VolumeModel* model, int32_t steps);
/* "40%". */
void volume_model_format(VolumeModel* model, TizoString* out);

/* The conversion alone. */
uint8_t volume_model_percent_of(float volume);

#ifdef __cplusplus
}
#endif
