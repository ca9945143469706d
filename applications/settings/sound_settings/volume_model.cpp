/*
 * Reads and steps the audio service's volume as a whole percentage, using one grid of 5 for both,
 * so a step starts from the same figure that volume_model_get shows. Each model keeps the audio
 * record open from alloc to free.
 */
#include "volume_model.h"

#include <core/memmgr.h>
#include <core/check.h>
#include <core/record.h>
#include <saver.h>

namespace {
constexpr uint8_t kGrid = 5;
} // namespace

struct VolumeModel {
    Audio* audio;
};

extern "C" {

uint8_t volume_model_percent_of(float volume) {
    return audio_volume_percent_on_grid(volume, kGrid);
}

VolumeModel* volume_model_alloc(void) {
    VolumeModel* model = static_cast<VolumeModel*>(tizo_malloc(sizeof(VolumeModel)));
    model->audio = static_cast<Audio*>(tizo_record_open(RECORD_AUDIO));
    return model;
}

void volume_model_free(VolumeModel* model) {
    tizo_check(model);
    tizo_record_close(RECORD_AUDIO);
    tizo_free(model);
}

uint8_t volume_model_get(VolumeModel* model) {
    tizo_check(model);
    return volume_model_percent_of(audio_get_volume(model->audio));
}

// The service gets a difference, not a target, so another client's change in between is kept.
bool volume_model_step(VolumeModel* model, int32_t steps) {
    tizo_check(model);
    return audio_step_volume_saved(model->audio, steps, kGrid, SAVER_WAIT_MS);
}

void volume_model_format(VolumeModel* model, TizoString* out) {
    tizo_check(out);
    tizo_string_printf(out, "%hhu%%", volume_model_get(model));
}

} // extern "C"
