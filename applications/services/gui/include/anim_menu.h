/* Animation menu: an option picker drawn entirely by an animation file. Section "item-N" shows
 * option N (looped), "transition-P-to-C" the move from option P to option C. Up moves to the
 * next option, Down to the previous one (no wrap), Ok or Start call the callback with the
 * current option (Short events only). Sized to its content. All calls under gui_lock; a null
 * instance is a crash. */
#pragma once

#include "anim_player.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimMenu AnimMenu;

/* Runs on the Gui thread with gui_lock held. */
typedef void (*AnimMenuCallback)(size_t index, void* context);

/* Class "widget-anim-menu", derived from the animation player's class. */
extern const lv_obj_class_t anim_menu_lvgl_class;

AnimMenu* anim_menu_alloc(Widget* parent);
void anim_menu_free(AnimMenu* instance);
Widget* anim_menu_get_base(AnimMenu* instance);

/* Loads the file for option_count (not 0) options and shows option 0; false when the file
 * cannot be loaded or has no section "item-0". */
bool anim_menu_set_source(AnimMenu* instance, const char* path, size_t option_count);
void anim_menu_set_callback(AnimMenu* instance, AnimMenuCallback callback, void* context);

#ifdef __cplusplus
}
#endif
