/* Transition overlay: freezes the screen while the application builds the next one, then takes
 * the frozen picture away. transition_overlay_show captures the display into a snapshot and
 * shows it over everything below the overlay; transition_overlay_start covers it with a colour
 * or a mask animation, swaps it out once fully covered and uncovers the new screen. Opens the
 * record "storage" (its mask player does). 100 % x 100 % by default, hidden until shown. All
 * calls under gui_lock; a null instance or preset is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TransitionOverlay TransitionOverlay;

typedef enum {
    TransitionOverlayTypeColor = 0,
    TransitionOverlayTypeMask = 1,
} TransitionOverlayType;

typedef enum {
    TransitionOverlayBlendModeNormal = 0,
    TransitionOverlayBlendModeMultiply = 1,
    TransitionOverlayBlendModeAdd = 2,
} TransitionOverlayBlendMode;

typedef enum {
    TransitionOverlayEffectNone = 0,
    TransitionOverlayEffectPress = 1, /* the snapshot (and the pressed widget) dip by 3 px */
} TransitionOverlayEffect;

typedef struct {
    TransitionOverlayType type;
    TransitionOverlayBlendMode blend_mode; /* a mask takes Multiply or Add */
    struct {
        uint32_t in_ms; /* covering */
        uint32_t out_ms; /* uncovering */
    } timings;
    TransitionOverlayEffect effect;
    Color color; /* Color type */
    const char* file_path; /* Mask type: the mask animation */
} TransitionOverlayPreset;

/* Class "widget-transition-overlay". */
extern const lv_obj_class_t transition_overlay_lvgl_class;

TransitionOverlay* transition_overlay_alloc(Widget* parent);
void transition_overlay_free(TransitionOverlay* instance);
Widget* transition_overlay_get_base(TransitionOverlay* instance);

/* Copies the preset; a mask's file is loaded (paused) at once. */
void transition_overlay_set_preset(TransitionOverlay* instance, const TransitionOverlayPreset* preset);
/* A widget the press effect moves with the snapshot, or null. */
void transition_overlay_set_pressed_widget(TransitionOverlay* instance, Widget* widget);
/* Stops what runs, captures the display and shows the frozen picture. */
void transition_overlay_show(TransitionOverlay* instance);
/* Runs the transition of the preset; nothing while the overlay is hidden. The overlay hides
 * itself when the transition ends. A blend mode the preset's type does not take is a crash. */
void transition_overlay_start(TransitionOverlay* instance);

#ifdef __cplusplus
}
#endif
