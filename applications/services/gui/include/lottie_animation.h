/* Lottie widget: a vector animation rendered frame by frame by the Lottie service ("lottie") on
 * its own thread and copied onto a canvas here. Frames that arrive while the graphics library
 * is busy for longer than 16 ms are dropped, never queued. Opens the record "lottie" for as long
 * as it lives. Sized to its content. All calls under gui_lock; a null instance, path or slot
 * text is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LottieAnimation LottieAnimation;

/* Class "widget-lottie-animation". */
extern const lv_obj_class_t lottie_animation_lvgl_class;

LottieAnimation* lottie_animation_alloc(Widget* parent);
void lottie_animation_free(LottieAnimation* instance);
Widget* lottie_animation_get_base(LottieAnimation* instance);

/* Loads the animation and starts it; false when any step fails. */
bool lottie_animation_set_source(LottieAnimation* instance, const char* path);
/* Applies a slot override (JSON text) to the animation; the service's result. */
bool lottie_animation_override_slot(LottieAnimation* instance, const char* slot_json);

#ifdef __cplusplus
}
#endif
