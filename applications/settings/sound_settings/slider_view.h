/* Slider view: a value in a range with a step, drawn as a filled bar, "<" value ">" (an arrow
 * shows disabled at its end of the range) and a level image, the first of those added whose
 * level is at or below the value. Short Up raises the value by the step and short Down lowers
 * it, within the range, and then call the callback; at the end of the range the key is not
 * consumed. 100 % x 100 % by default; the look comes from the display's theme. All calls under
 * gui_lock; a null instance is a crash. */
#pragma once

#include <toolbox.h>
#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SliderView SliderView;

/* Runs on the Gui thread with gui_lock held, after a change made by a key. */
typedef void (*SliderViewCallback)(int32_t value, void* context);

extern const lv_obj_class_t slider_view_lvgl_class;
extern const lv_obj_class_t slider_view_bar_lvgl_class;
extern const lv_obj_class_t slider_view_text_container_lvgl_class;
extern const lv_obj_class_t slider_view_arrow_label_lvgl_class;
extern const lv_obj_class_t slider_view_image_lvgl_class;

SliderView* slider_view_alloc(Widget* parent);
void slider_view_free(SliderView* instance);
Widget* slider_view_get_base(SliderView* instance);

/* max below min is a crash; the value is clamped into the new range. Initially 0 to 100. */
void slider_view_set_range(SliderView* instance, int32_t min, int32_t max);
/* Above 0 (a crash otherwise); initially 1. */
void slider_view_set_step(SliderView* instance, int32_t step);
/* Clamped into the range; the callback is not called. */
void slider_view_set_value(SliderView* instance, int32_t value);
int32_t slider_view_get_value(SliderView* instance);
/* Copied and appended to the value; null for none. */
void slider_view_set_suffix(SliderView* instance, const char* suffix);
/* The filled part of the bar as a horizontal gradient. */
void slider_view_set_bar_gradient(SliderView* instance, Color start, Color end);
/* An image for values from level up (to the next level added before it); created hidden. */
void slider_view_add_level_image(SliderView* instance, int32_t level, const char* path);
void slider_view_set_callback(SliderView* instance, SliderViewCallback callback, void* context);

#ifdef __cplusplus
}
#endif
