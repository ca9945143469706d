/* Overlap fader: a black gradient laid outside another widget on one side, opaque where it
 * touches the widget and fading out away from it, so content scrolling under that edge fades.
 * 100 % x 100 % by default (set its size for the side); it ignores the parent's layout. All
 * calls under gui_lock; a null instance or target, or a side outside its enumeration, is a
 * crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OverlapFader OverlapFader;

typedef enum {
    OverlapFaderSideLeft = 0,
    OverlapFaderSideRight = 1,
    OverlapFaderSideTop = 2,
    OverlapFaderSideBottom = 3,
} OverlapFaderSide;

/* Class "overlap-fader". */
extern const lv_obj_class_t overlap_fader_lvgl_class;

OverlapFader* overlap_fader_alloc(Widget* parent);
void overlap_fader_free(OverlapFader* instance);
Widget* overlap_fader_get_base(OverlapFader* instance);

/* Places the fader once (it does not follow the target when that moves). */
void overlap_fader_align_to(OverlapFader* instance, Widget* target, OverlapFaderSide side);

#ifdef __cplusplus
}
#endif
