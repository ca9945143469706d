/* The animation player's record, for widgets built on the player (the animation menu, the menu
 * icons, an application's overlay): such a widget's record begins with AnimPlayer and its class's
 * base is anim_player_lvgl_class. The fields are the player's: others read them and change them
 * only through the anim_player calls, on the Gui thread or with gui_lock held. */
#pragma once

#include <storage.h>

#include "anim_player.h"

struct AnimPlayer {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf;
    uint8_t* shown_buf; /* the picture as last drawn, to redraw only what a frame changes */
    lv_timer_t* timer;
    char* file_path; /* own copy, or null */
    Storage* storage;
    AnimFile* file; /* null when no file is loaded */
    AnimPlayerFrameCallback frame_cb;
    void* frame_cb_context;
    bool resting; /* paused by the player itself: its section finished */
};
