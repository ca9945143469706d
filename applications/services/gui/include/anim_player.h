/* Animation player: plays a ".anim" file on a canvas of the file's size, one step of the file's
 * section sequencing per frame of the file's rate, on the Gui thread. Opens the record
 * "storage" for as long as it lives. Sized to its content. All calls under gui_lock; a null
 * instance is a crash. */
#pragma once

#include <anim_file.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimPlayer AnimPlayer;

/* After every step, on the Gui thread with gui_lock held, with what the step did. */
typedef void (*AnimPlayerFrameCallback)(AnimPlayer* player, const AnimFileFrameInfo* info, void* context);

/* Class "widget-anim-play". */
extern const lv_obj_class_t anim_player_lvgl_class;

AnimPlayer* anim_player_alloc(Widget* parent);
void anim_player_free(AnimPlayer* instance);
Widget* anim_player_get_base(AnimPlayer* instance);

/* Loads the file and plays its "default" section in a loop; the path the player already has
 * changes nothing. A file that cannot be opened shows the 9 x 9 error icon and gives false;
 * a null path gives false and leaves the picture. */
bool anim_player_set_source(AnimPlayer* instance, const char* path);
/* Requests a section of the loaded file; false without a file or without that section. */
bool anim_player_set_section(AnimPlayer* instance, AnimFilePlayFlag flags, const char* name);
/* Resume (with a step at the next timer run) or pause playback; false without a file. */
bool anim_player_start(AnimPlayer* instance);
bool anim_player_pause(AnimPlayer* instance);
/* A null callback with a context is a crash. */
void anim_player_set_frame_callback(AnimPlayer* instance, AnimPlayerFrameCallback callback, void* context);

#ifdef __cplusplus
}
#endif
