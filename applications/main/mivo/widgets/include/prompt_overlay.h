/* Prompt overlay (front display): an animation player that plays the invitation wave
 * (additive) every three seconds and bounces a target widget with it, and calls back once per
 * cycle. Holding Start presses the target down and stops the cycle until Start is released.
 * Sized to its content. Opens the record "storage" for as long as it lives. All calls under
 * gui_lock; a null instance is a crash. */
#pragma once

#include <anim_player.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROMPT_OVERLAY_WAVE "/ext/shared/animations/wave_invitation_72x16.anim"

typedef struct PromptOverlay PromptOverlay;

/* Once per cycle, on the Gui thread with gui_lock held. */
typedef void (*PromptOverlayCallback)(void* context);

/* Class "widget-prompt-overlay", derived from the animation player's. */
extern const lv_obj_class_t prompt_overlay_lvgl_class;

/* Starts the wave and the cycle: the wave again 1 s into each 3 s cycle (after a first second),
 * the callback a second later. */
PromptOverlay* prompt_overlay_alloc(Widget* parent);
void prompt_overlay_free(PromptOverlay* instance);
Widget* prompt_overlay_get_base(PromptOverlay* instance);

/* The widget moved with the wave (null: none); it must outlive the overlay or be unset. */
void prompt_overlay_set_animation_target(PromptOverlay* instance, Widget* target);
/* A null callback with a context is a crash. */
void prompt_overlay_set_callback(PromptOverlay* instance, PromptOverlayCallback callback, void* context);

#ifdef __cplusplus
}
#endif
