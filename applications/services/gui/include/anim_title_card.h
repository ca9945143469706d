/* Animated title card: an icon animation and a title, centred side by side, over a wave
 * animation that plays once on request and makes both bounce. Opens the record "storage" (its
 * players do). 100 % x 100 % by default. All calls under gui_lock; a null instance, path,
 * text or section is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimTitleCard AnimTitleCard;

/* Class "widget-anim-title-card"; the title a library label of class "anim-title-card-label". */
extern const lv_obj_class_t anim_title_card_lvgl_class;
extern const lv_obj_class_t anim_title_card_label_lvgl_class;

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* instance);
Widget* anim_title_card_get_base(AnimTitleCard* instance);

/* Loads the icon animation, paused. */
void anim_title_card_set_icon(AnimTitleCard* instance, const char* path);
void anim_title_card_set_title(AnimTitleCard* instance, const char* text);
/* Shows the wave and plays it once from its start; it hides itself when it ends. */
void anim_title_card_run_background_anim(AnimTitleCard* instance);
/* Plays that section of the icon animation (an error is logged when it has none). */
void anim_title_card_run_icon_anim(AnimTitleCard* instance, const char* section);

#ifdef __cplusplus
}
#endif
