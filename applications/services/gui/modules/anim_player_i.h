/* The animation player's record, for the modules built on it (animation menu, menu icons). */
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
