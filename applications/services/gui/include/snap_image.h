/* Snapshot image: a copy of its display's current frame, optionally blurred and dimmed (the
 * effects work on the front display's RGB888 frames only). Sized to its content, the
 * display's resolution. All calls under gui_lock; a null instance is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnapImage SnapImage;

typedef enum {
    SnapImageEffectBlur = 0,
    SnapImageEffectDim = 1,
} SnapImageEffect;

/* Class "widget-snap-image". */
extern const lv_obj_class_t snap_image_lvgl_class;

SnapImage* snap_image_alloc(Widget* parent);
void snap_image_free(SnapImage* instance);
Widget* snap_image_get_base(SnapImage* instance);

/* Strength 0 turns the effect off. Blur: strength / 127 passes of a 3 x 3 box blur (none below
 * 127, two from 254). Dim: the picture mixed towards black by strength (255 is black). An
 * effect outside the enumeration is a crash. */
void snap_image_set_effect(SnapImage* instance, SnapImageEffect effect, uint8_t strength);
/* Copies the display's frame buffer, applies the effects (blur, then dim) and redraws. An effect
 * on a display that is not RGB888 is a crash. */
void snap_image_capture_display(SnapImage* instance);

#ifdef __cplusplus
}
#endif
