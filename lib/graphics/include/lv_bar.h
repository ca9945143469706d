/* Bars: the indicator part shows a value in a range; horizontal when wider than tall, else
 * vertical and filled from the bottom. */
#pragma once

#include "lv_anim.h"
#include "lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    lv_obj_t obj;
    int32_t cur_value;
    int32_t min_value;
    int32_t max_value;
    int32_t shown_value; /* what is drawn; follows cur_value through the animation */
} lv_bar_t;

extern const lv_obj_class_t lv_bar_class;

lv_obj_t* lv_bar_create(lv_obj_t* parent);
/* Clamped into the range. With anim, the indicator moves there over the anim_duration style
 * of the main part (at once when it is 0). */
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
/* The value is clamped into the new range. */
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
