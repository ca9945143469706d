#include "volume_model.h"

#include <core/memmgr.h>
#include <core/check.h>
#include <core/record.h>
#include <saver.h>

struct VolumeModel {
    Audio* audio;
};

extern "C" {

uint8_t volume_model_percent_of(float volume) {
    if(!(volume > 0.0f)) return 0;
    if(volume >= 1.0f) return 100;
    /* In float, as the service keeps it: 0.41f x 100 is 41, where double arithmetic gives 40.99... */
    const float hundredths = volume * 100.0f;
    const unsigned whole = static_cast<unsigned>(hundredths);
    return static_cast<uint8_t>((whole + 4) / 5 * 5);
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

bool volume_model_set(VolumeModel* model, uint8_t percent) {
    tizo_check(model && percent <= 100);
    return audio_set_volume_saved(model->audio, static_cast<float>(percent) * 0.01f, SAVER_WAIT_MS);
}

void volume_model_format(VolumeModel* model, TizoString* out) {
    tizo_check(out);
    tizo_string_printf(out, "%hhu%%", volume_model_get(model));
}

} // extern "C"
