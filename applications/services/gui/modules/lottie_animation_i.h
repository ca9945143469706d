/* The Lottie widget's record, for its tests. */
#pragma once

#include <lottie_service.h>

#include "lottie_animation.h"

struct LottieAnimation {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf; /* the frame shown, ARGB8888 premultiplied */
    size_t canvas_buf_size; /* 0 until the buffer fits the source */
    LottieServiceTask* lottie_task;
};
