/* Pause overlay (front display): a blurred, dimmed still of the display with a blinking pause
 * icon and "PAUSED", brought in by a mask animation. Fills its parent; hidden until shown. Opens
 * the record "storage" (its images and animation) for as long as it lives. All calls under
 * gui_lock; a null instance is a crash. */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PAUSE_OVERLAY_ICON "/ext/apps_assets/mivo/images/pause_5x5.image"
#define PAUSE_OVERLAY_MASK "/ext/apps_assets/mivo/animations/transition_pause_72x16.anim"

typedef struct PauseOverlay PauseOverlay;

/* Class "widget-pause-overlay". */
extern const lv_obj_class_t pause_overlay_lvgl_class;

PauseOverlay* pause_overlay_alloc(Widget* parent);
void pause_overlay_free(PauseOverlay* instance);
Widget* pause_overlay_get_base(PauseOverlay* instance);

/* Show: captures the display as it is now, then animates in. Hide: fades out in 200 ms. Showing
 * a shown overlay captures again; hiding a hidden one changes nothing. */
void pause_overlay_show(PauseOverlay* instance, bool show);

#ifdef __cplusplus
}
#endif
